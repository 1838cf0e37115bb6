// Standard base64 (RFC 4648 alphabet, "=" padding). Decoding is strict: the
// padding must be present and canonical and the last symbol may carry no
// stray bits, so every byte string has exactly one accepted text.
#pragma once

#include <string>
#include <string_view>

#include "protocol/error.h"

namespace tovik::base64 {

std::string encode(std::string_view bytes);

// The bytes of a canonical text. Refusals (kind Decode), the first one found
// deciding: "Invalid symbol {byte}, offset {i}." (a character outside the
// alphabet or a misplaced "="), "Invalid input length: {n}" (a last group
// that cannot hold whole bytes), "Invalid padding" (padding missing or not
// the canonical amount), "Invalid last symbol {byte}, offset {i}." (unused
// bits set in the last symbol).
Result<std::string> decode(std::string_view text);

}  // namespace tovik::base64
