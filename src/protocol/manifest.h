// File manifests: how a file's bytes are laid out as data runs of chunks,
// with holes between them. A manifest is named by the BLAKE3 hash of its
// compact JSON text, so that text is fixed to the byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/error.h"
#include "protocol/ids.h"

namespace tovik {

// One chunk of a data run: the BLAKE3 hash of its bytes and their count.
struct ChunkRef {
  Hash hash;
  std::uint32_t len = 0;

  friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
};

// A data run: its chunks, in file order, starting at `offset`.
struct Segment {
  std::uint64_t offset = 0;
  std::vector<ChunkRef> chunks;

  friend bool operator==(const Segment&, const Segment&) = default;
};

struct Manifest {
  // The only version written and accepted.
  static constexpr std::uint32_t kVersion = 1;

  std::uint32_t v = kVersion;
  // The file's size, holes included.
  std::uint64_t size = 0;
  // Ascending and not overlapping; bytes outside every run read as zero.
  std::vector<Segment> segments;

  friend bool operator==(const Manifest&, const Manifest&) = default;

  // The compact JSON text: {"v":1,"size":0,"segments":[]} for an empty file.
  // Writes whatever it is given; the layout is checked only by decode.
  std::string encode() const;
  // Plain BLAKE3 of encode().
  Hash hash() const;

  // The whole text of one manifest. Errors (kind Decode), the first found:
  //   "manifest is not valid: {json reader's message}"
  //   "unsupported manifest version {v}"
  //   "manifest layout is inconsistent: {reason}", the reason one of
  //   "segments overlap or are out of order", "empty segment",
  //   "segment overflows", "segments extend past the file's size".
  static Result<Manifest> decode(std::string_view text);
  static Result<Manifest> decode(std::span<const std::uint8_t> text);
};

}  // namespace tovik
