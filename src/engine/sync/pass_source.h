// Where the decisions of a round's passes come from. The round asks its
// source for each pass and acts on the answer; it never looks at how the
// source decided. The whole-tree source (scan the whole root, decide over
// the whole base) is the one a round has today. A source that decides from
// less than the whole tree answers the same way, and may instead ask to be
// asked again over more objects, to be replaced by the whole tree, or to
// have its own bookkeeping rebuilt first.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/fs/metadata.h"
#include "engine/sync/pass.h"
#include "engine/sync/report.h"
#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/ops.h"
#include "protocol/skip.h"
#include "protocol/tree.h"

namespace tovik {
namespace chunker {
class ChunkKeep;
}
namespace root {
class Root;
}
namespace scan {
class Clock;
}
namespace selection {
class Selection;
}
namespace state {
class State;
}
}  // namespace tovik

namespace tovik::sync {

struct PartFinish;

// What every pass of a round shares.
struct PassContext {
  root::Root& root;
  selection::Selection& selection;
  const engine::metadata::OwnerNames& names;
  // The commits of this device the journal showed.
  const std::set<OpId>& confirmed;
  std::string today;
  bool dry = false;
  bool read_only = false;
  bool allow_mass_delete = false;
  // The clock the scan reads (none: the system's) and the seed of new
  // objects' ids (none: random ids); tests set them to replay a history.
  const scan::Clock* clock = nullptr;
  std::optional<std::array<std::uint8_t, 16>> id_seed;
};

// What the round asks of one pass.
struct PassRequest {
  // The journal read for this pass: after `server_before` when given, else
  // after the base the source decides on; with the change of each operation.
  std::span<const Op> journal;
  std::span<const OpId> changes;
  // How many times this pass asked before: a source takes the journal of
  // the pass on its first ask only.
  std::uint32_t asked = 0;
  // The server's tree the pass before reached; a source takes it only
  // when it decides the pass, and leaves it for the next ask otherwise.
  std::unique_ptr<Tree> server_before;
  // Objects that earlier widening answers of this pass asked to include.
  std::set<ObjectId> extra;
  // False once the pass widened too often: it then looks at everything its
  // scope would have narrowed.
  bool scoped = true;
};

// The decisions of one pass, with the trees and view they were made on.
struct PassDecisions {
  Views views;
  Decided decided;
  // What the scan left out through the selection, and its steady digest.
  std::vector<Path> left_out;
  std::optional<Hash> digest;
  std::chrono::nanoseconds scan_time{};
  // Lines the scan had to report.
  std::vector<std::string> notes;
  // What the scan left out, and whether that holds a change here back.
  std::vector<Skip> scan_skips;
  bool scan_held_back = false;
  // The "copy/" intents the applier settles: (object, key).
  std::vector<std::pair<ObjectId, std::string>> settling;
  // Chunks the scan kept for this pass's push; none where nothing is
  // pushed (a dry run, a read-only folder).
  std::shared_ptr<chunker::ChunkKeep> kept_chunks;
  // Of a pass decided from part of the tree: (entries looked at, entries
  // in all), and what its check of the ledger found.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> looked;
  LedgerCheck check = LedgerCheck::NotChecked;
  // Lines the source's checks had to report.
  std::vector<std::string> events;
};

// Ask again with these objects included as well.
struct Widen {
  std::set<ObjectId> objects;
};
// The source cannot decide this pass: the round takes the whole tree for
// the rest of the round, with the operations the source took from the
// journal since the stored base applied on top, and reports the reason.
struct WholeTreeBecause {
  std::string reason;
  std::vector<Op> journal;
  // What a check of the source's own bookkeeping found on the way.
  LedgerCheck check = LedgerCheck::NotChecked;
  std::vector<std::string> events;
};
// The source's bookkeeping must be rebuilt before it can decide.
struct RebuildBecause {
  std::string reason;
  // When the round takes the whole tree instead: as WholeTreeBecause's.
  std::vector<Op> journal;
};

// What a push the server took moved this device's and the server's
// agreement to: its operations over the server's tree of the pass, as the
// selection showed it, which the overlay reads and this keeps alive.
struct PushedBase {
  selection::TreeRef under;
  TreeOverlay changes;
};

using PassAnswer = std::variant<PassDecisions, Widen, WholeTreeBecause, RebuildBecause>;

class PassSource {
 public:
  virtual ~PassSource() = default;

  // Decides the pass, or answers how to ask again. The request is the
  // round's for every ask of one pass.
  virtual Result<PassAnswer> decide(const PassContext& ctx, PassRequest& request) = 0;
  // Rebuilds the source's bookkeeping for `reason`; false when it was being
  // rebuilt already, and the round takes the whole tree instead.
  virtual Result<bool> rebuild(const std::string& reason) = 0;
  // A pushed batch moved what this device and the server agree on: the
  // base of the passes that follow. The tree beneath the overlay stays as
  // it is until the next pass asks, unless a journal of only the pushed
  // commits moves it on, which leaves it where the overlay leads.
  virtual void pushed(PushedBase agreed) = 0;
  // The round's rows: what this device last saw of each object.
  virtual Rows& rows() = 0;
  // The base as the round loaded it, for the finish to store what changed.
  virtual const Tree& loaded_base() const = 0;
  // What a source that decided from part of the tree hands the finish:
  // none for one that saw the whole tree.
  virtual const PartFinish* part() const { return nullptr; }
  // Whether the last pass decided from part of the tree.
  virtual bool partial() const { return false; }
  // After a finish, what the source may check of it; a text when the
  // stored state is not what a finish over the whole tree leaves.
  virtual Result<std::optional<std::string>> check_finish(const PassDecisions&) { return std::optional<std::string>{}; }
};


// The source that decides every pass over the whole tree: the state's base
// and rows with `journal` (operations already taken after the base) applied
// on top.
Result<std::unique_ptr<PassSource>> whole_tree_source(state::State& state, std::span<const Op> journal);

}  // namespace tovik::sync
