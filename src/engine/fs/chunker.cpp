/*
 * Builds a manifest from a file's data runs, and checks or reshapes a file against one. For a
 * manifest, short runs are hashed from one buffer, while long ones flow from RunReader through the
 * cutter into ChunkHasher. same_bytes and restore_holes walk a manifest the other way: a segment's
 * chunks lie back to back from its offset, and whatever lies between segments or after the last is
 * a hole.
 */
#include "engine/fs/chunker.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "engine/fs/chunk_keep.h"
#include "engine/fs/progress.h"
#include "platform/flush.h"
#include "protocol/ids.h"

namespace tovik::chunker {
namespace {

constexpr std::size_t kMaxRead = 0x7ffffffe;

// Long runs from this length on are cut on this thread while a second one
// reads and hashes. Below it the cost of starting a thread is not repaid.
constexpr std::uint64_t kOverlapFrom = 8 << 20;

void count_read(std::uint64_t n) {
  if (progress::Progress* p = progress::current()) p->add(p->bytes_read, n);
}

// Built once, on first use, and then shared by all callers; the dereference relies on kFileParams
// meeting the checks in Cutter::make.
const fastcdc::Cutter& file_cutter() {
  static const fastcdc::Cutter cutter = *fastcdc::Cutter::make(fastcdc::kFileParams);
  return cutter;
}

// Hashes each chunk the cutter hands on and records it.
class ChunkHasher final : public fastcdc::Consumer {
 public:
  explicit ChunkHasher(std::vector<ChunkRef>& out) : out_(out) {}

  // One chunk may come in several pieces, for instance where it crosses the end of the ring, so
  // the hash and length run on until end_chunk. With overlap these calls come from the helper
  // thread, which cut_stream joins before it returns.
  void bytes(std::span<const std::uint8_t> piece) override {
    hasher_.update(piece);
    len_ += piece.size();
  }
  void end_chunk() override {
    out_.push_back(ChunkRef{hasher_.finalize(), static_cast<std::uint32_t>(len_)});
    hasher_ = Hasher();
    len_ = 0;
  }

