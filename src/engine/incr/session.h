// The incremental session: whether a pass may trust the stored ledger for
// the parts of the tree that neither the disk nor the server changed.
//
// A ledger is trusted only when this very build wrote it, under the same
// configuration, rules and exclusions (its anchor's inputs say so), and no
// work of an unfinished run is left. Otherwise the session is refused with
// a one-sentence reason and whether the round may rebuild the ledger
// instead; a refused round without that goes the full way.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "engine/incr/anchor.h"
#include "engine/incr/journal.h"
#include "engine/incr/ledger.h"
#include "protocol/error.h"
#include "protocol/ids.h"

namespace tovik {
struct Config;
namespace root {
class Root;
}
namespace selection {
class Selection;
}
namespace state {
class State;
}
}  // namespace tovik

namespace tovik::incr {

// The refusals' texts.
inline constexpr std::string_view kDryRunRefused = "a dry run goes the full way";
inline constexpr std::string_view kKeptCopiesRefused =
    "copies kept here by `tovik exclude` are found by inode, which needs the whole tree";
inline constexpr std::string_view kNoAnchorRefused =
    "no full sync has agreed with the server since this build first ran here";
inline constexpr std::string_view kAnotherBuildRefused = "the ledger was written by another build";
inline constexpr std::string_view kInputsChangedRefused =
    "the build, the configuration, the rules or what is excluded have changed since the last full sync";
inline constexpr std::string_view kPendingRefused = "a mark or a queued commit from a run that did not finish is left";

// BLAKE3 of "tovik ledger inputs", the format, the build identity, the
// configuration's compact JSON, the rules' fingerprint and the selection
// record's three lists as JSON: everything a ledger depends on.
Hash inputs(const Config& config, const selection::Selection& selection);
// The same under another build identity.
Hash inputs_under(std::string_view identity, const Config& config, const selection::Selection& selection);

// Why a pass may not work incrementally, and whether it may rebuild the
// ledger instead.
struct Refusal {
  std::string reason;
  bool rebuild = false;

  friend bool operator==(const Refusal&, const Refusal&) = default;
};

struct Session;
using Opened = std::variant<Refusal, Session>;

// One pass's session, owned by the round.
struct Session {
  // Empty when rebuilding.
  Ledger ledger;
  // The server's journal since the cursor, read in by the round.
  Journal journal;
  Anchor anchor;
  // The objects a rebuild in place left unsettled: dirty in place of the
  // state's dirty table once `dirty_in_memory` is set.
  std::set<ObjectId> unsettled;
  // What the round changed in its earlier passes; kept by a rebuild.
  std::set<ObjectId> changed;
  // What the round loaded for its decisions; dropped by a rebuild.
  std::set<ObjectId> loaded;
  // Entries loaded, or base nodes when rebuilding.
  std::uint64_t size = 0;
  bool dirty_in_memory = false;

  // The stored ledger, or the refusal: the first failing test decides. A
  // failure of the state is returned, never made a refusal.
  static Result<Opened> open(const Config& config, state::State& state, const selection::Selection& selection,
                             bool dry_run);
  static Result<Opened> open(root::Root& root, const selection::Selection& selection, bool dry_run);

  // A session with no ledger that rebuilds one, for the reason given.
  static Result<Session> rebuilding(const Config& config, state::State& state,
                                    const selection::Selection& selection, std::string reason);
  static Result<Session> rebuilding(root::Root& root, const selection::Selection& selection, std::string reason);

  // Becomes a rebuilding session in place, keeping the journal read and
  // the changed objects. On failure the session must not be used further.
  Result<void> rebuild(const Config& config, state::State& state, const selection::Selection& selection,
                       std::string reason);
  Result<void> rebuild(root::Root& root, const selection::Selection& selection, std::string reason);

  // Takes the ledger a rebuild made, with the places it reserves and the
  // objects it left unsettled, which stand for the state's dirty table
  // from then on: the session is incremental again.
  void install(Ledger rebuilt, std::set<Link> reserved, std::set<ObjectId> left_unsettled);

  // Why the ledger is being rebuilt; none in an incremental session.
  const std::optional<std::string>& rebuild() const { return rebuild_; }
  bool rebuilding() const { return rebuilding_; }

 private:
  std::optional<std::string> rebuild_;
  bool rebuilding_ = false;
};

}  // namespace tovik::incr
