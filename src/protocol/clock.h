// The time now and the calendar date of a time, for everything that stamps
// or names things by the wall clock.
#pragma once

#include <cstdint>
#include <string>

namespace tovik::clock {

// Whole seconds since the epoch by the system clock; 0 before it.
std::int64_t now_seconds();

// The UTC calendar date of a time in seconds since the epoch:
// "YYYY-MM-DD", the year at least four digits.
std::string utc_date(std::int64_t seconds);

}  // namespace tovik::clock
