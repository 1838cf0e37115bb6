// One step shared by the history's replays of the journal: a change's
// operations applied in order to a tree.
#pragma once

#include "protocol/error.h"
#include "protocol/tree.h"

namespace tovik {
struct Change;

namespace replay {

// Applies every operation of the change in order; a refusal fails with
// "the journal does not replay at seq {}: {}" (the change's sequence, then
// the refusal), the tree then holding the operations before it.
Result<void> apply_change(Tree& tree, const Change& change);

// The error of a refused operation of the change at `seq`.
Error not_replayed(std::uint64_t seq, const OpReject& refused);

}  // namespace replay
}  // namespace tovik
