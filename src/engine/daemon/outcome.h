// What a finished sync changes in the daemon: its schedule (the earliest
// next start, the back-off, the retry), its status and the lines it logs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/daemon/schedule.h"
#include "engine/sync/report.h"
#include "protocol/error.h"
#include "protocol/local.h"

namespace tovik::daemon {

// The loop's state that its syncs change.
struct Loop {
  Schedule schedule;
  DaemonStatus status;
  // The text of the last failure logged.
  std::optional<std::string> last_error;
  // The next sync must look at the whole tree.
  bool whole_tree_due = true;
};

// The clock readings around one sync.
struct SyncTimes {
  Instant started{};
  Instant now{};
  std::int64_t unix_now = 0;
  // The longest wait after a failure (`--retry-secs`).
  Clock::duration retry{};
};

// Takes a sync's report, or its error, into the loop's state; returns the
// lines to log. The status's `head` follows a report's sequence.
std::vector<std::string> take_outcome(Loop& loop, const Result<sync::SyncReport>& outcome, const SyncTimes& times);

}  // namespace tovik::daemon
