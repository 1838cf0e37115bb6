// `tovik daemon`: the process made the daemon of one root, its log, and its
// restart into the program installed now when the daemon asks for it.
#pragma once

#include <optional>
#include <string>

#include "cli/grammar.h"
#include "protocol/error.h"

namespace tovik::cli {

// One line of the daemon's log on standard output: the UTC time, a blank,
// the message. Never fails.
void log_line(const std::string& message);

// Where the allocator keeps freed large blocks unless told otherwise, the
// program starts itself again with the setting that hands them back. Linux's
// allocator has no such setting, so there is nothing to do: none.
std::optional<std::string> relaunch_daemon();

// Where the desktop shows a daemon as its application, the process says it
// is one. Linux has no such step: none.
std::optional<std::string> become_app();

// The `daemon` command. Returns only with an error.
Result<int> daemon_command(const Cli& cli);

}  // namespace tovik::cli
