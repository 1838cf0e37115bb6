/*
 * Checks, decodes, repairs and encodes UTF-8. The rules for what is well formed live in
 * valid_char_length(), on which is_valid(), next() and lossy() step through a text one character
 * at a time. lossy() repeats the lead-byte ranges to measure a bad part, so the two must be
 * changed together. No state is kept between calls.
 */
#include "protocol/utf8.h"

namespace tovik::utf8 {
namespace {

bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::size_t valid_char_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Leads C0 and C1 are left out because they could only encode values below 0x80, which would be
  // overlong.
  if (b0 >= 0xC2 && b0 <= 0xDF) return s.size() >= 2 && cont(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (s.size() < 3) return 0;
    const unsigned char b1 = at(1);
    // After E0 a second byte below A0 would be overlong; after ED one above 9F would encode a
    // surrogate (D800 to DFFF).
    const bool ok1 = b0 == 0xE0 ? (b1 >= 0xA0 && b1 <= 0xBF)
                     : b0 == 0xED ? (b1 >= 0x80 && b1 <= 0x9F)
                                  : cont(b1);
    return ok1 && cont(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (s.size() < 4) return 0;
    const unsigned char b1 = at(1);
    // F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
    const bool ok1 = b0 == 0xF0 ? (b1 >= 0x90 && b1 <= 0xBF)
                     : b0 == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F)
                                  : cont(b1);
    return ok1 && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

bool is_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = valid_char_length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<char32_t> next(std::string_view s, std::size_t& pos) {
  // `pos` may equal the size, which gives none; beyond it, substr() throws. On bad input `pos`
  // stays where it was.
  const std::size_t n = valid_char_length(s.substr(pos));
  if (n == 0) return std::nullopt;
  auto at = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i])); };
  char32_t c;
  switch (n) {
    case 1: c = at(0); break;
    // For C3 A9: (0x03 << 6) | 0x29 = 0xE9.
    case 2: c = ((at(0) & 0x1F) << 6) | (at(1) & 0x3F); break;
    case 3: c = ((at(0) & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F); break;
    default:
      c = ((at(0) & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
  }
  pos += n;
  return c;
}

std::string lossy(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (const std::size_t n = valid_char_length(bytes.substr(i))) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    // The lead byte and as many of its continuation bytes as could still
    // have begun a valid character count as one bad part.
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) need = 1;
    else if (lead >= 0xE0 && lead <= 0xEF) need = 2;
    else if (lead >= 0xF0 && lead <= 0xF4) need = 3;
    if (lead == 0xE0) lo = 0xA0;
    else if (lead == 0xED) hi = 0x9F;
    else if (lead == 0xF0) lo = 0x90;
    else if (lead == 0xF4) hi = 0x8F;
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need && j < bytes.size(); ++k, ++j) {
      const auto c = static_cast<unsigned char>(bytes[j]);
      if (c < lo || c > hi) break;
      // Only the first continuation byte has a narrowed range. E2 82 41 gives one U+FFFD and then
      // "A"; ED A0 80 gives three, as A0 already fails after ED.
      lo = 0x80;
      hi = 0xBF;
    }
    out += "\xEF\xBF\xBD";
    i = j;
  }
  return out;
}

// `c` is not checked: a surrogate or a value above 0x10FFFF would yield bytes that is_valid()
// refuses.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace tovik::utf8
