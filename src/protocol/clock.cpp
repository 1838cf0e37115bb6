/*
 * Reads the system clock in whole seconds, formats a second count as a UTC date by integer
 * arithmetic alone, and reads time spans from the environment.
 */
#include "protocol/clock.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tovik::clock {

std::int64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : secs;
}

std::string utc_date(std::int64_t seconds) {
  // Days since the epoch, rounded down, to a civil date by eras of 400
  // years counted from 0000-03-01.
  std::int64_t days = seconds / 86400;
  // Division truncates toward zero, so a remainder below zero needs one day less: -1 second is day
  // -1, 1969-12-31.
  if (seconds % 86400 < 0) --days;
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  // Day of a year that starts on 1 March, which puts the leap day last. For 1970-01-01 this is
  // 306, then mp is 10, month 1, and the year steps from 1969 to 1970.
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day));
  return buf;
}

std::int64_t test_span(const char* name, std::int64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const char* end = text + std::strlen(text);
  std::int64_t value = 0;
  const auto [at, ec] = std::from_chars(text, end, value);
  // The number must reach the end of the text: "5s" yields the fallback, as does an overflow.
  if (ec != std::errc() || at != end || value < 0) return fallback;
  return value;
}

}  // namespace tovik::clock
