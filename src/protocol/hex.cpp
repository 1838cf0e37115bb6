/*
 * Writes bytes as hex digits and reads them back into a buffer whose size the caller fixes.
 * Decoding reports a bad digit through char_literal, which keeps control characters and other
 * invisible ones out of the message by escaping them. Nothing is allocated for the decoded bytes;
 * they go straight into the caller's span.
 */
#include "protocol/hex.h"

#include "protocol/utf8.h"

namespace tovik::hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Value of one hex digit, or -1, which can't be mistaken for a digit and which decode_into tests
// for.
int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters shown escaped: controls, format characters, and separators
// other than the plain space. Only the Latin-1 range can reach here from a
// byte, plus whatever callers pass; beyond Latin-1 only the common
// non-printing ranges are listed.
bool prints(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF)
    return false;
  // Surrogates are not characters of their own and have no valid UTF-8 form, so they must be
  // escaped rather than appended.
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  if (c > 0x10FFFF) return false;
  return true;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size()));
}

Result<void> decode_into(std::string_view text, std::span<std::uint8_t> out) {
  // Parity comes before length: for a one-byte buffer, three digits are reported as odd and four
  // as a wrong length.
  if (text.size() % 2 != 0) return Error::decode("Odd number of digits");
  if (text.size() != out.size() * 2) return Error::decode("Invalid string length");
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Through unsigned char, since a plain char may be signed and a byte such as 0xE9 would then
    // turn into a huge code point in the message.
    const unsigned char hi_c = static_cast<unsigned char>(text[2 * i]);
    const unsigned char lo_c = static_cast<unsigned char>(text[2 * i + 1]);
    const int hi = digit_value(hi_c);
    // The high digit is judged before the low one is, so the leftmost bad digit is the one
    // reported.
    if (hi < 0)
      return Error::decode("Invalid character " + char_literal(hi_c) + " at position " +
                           std::to_string(2 * i));
    const int lo = digit_value(lo_c);
    if (lo < 0)
      return Error::decode("Invalid character " + char_literal(lo_c) + " at position " +
                           std::to_string(2 * i + 1));
    // Stored at once, so a later bad digit leaves the earlier bytes already written. "4d" gives 4
    // * 16 + 13 = 77.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return ok();
}

std::string char_literal(char32_t c) {
  std::string out = "'";
  switch (c) {
    case U'\0': out += "\\0"; break;
    case U'\t': out += "\\t"; break;
    case U'\r': out += "\\r"; break;
    case U'\n': out += "\\n"; break;
    case U'\'': out += "\\'"; break;
    case U'\\': out += "\\\\"; break;
    default:
      if (prints(c)) {
        utf8::append(out, c);
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string digits;
        std::uint32_t v = static_cast<std::uint32_t>(c);
        do {
          digits.insert(digits.begin(), kHex[v & 0xF]);
          v >>= 4;
        } while (v != 0);
        out += "\\u{" + digits + "}";
      }
  }
  out += "'";
  return out;
}

}  // namespace tovik::hex
