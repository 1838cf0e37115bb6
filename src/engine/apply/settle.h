// After the steps: the folders whose entries changed are flushed, and every
// object the steps created or updated is recorded as it now is.
#pragma once

#include "engine/apply/run_state.h"
#include "engine/apply/rows.h"
#include "protocol/error.h"

namespace tovik::apply {

// Flushes every touched folder that can still be opened.
Result<void> flush_folders(RunState& applier);

// Records each object created or updated by the steps (folders aside); a
// full disk or a fatal failure ends it.
Result<void> record_touched(RunState& applier, const MergedTree& decided);

}  // namespace tovik::apply
