// The incremental source of a round's passes: it decides each pass from the
// ledger of what the last agreeing sync saw, loading, scanning and deciding
// only around what changed on the disk, in the state or in the server's
// journal since the cursor, and answers for the whole tree, with its
// reason, whenever it cannot vouch for the shortcut.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "engine/incr/session.h"
#include "engine/sync/pass_source.h"

namespace tovik::scope {
class Source;
}

namespace tovik::sync {

// What a round tells its incremental source.
struct IncrementalSettings {
  // A check of the ledger against the state is due: the scan is not
  // narrowed by marks and the ledger is checked.
  bool full_check_due = false;
  // Check every decided pass against the full pass on the same scan,
  // journal and state, and the state after the finish against what a
  // finish over the whole tree leaves: when a full check is due, and
  // always in tests.
  bool checks = false;
  // The paths the watcher marked changed; none scans every folder.
  std::shared_ptr<scope::Source> scope;
  // The first pass asks the scan for the steady digest.
  bool want_digest = false;
};

// The environment variable that turns the checks on for every round (the
// tests set it to "1").
inline constexpr const char* kChecksVariable = "TOVIK_LEDGER_CHECKS";

// The environment variable that makes every round take the whole tree
// (the benchmarks set it to "1" to compare), and the reason it gives.
inline constexpr const char* kRefuseLedgerVariable = "TOVIK_REFUSE_LEDGER";
inline constexpr std::string_view kLedgerRefused = "this sync was asked to leave the ledger aside";

// An incremental source on an opened session.
// An incremental source on an opened session, or on one that rebuilds the
// ledger from the state in its first pass.
std::unique_ptr<PassSource> incremental_source(root::Root& root, const selection::Selection& selection,
                                               incr::Session session, std::uint64_t base_len,
                                               IncrementalSettings settings);

// The most operations the journal since the cursor may bring before the
// whole tree costs less, and the most objects a pass may reach: a quarter
// of the base, at least 4096.
std::uint64_t incremental_limit(std::uint64_t base_len);

}  // namespace tovik::sync
