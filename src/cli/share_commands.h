// The commands about folders and people rather than files: `folders` (which
// folders a token reaches), `access` (who may use this root's folder) and
// `web` (the folder's page in a browser, signed in). None opens the root's
// state; `access` and `web` read only its configuration.
#pragma once

#include "cli/grammar.h"
#include "protocol/error.h"

namespace tovik::cli {

Result<int> folders_command(const Cli& cli);
Result<int> access_command(const Cli& cli);
Result<int> web_command(const Cli& cli);

}  // namespace tovik::cli
