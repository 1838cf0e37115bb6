/*
 * Applies a change's operations to a tree in order and turns the first refusal into an error
 * naming the sequence; operations applied before it are not undone.
 */
#include "engine/history/replay.h"

#include <string>

#include "protocol/wire_api.h"

namespace tovik::replay {

Error not_replayed(std::uint64_t seq, const OpReject& refused) {
  return refused.to_error().context("the journal does not replay at seq " + std::to_string(seq));
}

Result<void> apply_change(Tree& tree, const Change& change) {
  for (const Op& op : change.ops)
    if (auto refused = tree.apply(op)) return not_replayed(change.seq, *refused);
  return ok();
}

}  // namespace tovik::replay
