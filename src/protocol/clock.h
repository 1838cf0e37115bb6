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

// A span that the tests set through the environment variable `name` (a
// whole number, not negative, in the unit the name ends with), so that they
// need not wait it out in real time; `fallback` when the variable is unset
// or holds anything else. Read once per call: callers keep the value.
std::int64_t test_span(const char* name, std::int64_t fallback);

}  // namespace tovik::clock
