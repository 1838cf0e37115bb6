/*
 * Turns access levels into words and back, judges folder names, and packs chunks into batches and
 * out again. write_frame() and read_frames() are two halves of one layout and must change
 * together. Only the reading half computes hashes; the writing half stores the one it is given.
 */
#include "protocol/wire.h"

#include <algorithm>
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
  // Reached only by a value outside the enumeration, which is shown as the lowest level.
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

// The limit counts decoded characters, not bytes, so a name of 64 four-byte characters (256 bytes)
// passes. Bad UTF-8 is refused.
bool valid_folder_name(std::string_view text) {
  std::vector<char32_t> chars;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = utf8::next(text, pos);
    if (!c) return false;
    chars.push_back(*c);
  }
  if (chars.empty() || chars.size() > 64) return false;
  // front() and back() need the emptiness check above.
  if (white_space(chars.front()) || white_space(chars.back())) return false;
  for (char32_t c : chars)
    if (control(c)) return false;
  return true;
}

// `body` must not point into `batch`, because reserve() may move the buffer.
void write_frame(std::vector<std::uint8_t>& batch, const Hash& hash,
                 std::span<const std::uint8_t> body) {
  const auto len = static_cast<std::uint32_t>(body.size());
  // Room grows by doubling, so a batch built frame by frame is copied a few
  // times in all rather than once per frame.
  const std::size_t need = batch.size() + kFrameHeader + body.size();
  if (need > batch.capacity()) batch.reserve(std::max(need, 2 * batch.capacity()));
  batch.insert(batch.end(), hash.bytes().begin(), hash.bytes().end());
  batch.push_back(static_cast<std::uint8_t>(len >> 24));
  batch.push_back(static_cast<std::uint8_t>(len >> 16));
  batch.push_back(static_cast<std::uint8_t>(len >> 8));
  batch.push_back(static_cast<std::uint8_t>(len));
  batch.insert(batch.end(), body.begin(), body.end());
}

Result<std::vector<Frame>> read_frames(std::span<const std::uint8_t> batch) {
  std::vector<Frame> frames;
  std::size_t pos = 0;
  while (pos < batch.size()) {
    // Subtracting from the size cannot wrap, since `pos` never exceeds it; adding to `pos` could.
    if (batch.size() - pos < kFrameHeader) return Error::decode("batch body is truncated");
    Frame f;
    std::copy_n(batch.data() + pos, Hash::size, f.hash.bytes().begin());
    const std::uint8_t* l = batch.data() + pos + Hash::size;
    // Bytes 00 00 01 02 give 258. Widening to size_t comes before the shift, so a high first byte
    // does not land in a sign bit.
    const std::size_t len = (std::size_t{l[0]} << 24) | (std::size_t{l[1]} << 16) |
                            (std::size_t{l[2]} << 8) | std::size_t{l[3]};
    pos += kFrameHeader;
    if (batch.size() - pos < len) return Error::decode("batch body is truncated");
    // Nothing is copied, so the batch must outlive the frames.
    f.body = batch.subspan(pos, len);
    if (Hash::of(f.body) != f.hash)
      return Error::decode("chunk " + f.hash.to_string() + " does not match its hash");
    pos += len;
    frames.push_back(f);
  }
  return frames;
}

// Views the same bytes as unsigned; the frames point into the caller's text.
Result<std::vector<Frame>> read_frames(std::string_view batch) {
  return read_frames(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(batch.data()), batch.size()));
}

}  // namespace wire
}  // namespace tovik
