/*
 * Makes and recognises stage names. The two functions must agree on the form: what the first
 * builds from a counter of at least 1, the second accepts.
 */
#include "protocol/stage.h"

#include <cassert>
#include <charconv>
#include <string>

namespace tovik::stage {

Name name(const ObjectId& object, std::uint64_t counter) {
  assert(counter > 0);
  std::string text;
  text.reserve(kPrefix.size() + 32 + 1 + 20);
  text.append(kPrefix);
  text.append(object.to_string());
  text.push_back('-');
  char digits[20];
  // to_chars writes no terminating zero, so the returned end marks the digits. Twenty are enough
  // for the largest 64-bit value, 18446744073709551615.
  const auto end = std::to_chars(digits, digits + sizeof digits, counter).ptr;
  text.append(digits, end);
  return Name::trusted(text);
}

bool is_stage_name(std::string_view name) {
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  if (name.size() < 32 + 2) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (name[32] != '-') return false;
  const std::string_view counter = name.substr(33);
  if (counter.empty() || counter.size() > 20 || counter[0] == '0') return false;
  std::uint64_t value = 0;
  // Twenty digits can still exceed 64 bits, which sets ec, while a stray character as in "12a"
  // stops the parse before the end. Either makes the name an ordinary one.
  const auto [end, ec] = std::from_chars(counter.data(), counter.data() + counter.size(), value);
  return ec == std::errc() && end == counter.data() + counter.size();
}

}  // namespace tovik::stage
