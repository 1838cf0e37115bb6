// How a file's bytes become a manifest: each run of data between holes is a
// segment, cut into content-defined chunks (FastCDC, fixed parameters), each
// named by the BLAKE3 hash of its bytes. Two devices cut the same bytes at
// the same places, so equal contents give equal manifests.
//
// Files are read run by run, never whole, and holes are never read: a run of
// at most 512 KiB is one chunk read into one buffer, a longer one is streamed
// through the cutter's 8 MiB ring. Every read is counted in the calling
// thread's progress (bytes_read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/fs/fastcdc.h"
#include "engine/fs/fsops.h"
#include "protocol/error.h"
#include "protocol/manifest.h"

namespace tovik::progress {
class Progress;
}

namespace tovik::chunker {

class ChunkKeep;

// Runs of at most this many bytes are one chunk, read directly.
inline constexpr std::uint64_t kSingleChunkRun = 524288;
// Zero ranges are checked in pieces of this size.
inline constexpr std::size_t kZeroPiece = 1 << 20;
// Holes are punched on this grain.
inline constexpr std::uint64_t kHoleAlign = 4096;

// The manifest of an open file of the given size (from the caller's stat).
// A failed read is the error; a file that shrinks while a long run is cut
// gives a shorter segment, not an error (the caller compares the file's
// status before and after). The second form closes the file before it
// returns, on success and on failure. With a `keep`, each run short enough
// to be one chunk is offered to it as it is hashed.
Result<Manifest> file_manifest(const fsops::File& file, std::uint64_t size, ChunkKeep* keep = nullptr);
Result<Manifest> file_manifest(fsops::File&& file, std::uint64_t size);

// Reads one run of an open file for the cutter: positioned reads from
// `offset`, at most `remaining` bytes in all. A read of 0 bytes (the file
// ended early) ends the run. Reads are counted in the progress installed on
// the thread that made the reader, whichever thread then reads.
class RunReader final : public fastcdc::Source {
 public:
  RunReader(const fsops::File& file, std::uint64_t offset, std::uint64_t remaining);

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;

  std::uint64_t offset() const { return offset_; }
  std::uint64_t remaining() const { return remaining_; }

 private:
  const fsops::File& file_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
  progress::Progress* progress_;
};

// Whether the open file holds exactly the manifest's bytes: same size, the
// chunks' hashes at their places, zeros everywhere else. Holes need not lie
// where the manifest's do; only the bytes are compared. A file of another
// size is not read.
Result<bool> same_bytes(const fsops::File& file, const Manifest& manifest);

// Whether every byte of [from, to) that lies in one of the data runs is zero
// (bytes outside the runs are holes and are not read). Reads go through
// `scratch`, at most 1 MiB at a time.
Result<bool> only_zeros(const fsops::File& file,
                        std::span<const std::pair<std::uint64_t, std::uint64_t>> runs,
                        std::uint64_t from, std::uint64_t to, std::span<std::uint8_t> scratch);

// After a file was written from a manifest: punches the 4 KiB-aligned
// interior of each of the manifest's holes. Never fails; where holes cannot
// be punched the file stays less sparse and still reads the same.
void restore_holes(const fsops::File& file, const Manifest& manifest);

}  // namespace tovik::chunker
