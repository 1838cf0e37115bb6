// Texts for people: durations, byte counts and counts, as the command line
// prints them and the daemon logs them.
#pragma once

#include <cstdint>
#include <string>

namespace tovik::local {

// "{s} s" under a minute (a negative count reads as 0 s), "{m} min {s} s"
// under an hour, else "{h} h {m} min" (leftover seconds are not shown).
std::string span(std::int64_t seconds);

// "{n} bytes" under 1024; else the count in KiB, MiB, GiB or TiB with one
// decimal ("1.5 KiB"). 1024 TiB and more stay in TiB.
std::string bytes(std::uint64_t count);

// Decimal digits with a comma before every group of three: "1,234,567".
std::string grouped(std::uint64_t count);

// a - b without overflow: the result stops at the limits of the type. Times
// read from files may hold anything.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

}  // namespace tovik::local
