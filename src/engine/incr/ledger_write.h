// Writing the ledger at the end of a round that agreed with the server: which
// entries to write or delete, which objects leave or join the dirty set, and
// the anchor, for the state to store in the transaction of the new base.
#pragma once

#include <set>

#include "engine/incr/agreement.h"
#include "engine/incr/anchor.h"
#include "engine/state/state.h"

namespace tovik::incr {

struct Session;

// `session`: none in a round without one, which rewrites the whole ledger
// (as does a session that rebuilt it). `decided`: the objects the round
// decided on; `unchecked`: those whose entry is written without comparing
// it with the stored one. The plan refers to the session and `decided`,
// which must outlive its storing.
Result<state::LedgerUpdate> ledger_write(const Agreement& agreement, const Session* session,
                                         const std::set<ObjectId>& decided, const std::set<ObjectId>& unchecked,
                                         const Anchor& anchor);

}  // namespace tovik::incr