 private:
  std::vector<ChunkRef>& out_;
  Hasher hasher_;
  std::uint64_t len_ = 0;
};

bool all_zero(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  // Words first, OR-ed together a block at a time so the loop vectorizes.
  while (n >= 256) {
    std::uint64_t acc = 0;
    for (std::size_t i = 0; i < 256; i += 8) {
      std::uint64_t w;
      // Copied because `p + i` need not be aligned for a 64-bit load.
      std::memcpy(&w, p + i, 8);
      acc |= w;
    }
    if (acc) return false;
    p += 256;
    n -= 256;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

std::uint64_t round_down(std::uint64_t v) { return v - v % kHoleAlign; }

// 5000 gives 8192 and 4096 stays 4096. Near the top of the range the addition would wrap to a
// small number, so the result there is the last aligned value instead.
std::uint64_t round_up(std::uint64_t v) {
  if (v > std::numeric_limits<std::uint64_t>::max() - kHoleAlign)
    return round_down(std::numeric_limits<std::uint64_t>::max());
  return round_down(v + kHoleAlign - 1);
}

}  // namespace

RunReader::RunReader(const fsops::File& file, std::uint64_t offset, std::uint64_t remaining)
    : file_(file), offset_(offset), remaining_(remaining), progress_(progress::current()) {}

Result<std::size_t> RunReader::read(std::span<std::uint8_t> buffer) {
  if (remaining_ == 0 || buffer.empty()) return std::size_t{0};
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>({buffer.size(), remaining_, kMaxRead}));
  // A larger offset would not fit the signed off_t that pread takes.
  if (offset_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return Error::os(EINVAL);
  ssize_t n;
  do {
    n = ::pread(file_.fd(), buffer.data(), want, static_cast<off_t>(offset_));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::os(errno);
  const auto got = static_cast<std::size_t>(n);
  // A short read is no error: only what arrived is counted, and the next call goes on from there.
  offset_ += got;
  remaining_ -= got;
  if (progress_) progress_->add(progress_->bytes_read, got);
  return got;
}

Result<Manifest> file_manifest(const fsops::File& file, std::uint64_t size, ChunkKeep* keep) {
  const auto runs = TOVIK_TRY(fsops::data_runs(file, size));
  Manifest m;
  m.size = size;
  std::unique_ptr<std::uint8_t[]> small;  // one buffer for the short runs
  for (const auto& [offset, length] : runs) {
    Segment seg;
    seg.offset = offset;
    // A run of exactly 512 KiB is still read directly, one byte more goes through the cutter, and
    // from 8 MiB the cutter gets its second thread.
    if (length <= kSingleChunkRun) {
      if (!small) small = std::make_unique<std::uint8_t[]>(kSingleChunkRun);
      const std::span<std::uint8_t> buf(small.get(), static_cast<std::size_t>(length));
      TOVIK_TRY(fsops::read_exact_at(file, buf, offset));
      count_read(length);
      const Hash hash = Hash::of(std::span<const std::uint8_t>(buf));
      if (keep) keep->offer(hash, buf);
      seg.chunks.push_back(ChunkRef{hash, static_cast<std::uint32_t>(length)});
    } else {
      RunReader reader(file, offset, length);
      ChunkHasher hasher(seg.chunks);
      Result<void> cut = fastcdc::cut_stream(file_cutter(), reader, hasher, length >= kOverlapFrom);
      if (!cut.ok()) return std::move(cut).error();
    }
    // A file that shrank before this run leaves nothing of it; a segment
    // without chunks would not make a valid manifest.
    if (!seg.chunks.empty()) m.segments.push_back(std::move(seg));
  }
  return m;
}

Result<Manifest> file_manifest(fsops::File&& file, std::uint64_t size) {
  // An rvalue reference alone leaves the file with the caller; moving it into a local is what ties
  // the close to this return.
  fsops::File owned(std::move(file));
  return file_manifest(owned, size);  // `owned` closes on the way out
}

Result<bool> only_zeros(const fsops::File& file,
                        std::span<const std::pair<std::uint64_t, std::uint64_t>> runs,
                        std::uint64_t from, std::uint64_t to, std::span<std::uint8_t> scratch) {
  std::unique_ptr<std::uint8_t[]> own;
  if (scratch.empty()) {
    own = std::make_unique<std::uint8_t[]>(kZeroPiece);
    scratch = std::span<std::uint8_t>(own.get(), kZeroPiece);
  }
  const std::size_t piece = std::min(scratch.size(), kZeroPiece);
  for (const auto& [offset, length] : runs) {
    std::uint64_t a = std::max(offset, from);
    // Clips the run to the range: a run of 0 to 8192 asked for 4096 to 6000 reads 4096 to 6000. A
    // run wholly outside gives a >= b and is skipped.
    const std::uint64_t b = std::min(offset + length, to);
    while (a < b) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(b - a, piece));
      const std::span<std::uint8_t> buf = scratch.first(n);
      TOVIK_TRY(fsops::read_exact_at(file, buf, a));
      if (!all_zero(buf)) return false;
      a += n;
    }
  }
  return true;
}

Result<bool> same_bytes(const fsops::File& file, const Manifest& manifest) {
  const fsops::Stat st = TOVIK_TRY(fsops::fstat(file));
  if (st.size != manifest.size) return false;
  const auto runs = TOVIK_TRY(fsops::data_runs(file, st.size));
  // One 1 MiB buffer serves both the zero checks and the chunks, which are
  // hashed a piece at a time (a chunk's length comes from the manifest and
  // is not trusted to be small).
  const auto scratch = std::make_unique<std::uint8_t[]>(kZeroPiece);
  const std::span<std::uint8_t> buf(scratch.get(), kZeroPiece);
  std::uint64_t cursor = 0;
  for (const Segment& seg : manifest.segments) {
    // The gap from the end of the previous segment must read as zeros, whether the file stores it
    // as data or as a hole.
    if (!TOVIK_TRY(only_zeros(file, runs, cursor, seg.offset, buf))) return false;
    std::uint64_t at = seg.offset;
    for (const ChunkRef& c : seg.chunks) {
      Hasher h;
      // A chunk over 1 MiB takes several turns with one hasher, so its hash still covers all its
      // bytes.
      for (std::uint64_t left = c.len; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kZeroPiece));
        TOVIK_TRY(fsops::read_exact_at(file, buf.first(n), at));
        h.update(std::span<const std::uint8_t>(buf.first(n)));
        at += n;
        left -= n;
      }
      if (h.finalize() != c.hash) return false;
    }
    cursor = at;
  }
  // The tail after the last segment; with no segments at all this checks the whole file.
  return only_zeros(file, runs, cursor, st.size, buf);
}

void restore_holes(const fsops::File& file, const Manifest& manifest) {
  auto punch = [&](std::uint64_t from, std::uint64_t to) {
    // Rounds inward so that no byte of a neighbouring segment is punched: a hole from 5000 to
    // 20000 frees 8192 to 16384. One from 100 to 4000 gives a = 4096 and b = 0, and the test below
    // also keeps b - a from wrapping.
    const std::uint64_t a = round_up(from), b = round_down(to);
    if (a < b) (void)platform::punch_hole(file.fd(), a, b - a);  // a failure leaves zeros as data
  };
  std::uint64_t cursor = 0;
  for (const Segment& seg : manifest.segments) {
    punch(cursor, seg.offset);
    cursor = seg.offset;
    for (const ChunkRef& c : seg.chunks) cursor += c.len;
  }
  // The manifest's size, not the last chunk, ends the final hole.
  punch(cursor, manifest.size);
}

}  // namespace tovik::chunker
