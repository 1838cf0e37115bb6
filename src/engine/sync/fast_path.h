// The steady record and the fast path: what lets a sync of an idle root end
// after one journal request and one walk that reads no file content.
//
// A round that found nothing to do leaves the steady record under the
// state's key "steady": the state's change counter, a digest of what the
// round depended on (build, configuration, rules, the mass-delete option),
// the journal position and the scan's digest, with the report it gave. The
// next sync compares each of these, the cheap ones first and the walk last;
// when all match it reports the recorded outcome again instead of running a
// round. The record goes stale by itself: every write to the state moves the
// change counter.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/fs/metadata.h"
#include "engine/state/record.h"
#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/wire_api.h"

namespace tovik {
struct Config;
namespace root {
class Root;
}
namespace client {
class Client;
}
namespace rules {
class Rules;
}
namespace selection {
class Selection;
}
namespace scan {
class Clock;
}
namespace state {
class State;
}
}  // namespace tovik

namespace tovik::sync {

struct SyncReport;

// The record stored under "steady", or none: a failed read, a missing key,
// text that does not read and another format all give none.
std::optional<Steady> load_steady(state::State& state);

// Writes the record as compact JSON under "steady". The write leaves the
// state's change counter as it was.
Result<void> store_steady(state::State& state, const Steady& steady);

// The digest of what a steady record depends on besides the state and the
// tree: the build, the root's configuration, the rules file and the
// mass-delete option.
Hash steady_inputs(const Config& config, const rules::Rules& rules, bool allow_mass_delete);

// The journal position kept under "cursor_op"; none when the key is absent
// or its value is not 32 hex digits.
Result<std::optional<OpId>> cursor_op(state::State& state);

// The part of a round's report that a steady record keeps, to be reported
// again by every sync that takes the fast path.
Recorded recorded_of(const SyncReport& report);

// A sync that found nothing to do: the record it matched and its times.
struct Fast {
  Steady record;
  std::chrono::nanoseconds scan_time{};
  std::chrono::nanoseconds decide_time{};
};

// What a fast path needs besides the root and the server.
struct FastInputs {
  const engine::metadata::OwnerNames* names = nullptr;
  const selection::Selection* selection = nullptr;
  bool allow_mass_delete = false;
  // The state's change counter as the sync began.
  std::optional<std::uint64_t> generation;
  // The clock the scan reads; none is the system's.
  const scan::Clock* clock = nullptr;
};

// Checks whether nothing the steady record depends on has moved; on a match
// empties the chunk spool and returns the record. None sends the sync on to
// a round. Fails only on errors of the state, the server, the scan or the
// spool folder.
Result<std::optional<Fast>> try_fast(root::Root& root, const client::Client& client,
                                     const FastInputs& in);

}  // namespace tovik::sync
