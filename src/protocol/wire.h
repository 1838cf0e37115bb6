// Vocabulary of the server API: folder names, access levels and the frames
// in which chunks travel.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/error.h"
#include "protocol/ids.h"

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

// A batch of chunks is the concatenation of frames, with no count and nothing
// between them. One frame: the chunk's 32-byte hash, the body's length as 32
// bits big-endian, the body.
inline constexpr std::size_t kFrameHeader = 36;

// One frame read from a batch; the body is a view into the batch.
struct Frame {
  Hash hash;
  std::span<const std::uint8_t> body;
};

// Appends one frame. The hash is trusted: the caller passes the body's own
// BLAKE3. The body must be below 4 GiB. The batch's room grows geometrically
// (a caller that knows the whole size may reserve it first).
void write_frame(std::vector<std::uint8_t>& batch, const Hash& hash,
                 std::span<const std::uint8_t> body);

// Splits a whole batch into its frames, in batch order, repeats kept; each
// body is checked against its hash. The first failure gives no frames at all
// (kind Decode): "batch body is truncated", or "chunk {hash} does not match
// its hash".
Result<std::vector<Frame>> read_frames(std::span<const std::uint8_t> batch);
Result<std::vector<Frame>> read_frames(std::string_view batch);

}  // namespace wire
}  // namespace tovik
