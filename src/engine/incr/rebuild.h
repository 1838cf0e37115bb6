// Rebuilding the ledger from the state: when the stored ledger cannot serve
// a round, or a round wants to prove its own, the ledger is built afresh from
// the base nodes (every object's kind and links), the rows (what this device
// last saw of each object) and a scan (what is on disk now). An object whose
// row, base node and scan agree becomes an entry with what was seen; any
// other is unsettled, left out for the full round to take up, with a worded
// reason.
//
// The state is read on the calling thread, in batches; the objects are
// judged on the workers of engine/incr/rebuild_parallel.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/incr/entry.h"
#include "engine/incr/ledger.h"
#include "engine/incr/rebuild_walk.h"
#include "engine/state/rows.h"
#include "protocol/error.h"
#include "protocol/ids.h"

namespace tovik::state {
class State;
struct Stored;
}  // namespace tovik::state

namespace tovik::rebuild {

class Found;

// A rebuilt ledger with the objects it leaves to the round.
struct Rebuild {
  incr::Ledger ledger;
  // Objects whose state is not as the last agreement left it.
  std::set<ObjectId> unsettled;
  // The places held by objects out of view.
  std::set<Link> reserved;

  // What differs between two rebuilds, one "; "-joined line per difference
  // (at most nine); empty when they agree.
  static std::string difference(const Rebuild& a, const Rebuild& b);
  static bool same(const Rebuild& a, const Rebuild& b) { return difference(a, b).empty(); }
};

// The outcome for one object.
struct Settled {
  incr::Entry entry;
  friend bool operator==(const Settled&, const Settled&) = default;
};
// Kept like a settled entry; the check reports the note.
struct Noted {
  incr::Entry entry;
  std::string note;
  friend bool operator==(const Noted&, const Noted&) = default;
};
struct Unsettled {
  std::string reason;
  friend bool operator==(const Unsettled&, const Unsettled&) = default;
};
// Neither a row nor a base node.
struct Gone {
  friend bool operator==(const Gone&, const Gone&) = default;
};
using Rebuilt = std::variant<Settled, Noted, Unsettled, Gone>;

// The reasons and the note an object's outcome is worded with.
namespace why {
inline constexpr std::string_view kTaken = "taken up by the round";
inline constexpr std::string_view kNoBase = "its record has no object in the base";
inline constexpr std::string_view kOutOfView = "it is out of view here, or one of its names is";
inline constexpr std::string_view kOtherKind = "its record is of another kind than the base's";
inline constexpr std::string_view kRacy = "its record was read too soon after a change to trust";
inline constexpr std::string_view kIncomplete = "its record was not read whole";
inline constexpr std::string_view kOnItsWay = "a change of it is on its way";
inline constexpr std::string_view kMetadata = "its metadata here is not what the base was agreed at";
inline constexpr std::string_view kHeld = "the names it is held at here are not the base's";
inline constexpr std::string_view kNotFound = "the scan did not find it at its inode";
inline constexpr std::string_view kOtherInode = "the scan found it at another inode than its record's";
inline constexpr std::string_view kSomethingElse = "the scan found something else at its inode";
inline constexpr std::string_view kOtherNames = "the scan found it at other names than the base's";
inline constexpr std::string_view kNoneHeld = "the server has it and this device holds none of it";
}  // namespace why

// One object of a batch of rows with its outcome and decoded row.
struct Outcome {
  std::optional<std::uint32_t> slot;
  Rebuilt rebuilt;
  ObjectId id;
  std::optional<Row> row;
};

using Batch = std::vector<std::pair<ObjectId, state::Stored>>;
// True for the objects the round takes up itself.
using Taken = std::function<bool(const ObjectId&)>;

// The ledger of the base alone: one slot per stored base node, in id order,
// with the node's kind and links and nothing seen. `cap` bounds the link
// column (never past 4 GiB): a base whose links would pass it fails.
Result<incr::Ledger> skeleton(state::State& state, unsigned processors, std::uint64_t cap = incr::kColumnCap);
Result<incr::Ledger> skeleton(state::State& state);

// The outcome of each object of the batch that has a row, in batch order.
Result<std::vector<Outcome>> check_entry(const incr::Ledger& skeleton, const WalkKept* walk, const Found& found,
                                         const Taken& taken, Batch& batch);

// The outcome of a skeleton slot that no row reached.
Rebuilt without_row(const WalkKept* walk, const incr::Ledger& skeleton, std::uint32_t slot);

// A rebuild given up: the round takes the whole tree instead.
struct GaveUp {
  std::string message;
};

// The ledger rebuilt from the skeleton, the rows and what the scan found; the
// walk's reserved places become the result's. Gives up when more than
// `limit` objects are unsettled, or when a column would pass `cap`.
Result<std::variant<Rebuild, GaveUp>> rebuild(state::State& state, const incr::Ledger& skeleton,
                                              std::optional<WalkKept> walk, const Found& found, std::size_t limit,
                                              unsigned processors, std::uint64_t cap = incr::kColumnCap);
Result<std::variant<Rebuild, GaveUp>> rebuild(state::State& state, const incr::Ledger& skeleton,
                                              std::optional<WalkKept> walk, const Found& found, std::size_t limit);

}  // namespace tovik::rebuild
