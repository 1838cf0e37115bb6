// Small UTF-8 helpers shared by the protocol's text checks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::utf8 {

// The length of the valid UTF-8 character at the start of `bytes`, or 0
// when it does not start with one (a stray continuation byte, a byte that
// cannot occur in UTF-8, an incomplete, overlong or surrogate sequence).
std::size_t valid_char_length(std::string_view bytes);

bool is_valid(std::string_view bytes);

// Decodes the character at `pos` and advances past it; none on bad UTF-8.
std::optional<char32_t> next(std::string_view bytes, std::size_t& pos);

// The text with each maximal ill-formed part (a byte that cannot start a
// character, or a start and as many of its continuation bytes as could still
// have made a valid character) replaced by one U+FFFD, as most decoders do.
// Valid text comes back unchanged.
std::string lossy(std::string_view bytes);

// Appends the UTF-8 bytes of one character.
void append(std::string& out, char32_t c);

}  // namespace tovik::utf8
