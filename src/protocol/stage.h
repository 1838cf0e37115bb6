// Stage names: the root-level names under which the applier parks an object
// while it breaks a swap or a cycle of moves. Only names of the exact form
// made here count as stage names, so that a user's own entry that merely
// begins with the prefix is never taken for one:
//
//   ".tovik-stage-" <the object's id, 32 lower-case hex digits> "-" <counter>
//
// the counter being a decimal number from 1 up, without leading zeros, that
// fits in 64 bits. The scheduler, the move step, the scan and recovery all
// recognise stage names through is_stage_name.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/ids.h"
#include "protocol/name.h"

namespace tovik::stage {

inline constexpr std::string_view kPrefix = ".tovik-stage-";

// The stage name of `object` with `counter` (at least 1).
Name name(const ObjectId& object, std::uint64_t counter);

// True only for names of the form above.
bool is_stage_name(std::string_view name);

}  // namespace tovik::stage
