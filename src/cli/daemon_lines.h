// The lines of `status` and `status --all` that tell what a root's daemon
// is doing, each beginning "daemon: ".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/local.h"

namespace tovik::cli {

// The lines of a daemon's status at Unix time `now`, in their order.
std::vector<std::string> daemon_status_lines(const DaemonStatus& status, std::int64_t now);

// Prints them through print_out, one line at a time. Never fails.
void print_daemon_status(const DaemonStatus& status, std::int64_t now);

}  // namespace tovik::cli
