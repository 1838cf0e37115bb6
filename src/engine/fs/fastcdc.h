// FastCDC (the 2020 variant): content-defined cut points over a stream of
// bytes. Two devices must cut the same bytes at the same places, so the cut
// rule is part of the manifest format: a gear hash rolled over the bytes from
// the chunk's minimum size on, a stricter mask until the average size, a
// looser one after it, and a forced cut at the maximum size.
//
// The cut of one chunk looks at each byte once and keeps only a 64-bit
// hash, so a chunk can be cut as its bytes arrive: `cut_stream` cuts a whole
// input read through one ring buffer of the maximum chunk size and hands the
// bytes, split at the cuts, to a consumer (reading and consuming on a second
// thread when asked, so that they overlap with cutting).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/error.h"

namespace tovik::fastcdc {

struct Params {
  std::uint32_t min_size = 0;
  std::uint32_t avg_size = 0;
  std::uint32_t max_size = 0;
  std::uint32_t level = 0;  // normalization level
};

// The parameters of every file manifest.
inline constexpr Params kFileParams{524288, 2097152, 8388608, 1};

// The standard gear table (seed 0): value i is the first 8 bytes, big-endian,
// of the MD5 digest of 64 bytes that all equal i.
const std::array<std::uint64_t, 256>& gear();

// The mask for a bit count from 5 to 25.
std::uint64_t mask(unsigned bits);

// The cut rule for one set of parameters.
class Cutter {
 public:
  // Refuses parameters the rule cannot serve: sizes must satisfy
  // 64 <= min <= avg <= max <= 1 GiB and the masks (log2 of avg, rounded,
  // plus and minus the level) must lie within 5 to 25 bits.
  static Result<Cutter> make(const Params& params);

  const Params& params() const { return params_; }
  std::uint64_t small_mask() const { return mask_s_; }
  std::uint64_t large_mask() const { return mask_l_; }

  // The length of the chunk that begins at data[0]. `data` must hold at
  // least max_size bytes, or all that is left of the input.
  std::size_t cut(std::span<const std::uint8_t> data) const;

  // The resumable form of the cut, for bytes that arrive in pieces.
  // Positions are counted from the chunk's first byte.
  struct Scan {
    std::size_t pos = 0;   // the next position to look at
    std::uint64_t h = 0;   // the gear hash through pos - 1
  };
  // Where the looking starts: the minimum size rounded down to even.
  std::size_t scan_start() const { return params_.min_size & ~std::size_t{1}; }
  Scan begin() const { return Scan{scan_start(), 0}; }
  // Looks at positions from s.pos up to `end` (exclusive); `at` points at
  // the byte of position s.pos. Returns the length of the chunk when a
  // position cuts, else 0 with s advanced to `end`. The caller keeps `end`
  // within the rule: below the available length rounded down to even, and
  // for the last look below min(rest, max) rounded down to even.
  std::size_t look(Scan& s, const std::uint8_t* at, std::size_t end) const;

 private:
  Cutter(const Params& p, std::uint64_t s, std::uint64_t l) : params_(p), mask_s_(s), mask_l_(l) {}

  Params params_;
  std::uint64_t mask_s_ = 0;
  std::uint64_t mask_l_ = 0;
};

// Where a stream's bytes come from. read() returns how many bytes it put at
// the start of the buffer; 0 means the input has ended.
class Source {
 public:
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;

 protected:
  ~Source() = default;
};

// Where the cut bytes go, in order: the bytes of the current chunk in one or
// more pieces, then the end of that chunk. A chunk is never empty.
class Consumer {
 public:
  virtual void bytes(std::span<const std::uint8_t> piece) = 0;
  virtual void end_chunk() = 0;

 protected:
  ~Consumer() = default;
};

// Cuts everything a source gives, holding one ring buffer of max_size bytes.
// With `overlap` a second thread reads the source and feeds the consumer
// while the calling thread only cuts (both then run on that thread, so they
// must not rely on the caller's thread-local state); without a thread to be
// had it all runs on the calling thread. A failure of the source ends the
// stream and is the result; the consumer has then seen a prefix of the
// chunks and possibly part of the next one.
Result<void> cut_stream(const Cutter& cutter, Source& source, Consumer& consumer, bool overlap);

}  // namespace tovik::fastcdc
