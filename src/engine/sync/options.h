// What a caller asks of one sync. The command line, `status` (a dry run)
// and the daemon fill it; the sync borrows it for its whole run.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovik {
namespace scope {
class Source;
}
namespace progress {
class Progress;
}
namespace scan {
class Clock;
}
namespace incr {
struct Decisions;
}
}  // namespace tovik

namespace tovik::sync {

// What the comparison of an early end found: how many rounds it compared,
// and a line for each thing that ending early would have stored or
// reported otherwise.
struct EarlyEndCheck {
  std::uint32_t compared = 0;
  std::vector<std::string> differences;
};

struct SyncOptions {
  // How often the incremental ledger is checked against the state: the
  // daemon's --full-sync-secs; none from the command line. Only whole
  // seconds are compared.
  std::optional<std::chrono::seconds> full_sync;
  // The paths changed since the last sync (the daemon's marks, shared with
  // its watcher); none scans as if anything may have changed.
  std::shared_ptr<scope::Source> scope;
  // The counters the daemon reads while the sync runs; none makes a fresh
  // handle for this sync.
  std::shared_ptr<progress::Progress> progress;
  // `sync --allow-mass-delete` (and `status`): lets deletions of vanished
  // entries through the mass-deletion guard.
  bool allow_mass_delete = false;
  // `sync --dry-run` (and `status`): say what would happen, change nothing.
  bool dry_run = false;
  // Don't try the fast path (the daemon's watcher saw a change).
  bool skip_fast = false;
  // For tests: after a push the server took, a round that could end
  // without another pass over the whole tree runs that pass all the same
  // and compares what each way stores and reports. None (every caller but
  // a test) ends early.
  EarlyEndCheck* compare_early_end = nullptr;
  // For tests that replay a history: the clock the scans read (racy times
  // and the waits for a file to settle; none is the system's), and a seed
  // from which new objects take their ids, so that two runs over one
  // history name their objects alike (none: random ids).
  const scan::Clock* clock = nullptr;
  std::optional<std::array<std::uint8_t, 16>> id_seed;
  // For tests: once a round stored its new base, rows and ledger, check
  // that the state holds what a full finalize of the round leaves; a
  // disagreement fails the sync.
  bool check_finalized = false;
  // For tests: what each pass decided, as the record that compares two
  // passes (a dry run's one pass too).
  std::function<void(const incr::Decisions&)> on_decided;
};


}  // namespace tovik::sync
