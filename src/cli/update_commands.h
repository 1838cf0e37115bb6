// `tovik update` and its inner commands: what is installed and how updates
// are set, and the choice of how this device updates.
#pragma once

#include <string>
#include <vector>

#include "cli/grammar.h"
#include "protocol/error.h"
#include "engine/update/run.h"
#include "protocol/update.h"

namespace tovik::cli {

// Runs `update` (alone, it is `update status`); the exit code or the error.
Result<int> update_command(const Cli& cli);

// Prints the line of `update check` or `update now` for what a run found,
// after the line of the feeds that did not answer when another one did.
// The exit code 0 (up to date, installed) or 3 (held back); the failure of
// a run that found no feed or was locked out.
Result<int> print_update_outcome(const update::Outcome& outcome);

// The lines of `update status` about the setting and the feed's last
// answer, given the status and the feeds asked.
std::vector<std::string> update_status_lines(const protocol::update::Status& status,
                                             const std::vector<std::string>& feeds);

}  // namespace tovik::cli
