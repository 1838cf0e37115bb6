// The folder pass: from the deepest decided folder up to the root, each
// touched, created, opened or changed folder gets its decided metadata and
// former mode back, is flushed and recorded.
#pragma once

#include "engine/apply/run_state.h"
#include "engine/apply/rows.h"
#include "protocol/error.h"

namespace tovik::apply {

Result<void> apply_folder_metadata(RunState& applier, const MergedTree& decided);

}  // namespace tovik::apply
