// Whole-file reads of the small JSON files kept in the user directory.
#pragma once

#include <optional>
#include <string>

#include "protocol/error.h"

namespace tovik::files {

// The whole file's bytes; none when it does not exist. Any other failure is
// the error "read {path}" with the system's reason.
Result<std::optional<std::string>> read_if_exists(const std::string& path);

}  // namespace tovik::files
