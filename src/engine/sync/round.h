// A round: the sync that the fast path did not end. It checks that the
// server still holds the history this device last saw, sends the commits an
// earlier run left queued, and then runs passes, at most 12: each takes the
// server's journal, scans the whole root, decides, applies the server's
// changes here and pushes this device's, until a pass finds nothing left to
// do. A pass that changed nothing here and whose push the server took is
// the last when the journal shows only that push's commits: the pass after
// it would find nothing to do, and the round ends as it would. Then it
// stores the new base with its rows and cursor and, when the round changed
// nothing, the steady record that lets the next sync end early. A dry run
// decides one pass, tells its plan and changes nothing. Each pass asks the
// round's pass source (engine/sync/pass_source.h) for its decisions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/fs/metadata.h"
#include "engine/sync/options.h"
#include "engine/sync/report.h"
#include "protocol/error.h"

namespace tovik {
namespace root {
class Root;
}
namespace client {
class Client;
}
namespace selection {
class Selection;
}
}  // namespace tovik

namespace tovik::sync {

// The most passes a round runs before it stops with "the tree kept
// changing".
inline constexpr std::uint32_t kMaxPasses = 12;

struct RoundInputs {
  root::Root& root;
  const client::Client& client;
  const engine::metadata::OwnerNames& names;
  selection::Selection& selection;
  const SyncOptions& options;
  // A check of the ledger against the state is due.
  bool full_check_due = false;
  // Check every pass decided from part of the tree against the full pass,
  // and the state it finishes with (always in tests).
  bool checks = false;
  // Take the whole tree whatever the ledger (the benchmarks compare).
  bool refuse_ledger = false;
  // The state's change counter as the sync began.
  std::optional<std::uint64_t> generation;
};

// Runs the round and fills `report` (the report the sync started). Paused
// (history lost, a refused mass deletion) is an outcome, not an error.
Result<SyncReport> sync_full(const RoundInputs& in, SyncReport report);

}  // namespace tovik::sync
