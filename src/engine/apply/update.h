// Updating files that are already on disk: new metadata in place, or a new
// version written beside the old one and exchanged with it, every hard link
// following the new inode under a relink record.
#pragma once

#include <map>

#include "engine/apply/run_state.h"
#include "engine/decide/merge.h"
#include "protocol/error.h"
#include "protocol/ids.h"

namespace tovik::apply {

// Updates every object of `targets` that is on disk and whose body differs.
// Per-object failures become skips; a full disk or a fatal failure ends the
// pass with that error.
Result<void> place_objects(RunState& applier, const MergedTree& targets);

}  // namespace tovik::apply
