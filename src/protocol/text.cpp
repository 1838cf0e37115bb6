/*
 * Formats durations, sizes and counts for people, and subtracts times without overflow; the
 * functions are independent and keep no state.
 */
#include "protocol/text.h"

#include <cstdio>
#include <limits>

namespace tovik::local {

std::string span(std::int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds < 0 ? 0 : seconds) + " s";
  if (seconds < 3600) {
    return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
  }
  // For 3725 seconds this gives 1 h, and the remainder of 125 seconds gives 2 min.
  return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
}

std::string bytes(std::uint64_t count) {
  if (count < 1024) return std::to_string(count) + " bytes";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(count) / 1024.0;
  int unit = 0;
  // The bound on unit keeps the index inside the four entries of kUnits.
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

std::string grouped(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: for 1234567 before the 2 (six
    // left) and the 5 (three left).
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // Overflow needs operands of opposite sign, so the sign of b tells the direction: subtracting a
  // negative passes the maximum, subtracting a positive passes the minimum.
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace tovik::local
