// What a finished sync changes in the daemon: its schedule (the earliest
// next start, the back-off, the retry), its status, the skips and entries
// not applied that it carries from one sync to the next, and the lines it
// logs. A line that stays true from one sync to the next is logged once.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/daemon/schedule.h"
#include "engine/sync/report.h"
#include "protocol/error.h"
#include "protocol/local.h"

namespace tovik::state {
struct Compaction;
}

namespace tovik::daemon {

// The status keeps at most this many recent changes...
inline constexpr std::size_t kRecentKept = 100;
// ...and shows at most this many entries not applied (it counts them all).
inline constexpr std::size_t kNotAppliedShown = 200;

// The loop's state that its syncs change.
struct Loop {
  Schedule schedule;
  DaemonStatus status;
  // The text of the last failure logged.
  std::optional<std::string> last_error;
  // The next sync must look at the whole tree.
  bool whole_tree_due = true;
  // The root's name has been offered to the server.
  bool name_offered = false;
  // The outcome lines of the previous sync, in byte order.
  std::set<std::string> last_lines;
  // The skips of the previous sync, carried into an incremental one.
  std::vector<Skip> kept_skips;
  // What could not be applied here and is still open, oldest first.
  std::vector<local::NotApplied> kept_not_applied;
  // What the last compaction message logged was about.
  std::optional<std::string> last_compaction;
};

// The clock readings around one sync.
struct SyncTimes {
  Instant started{};
  Instant now{};
  std::int64_t unix_now = 0;
  // The longest wait after a failure (`--retry-secs`).
  Clock::duration retry{};
  // How often a sync checks the ledger against the state.
  std::chrono::seconds full_sync{};
};

// What the outcome asks of the world outside the loop's state.
struct OutcomeWorld {
  // Offers the root's name to the server once; a text to log, or none.
  std::function<std::optional<std::string>()> offer_name;
  // Whether something is at this display path under the root (a final link
  // not followed). Unset: everything is.
  std::function<bool(const std::string&)> exists;
};

// Takes a sync's report, or its error, into the loop's state; returns the
// lines to log, in order. The status's `head` follows a report's sequence.
std::vector<std::string> take_outcome(Loop& loop, const Result<sync::SyncReport>& outcome, const SyncTimes& times,
                                      const OutcomeWorld& world = {});

// Takes the result of compacting the state; returns the line to log, once
// per distinct trouble.
std::optional<std::string> take_compaction(Loop& loop, const Result<state::Compaction>& compaction);

}  // namespace tovik::daemon
