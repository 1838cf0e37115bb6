// The move step: renames one entry from one place to another without ever
// replacing what is at the destination. A move into the stage folder is
// recorded first, so an interrupted run can put the object right.
#pragma once

#include <map>

#include "engine/apply/run_state.h"
#include "engine/apply/step_error.h"
#include "engine/decide/merge.h"
#include "protocol/ids.h"
#include "protocol/ops.h"

namespace tovik::apply {

Stepped<void> move_step(RunState& applier, const MergedTree& decided, const ObjectId& object,
                        const Link& from, const Link& to);

}  // namespace tovik::apply
