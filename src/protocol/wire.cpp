#include "protocol/wire.h"

#include <string>
#include <vector>

#include "protocol/utf8.h"

namespace tovik {

std::string_view access_text(Access a) {
  switch (a) {
    case Access::Read: return "read";
    case Access::Write: return "write";
    case Access::Manage: return "manage";
  }
  return "read";
}

Result<Access> parse_access(std::string_view text) {
  if (text == "read") return Access::Read;
  if (text == "write") return Access::Write;
  if (text == "manage") return Access::Manage;
  return Error::invalid(std::string(text) + " is not an access level: read, write or manage");
}

namespace wire {
namespace {

// Characters with the Unicode White_Space property.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool valid_folder_name(std::string_view text) {
  std::vector<char32_t> chars;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = utf8::next(text, pos);
    if (!c) return false;
    chars.push_back(*c);
  }
  if (chars.empty() || chars.size() > 64) return false;
  if (white_space(chars.front()) || white_space(chars.back())) return false;
  for (char32_t c : chars)
    if (control(c)) return false;
  return true;
}

}  // namespace wire
}  // namespace tovik
