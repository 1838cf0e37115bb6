/*
 * Pins the exact text that durations, byte counts and grouped numbers turn into, and the
 * subtraction that clamps instead of overflowing. The three text tests loop over a table of input
 * and expected string and print the input on a mismatch, so a new case is one more row.
 */
#include "protocol/text.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovik::local {
namespace {

// Negative spans read as zero. From one hour up the seconds are dropped, not rounded: 3659 is 1 h
// 0 min 59 s and shows as "1 h 0 min".
TEST(TextSpan, Examples) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {-5, "0 s"},
      {std::numeric_limits<std::int64_t>::min(), "0 s"},
      {0, "0 s"},
      {59, "59 s"},
      {60, "1 min 0 s"},
      {200, "3 min 20 s"},
      {3599, "59 min 59 s"},
      {3600, "1 h 0 min"},
      {3659, "1 h 0 min"},
      {90061, "25 h 1 min"},
      {std::numeric_limits<std::int64_t>::max(), "2562047788015215 h 30 min"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(span(s), text) << s;
}

TEST(TextBytes, Examples) {
  // The unit is settled before rounding: 1048575 / 1024 is 1023.999, printed as 1024.0 in KiB.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {2048, "2.0 KiB"},
      {1048575, "1024.0 KiB"},  // rounds up but stays in its unit
      {1048576, "1.0 MiB"},
      {1073741824, "1.0 GiB"},
      {1099511627776ULL, "1.0 TiB"},
      {1024ULL * 1099511627776ULL, "1024.0 TiB"},  // never beyond TiB
      {std::numeric_limits<std::uint64_t>::max(), "16777216.0 TiB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(bytes(n), text) << n;
}

TEST(TextGrouped, Examples) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {12345, "12,345"},
      {123456, "123,456"},
      {1234567, "1,234,567"},
      {1000000, "1,000,000"},
      {std::numeric_limits<std::uint64_t>::max(), "18,446,744,073,709,551,615"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(grouped(n), text) << n;
}

TEST(TextSaturatingSub, StopsAtTheLimits) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(saturating_sub(10, 3), 7);
  EXPECT_EQ(saturating_sub(3, 10), -7);
  EXPECT_EQ(saturating_sub(kMax, kMin), kMax);
  EXPECT_EQ(saturating_sub(kMin, 1), kMin);
  EXPECT_EQ(saturating_sub(1, kMin), kMax);
  // -2 - kMax is -2^63 - 1, just one below kMin; -1 - kMax would still fit.
  EXPECT_EQ(saturating_sub(-2, kMax), kMin);
}

}  // namespace
}  // namespace tovik::local
