// Which names of the ledger's objects are in view on this device, and which
// places the objects out of view still hold. The walk goes down from the root
// through the names the selection keeps in view: an object excluded by id, a
// place the device could not hold it at, or a path the rules leave out is
// out of view there, and nothing below an out-of-view folder is reached.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "engine/state/state.h"
#include "protocol/ids.h"
#include "protocol/ops.h"

namespace tovik::selection {
class Selection;
}

namespace tovik::incr {
struct Ledger;
}

namespace tovik::rebuild {

struct WalkKept {
  // Per slot of the walked ledger, how many of its links are in view.
  std::vector<std::uint32_t> in_view;
  // The out-of-view places (parent, name): no other object may take them.
  std::set<Link> reserved;

  friend bool operator==(const WalkKept&, const WalkKept&) = default;
};

// Whether an excluded object is to be judged by the other rules instead.
using Spare = std::function<bool(const ObjectId&)>;

// False for every object.
bool never(const ObjectId& id);

// None when the selection has no rules, no excluded object and no unheld
// place: everything is in view.
std::optional<WalkKept> walk_ledger(const incr::Ledger& ledger, const selection::Selection& selection,
                                    const Spare& spare);

// Whether the id is among the glanced rows (in ascending id order).
bool has_glanced_row(const state::Glances& rows, const ObjectId& id);

// The refusal when records would go out of view while the journal moves.
inline constexpr std::string_view kPurgeWhileMoving =
    "records here go out of view while the server moves things, which may bring them back";

// The objects whose rows this device still keeps though all their names are
// out of view, in row order; an excluded object that still has a row is
// judged by the other rules. None (give up with kPurgeWhileMoving) when
// there are some and the server's journal moves things.
std::optional<std::vector<ObjectId>> purged(const incr::Ledger& skeleton, const selection::Selection& selection,
                                            const state::Glances& rows, bool journal_moves);

}  // namespace tovik::rebuild
