// Rows of the applied tree: the order in which files come down, rows made
// wrong by a removal stored before the steps, rows of moved and applied
// objects after them, and the work records they settle dropped with them.
#pragma once

#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/apply/run_state.h"
#include "engine/apply/schedule.h"
#include "engine/decide/merge.h"
#include "protocol/error.h"

namespace tovik::apply {

// The files that come down in the order the steps create them, then the
// rest in id order.
void plan_write_order(RunState& applier, std::span<const TopoOp> steps, const MergedTree& decided);

// Rows of objects that lose a link, stored before the steps.
Result<void> store_rows_before(RunState& applier, std::span<const TopoOp> steps);

// Rows of moved objects now in the server's state, with their new links.
Result<void> store_moved_rows(RunState& applier, const MergedTree& decided);

// Stores the pending rows, dropping the given intents in the same
// transaction.
Result<void> store_pending_rows(RunState& applier, const std::vector<std::string>& keys);

// For a clean run: the pending rows with the settled records' intents.
Result<void> store_pending_rows_settling(RunState& applier, const MergedTree& decided,
                                         const std::vector<std::pair<ObjectId, std::string>>& settling);

// Captures the entry at (folder, name) as the object now is and queues its
// row; every 4096 pending rows are stored at once.
Stepped<void> record_applied(RunState& applier, const MergedTree& decided, const ObjectId& object,
                             const fsops::Dir& folder, std::string_view name);

// An object whose creation here failed, or was left out with its folder:
// its row holds it at no place, queued and in the round's rows at once, so
// that no later pass of the round nor a later sync takes its absence here
// for a deletion made here.
void hold_at_no_place(RunState& applier, const ObjectId& object);

}  // namespace tovik::apply
