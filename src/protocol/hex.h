// Hexadecimal text of bytes: lower-case when written, either case when read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/error.h"

namespace tovik::hex {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Decodes exactly out.size() bytes. The checks run in this order, the first
// failure deciding the text: "Odd number of digits", "Invalid string length",
// "Invalid character {c} at position {i}" (the first bad digit from the left).
// On failure out is left in an unspecified state.
Result<void> decode_into(std::string_view text, std::span<std::uint8_t> out);

// A character written as a quoted character literal, with the usual escapes
// for quotes, backslash and characters that do not print: 'g', '\n', '\u{7f}'.
std::string char_literal(char32_t c);

}  // namespace tovik::hex
