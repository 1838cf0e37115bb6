// `tovik exclude` and `tovik include`: a server folder left out of this
// device and taken back, each followed by the sync that makes it take
// effect; and the lines `status` prints of what is excluded.
#pragma once

#include <string>

#include "cli/grammar.h"
#include "protocol/error.h"

namespace tovik::cli {

Result<int> exclude_command(const Cli& cli);
Result<int> include_command(const Cli& cli);

// The excluded folders of the root and the places where `exclude` left or
// remembers a copy, one line each; nothing when the root cannot be opened
// or the server asked.
void print_excluded(const std::string& root);

}  // namespace tovik::cli
