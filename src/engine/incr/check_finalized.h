// The check after an incremental finalize: the round stored the new base,
// rows, manifests and ledger for what it touched only, and this reads the
// state back to prove it holds exactly what a full finalize of the same
// round would have left. It repairs nothing and writes nothing; the first
// disagreement is an error whose message begins "after an incremental
// finalize".
#pragma once

#include <optional>
#include <set>
#include <unordered_map>

#include "engine/decide/merge.h"
#include "engine/incr/fx.h"
#include "protocol/error.h"
#include "protocol/tree.h"

namespace tovik::state {
class State;
}

namespace tovik::incr {

// The finished round as its finalize step saw it.
struct Finalized {
  // The server's tree after the round: the base a full finalize stores.
  const Tree& server;
  // The local side of the round's merge.
  const LocalSide& local;
  // The objects the round keeps out of view.
  const std::set<ObjectId>& out_of_view;
  // The round's entry digests by object (none for files).
  const std::unordered_map<ObjectId, std::optional<Hash>, Fx>& digests;
};

// Checks, in order, the stored base against the server's tree, every row
// against the local side, every ledger entry of an object outside the dirty
// set against what a full finalize writes, and the manifest of every file
// row. Errors of the state pass up unchanged.
Result<void> check_finalized(state::State& state, const Finalized& round);

}  // namespace tovik::incr
