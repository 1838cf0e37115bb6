/*
 * Turns bytes into padded base64 text and back. Both directions rest on one alphabet: encoding
 * indexes it, and decoding uses an inverse table computed from it at compile time. Decoding runs
 * in two stages, a plain loop over the quads that may hold no padding, then a suffix of at most
 * four symbols where padding, length and leftover bits are checked. Offsets in its errors count
 * from the start of the whole text.
 */
#include "protocol/base64.h"

#include <array>
#include <cstdint>

namespace tovik::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// Inverse of the alphabet: a symbol's byte indexes its 6-bit value. Everything else, "=" included,
// keeps kInvalid, which no value from 0 to 63 can equal.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<std::uint8_t, 256> kTable = make_table();

Error invalid_symbol(std::size_t offset, unsigned char byte) {
  return Error::decode("Invalid symbol " + std::to_string(byte) + ", offset " +
                       std::to_string(offset) + ".");
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  // Four symbols for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte fills the first symbol and two bits of the second, whose other four bits stay zero as
  // decode demands: "M" (0x4D) becomes "TQ==".
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kPad;
  }
  return out;
}

Result<std::string> decode(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;
  // A single stray symbol at the end is reported before anything else.
  if (rem == 1) {
    const unsigned char last = in[len - 1];
    if (last != kPad && kTable[last] == kInvalid) return invalid_symbol(len - 1, last);
  }
  // Every quad but the last is whole and carries no padding; the last one
  // (complete or not) may.
  std::size_t body = len - rem;
  // With a length divisible by four the final quad is held back for the suffix code, since it may
  // be padded: length 8 gives body 4, and so does length 6.
  if (rem == 0 && body >= 4) body -= 4;
  std::string out;
  out.reserve(len / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t m = kTable[in[i + k]];
      if (m == kInvalid) return invalid_symbol(i + k, in[i + k]);
      v = (v << 6) | m;
    }
    out += static_cast<char>(v >> 16);
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
  }
  // The suffix: up to four symbols, padding only at its end.
  std::uint8_t morsels[4] = {0, 0, 0, 0};
  std::size_t count = 0, padding = 0, first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body + k < len; ++k) {
    const unsigned char b = in[body + k];
    if (b == kPad) {
      // Even one byte needs two symbols, so padding can't stand in the first two places.
      if (k < 2) return invalid_symbol(body + k, b);
      if (padding == 0) first_pad = k;
      ++padding;
      continue;
    }
    // A symbol after padding puts the blame on the first "=", not on the symbol itself.
    if (padding > 0) return invalid_symbol(body + first_pad, kPad);
    last_symbol = b;
    const std::uint8_t m = kTable[b];
    if (m == kInvalid) return invalid_symbol(body + k, b);
    morsels[count++] = m;
  }
  // A lone symbol carries six bits, less than a byte: "TWFuT" reports length 5. Empty text passes
  // and decodes to nothing.
  if (len != 0 && count < 2) return Error::decode("Invalid input length: " + std::to_string(body + count));
  if ((padding + count) % 4 != 0) return Error::decode("Invalid padding");
  // Two, three or four symbols hold one, two or three whole bytes.
  const std::size_t bytes = count * 6 / 8;
  // The symbols are packed from the top bit down, so the first decoded byte is always bits 24 to
  // 31, however many symbols there are.
  const std::uint32_t v = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                          (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  // Selects the bits below the decoded bytes, which must be zero. "TR==" gives v = 0x4D100000 and
  // mask 0x00FFFFFF, leaving 0x100000, so it is refused though its first byte equals that of
  // "TQ==".
  const std::uint32_t mask = bytes == 0 ? ~0u : (~0u >> (bytes * 8));
  if ((v & mask) != 0) {
    return Error::decode("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                         std::to_string(body + count - 1) + ".");
  }
  for (std::size_t k = 0; k < bytes; ++k) out += static_cast<char>((v >> (24 - 8 * k)) & 0xFF);
  return out;
}

}  // namespace tovik::base64
