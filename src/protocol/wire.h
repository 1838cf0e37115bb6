// Vocabulary of the server API: folder names and access levels.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/error.h"

namespace tovik {

// A member's access level to a server folder, in increasing order.
enum class Access : std::uint8_t { Read, Write, Manage };

// "read", "write" or "manage".
std::string_view access_text(Access a);
// Exactly one of the three spellings; anything else is refused with
// "{text} is not an access level: read, write or manage".
Result<Access> parse_access(std::string_view text);

namespace wire {

// Whether a text may be offered to the server as a folder's name: 1 to 64
// characters, no white space at either end, no control characters.
bool valid_folder_name(std::string_view text);

}  // namespace wire
}  // namespace tovik
