// Writing a run of new small files ahead of their steps: each is written
// under a temporary name, and all are flushed together by the flush queue.
// The create steps then find them ready in the applier's queue of written
// objects.
#pragma once

#include <cstddef>
#include <set>
#include <span>

#include "engine/apply/run_state.h"
#include "engine/apply/rows.h"
#include "engine/apply/schedule.h"

namespace tovik::apply {

inline constexpr std::size_t kBatchSteps = 256;
inline constexpr std::size_t kBatchFiles = 64;
inline constexpr std::uint64_t kBatchBytes = 16ull << 20;

// Examines the steps from the first, writes and flushes a batch when at
// least two new files are found, and returns the number of steps examined.
std::size_t write_batch(RunState& applier, std::span<const TopoOp> steps, const MergedTree& targets,
                        const std::set<ObjectId>& excluded);

}  // namespace tovik::apply
