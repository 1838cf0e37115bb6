#include "engine/fs/chunker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/fs/chunk_keep.h"
#include "engine/fs/progress.h"
#include "testutil/temp_dir.h"

namespace tovik::chunker {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Bytes noise(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng() >> 40);
  return out;
}

Hash hash_of(const Bytes& b, std::size_t from, std::size_t len) {
  return Hash::of(std::span<const std::uint8_t>(b.data() + from, len));
}

class ChunkerTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ / name; }

  // A file of `size` bytes holding `pieces` at their offsets and holes
  // elsewhere (or zeros written out, with `dense`).
  std::string make(const std::string& name, std::uint64_t size,
                   const std::vector<std::pair<std::uint64_t, Bytes>>& pieces, bool dense = false) {
    const std::string p = path(name);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    if (dense) {
      const Bytes zeros(size, 0);
      EXPECT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 0), static_cast<ssize_t>(size));
    }
    for (const auto& [off, bytes] : pieces)
      EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(off)),
                static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    EXPECT_EQ(::close(fd), 0);
    return p;
  }

  static fsops::File open_file(const std::string& p, int flags = O_RDONLY) {
    const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
    EXPECT_GE(fd, 0) << p;
    return fsops::File(fd);
  }

  // Whether this file system keeps holes (tmpfs and ext4 do).
  bool keeps_holes() {
    const std::string p = make("probe", 1 << 20, {{0, Bytes(4096, 1)}});
    fsops::File f = open_file(p);
    auto runs = fsops::data_runs(f, 1 << 20);
    return runs.ok() && runs->size() == 1 && (*runs)[0].second < (1 << 20);
  }

  static Runs runs_of(const std::string& p, std::uint64_t size) {
    fsops::File f = open_file(p);
    auto runs = fsops::data_runs(f, size);
    EXPECT_TRUE(runs.ok());
    return runs.ok() ? *runs : Runs{};
  }

  testutil::TempDir dir_;
};

TEST_F(ChunkerTest, EmptyAndAllHoleFilesHaveNoSegments) {
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{10} << 20}) {
    const std::string p = make("f" + std::to_string(size), size, {});
    auto m = file_manifest(open_file(p), size);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    EXPECT_EQ(m->v, 1u);
    EXPECT_EQ(m->size, size);
    if (size == 0 || keeps_holes()) {
      EXPECT_TRUE(m->segments.empty());
    }
  }
}

// Short runs are one chunk read directly; one byte more and the run is cut,
// which for so short a run still gives one chunk.
TEST_F(ChunkerTest, RunsAroundTheSingleChunkLimit) {
  for (std::size_t size : {std::size_t{1}, std::size_t{524288}, std::size_t{524289}}) {
    const Bytes data = noise(size, static_cast<std::uint32_t>(size));
    const std::string p = make("f", size, {{0, data}});
    auto prog = progress::Progress::create();
    auto guard = progress::install(prog);
    auto m = file_manifest(open_file(p), size);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    ASSERT_EQ(m->segments.size(), 1u);
    EXPECT_EQ(m->segments[0].offset, 0u);
    ASSERT_EQ(m->segments[0].chunks.size(), 1u);
    EXPECT_EQ(m->segments[0].chunks[0], (ChunkRef{hash_of(data, 0, size), static_cast<std::uint32_t>(size)}));
    EXPECT_EQ(prog->bytes_read.load(), size);
    EXPECT_GE(prog->change_count(), 1u);
  }
}

// The cut of a whole file reproduces the FastCDC vector, and each chunk's
// hash is the hash of its bytes.
// What a scan keeps for its push: each run short enough to be one chunk,
// its hash's own bytes, while the budget lasts; never a long run's chunks.
TEST_F(ChunkerTest, AKeepHoldsShortRunsWithinItsBudget) {
  ChunkKeep keep(5000);
  const Bytes a = noise(3000, 1), b = noise(2500, 2), c = noise(2000, 3), big = noise(600000, 4);
  std::vector<Hash> hashes;
  for (const auto& [name, data] : {std::pair{"a", &a}, std::pair{"b", &b}, std::pair{"c", &c}, std::pair{"big", &big}}) {
    auto m = file_manifest(open_file(make(name, data->size(), {{0, *data}})), data->size(), &keep);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    hashes.push_back(m->segments[0].chunks[0].hash);
  }
  // `b` did not fit beside `a`; `c` did.
  EXPECT_EQ(keep.held(), 5000u);
  EXPECT_FALSE(keep.holds(hashes[1]));
  EXPECT_FALSE(keep.holds(hashes[3]));
  auto got = keep.take(hashes[2]);
  ASSERT_TRUE(got);
  EXPECT_EQ(Hash::of(std::string_view(*got)), hashes[2]);
  EXPECT_EQ(got->size(), c.size());
  EXPECT_FALSE(keep.take(hashes[2]));
  EXPECT_EQ(keep.held(), 3000u);
  EXPECT_EQ(*keep.take(hashes[0]), std::string(a.begin(), a.end()));
}

TEST_F(ChunkerTest, LongRunFollowsTheVector) {
  Bytes data(25165824);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
  EVP_DigestUpdate(ctx, "tovik-fastcdc-vector-1", 22);
  EVP_DigestFinalXOF(ctx, data.data(), data.size());
  EVP_MD_CTX_free(ctx);
  const std::string p = make("vector", data.size(), {{0, data}});

  auto prog = progress::Progress::create();
  auto guard = progress::install(prog);
  fsops::File f = open_file(p);
  auto m = file_manifest(f, data.size());
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_TRUE(f.valid());  // the borrowing form leaves the file open
  ASSERT_EQ(m->segments.size(), 1u);
  const std::vector<std::uint32_t> want{5281913, 2766703, 2149754, 579837,  2879012,
                                        2493169, 3261414, 2697983, 1735221, 1320818};
  std::vector<std::uint32_t> lens;
  std::size_t at = 0;
  for (const ChunkRef& c : m->segments[0].chunks) {
    lens.push_back(c.len);
    EXPECT_EQ(c.hash, hash_of(data, at, c.len)) << "chunk at " << at;
    at += c.len;
  }
  EXPECT_EQ(lens, want);
  EXPECT_EQ(prog->bytes_read.load(), data.size());
}

TEST_F(ChunkerTest, LongRunsKeepTheChunkBounds) {
  // A mid-size run (cut on one thread) and a long one (cut while a second
  // thread hashes); zeros force cuts at the maximum size.
  for (std::size_t size : {std::size_t{3} << 20, std::size_t{21} << 20}) {
    Bytes data = noise(size, 3);
    std::memset(data.data() + size / 3, 0, std::min<std::size_t>(size / 2, 9 << 20));
    const std::string p = make("f", size, {{0, data}});
    auto m = file_manifest(open_file(p), size);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    ASSERT_EQ(m->segments.size(), 1u);
    const auto& chunks = m->segments[0].chunks;
    std::size_t at = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (i + 1 < chunks.size()) {
        EXPECT_GE(chunks[i].len, 524288u);
      }
      EXPECT_LE(chunks[i].len, 8388608u);
      EXPECT_EQ(chunks[i].hash, hash_of(data, at, chunks[i].len));
      at += chunks[i].len;
    }
    EXPECT_EQ(at, size);
  }
}

TEST_F(ChunkerTest, TwoRunsAroundAHoleGiveTwoSegments) {
  if (!keeps_holes()) GTEST_SKIP() << "this file system keeps no holes";
  const Bytes a = noise(1 << 20, 1), b = noise(600 << 10, 2);
  const std::uint64_t size = 8 << 20;
  const std::string p = make("sparse", size, {{0, a}, {5 << 20, b}});
  ASSERT_EQ(runs_of(p, size), (Runs{{0, a.size()}, {5 << 20, b.size()}}));

  auto prog = progress::Progress::create();
  auto guard = progress::install(prog);
  auto m = file_manifest(open_file(p), size);
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(m->size, size);
  ASSERT_EQ(m->segments.size(), 2u);
  const Bytes* runs[] = {&a, &b};
  const std::uint64_t offsets[] = {0, 5 << 20};
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(m->segments[s].offset, offsets[s]);
    std::size_t at = 0;
    for (const ChunkRef& c : m->segments[s].chunks) {
      EXPECT_EQ(c.hash, hash_of(*runs[s], at, c.len));
      at += c.len;
    }
    EXPECT_EQ(at, runs[s]->size());  // no byte of the hole in any chunk
  }
  EXPECT_EQ(prog->bytes_read.load(), a.size() + b.size());  // holes are not read
}

TEST_F(ChunkerTest, ReadFailuresAreTheResult) {
  for (std::size_t size : {std::size_t{1000}, std::size_t{2} << 20, std::size_t{12} << 20}) {
    const std::string p = make("f", size, {{0, noise(size, 4)}});
    // A write-only descriptor: seeking works, reading fails.
    auto m = file_manifest(open_file(p, O_WRONLY), size);
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().has_code(EBADF)) << m.error().to_string();
  }
}

TEST_F(ChunkerTest, TheOwningFormClosesTheFile) {
  const std::string p = make("f", 5000, {{0, noise(5000, 6)}});
  fsops::File f = open_file(p);
  const int fd = f.fd();
  auto m = file_manifest(std::move(f), 5000);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  fsops::File w = open_file(p, O_WRONLY);
  const int wfd = w.fd();
  EXPECT_FALSE(file_manifest(std::move(w), 5000).ok());
  EXPECT_EQ(::fcntl(wfd, F_GETFD), -1);  // closed on failure too
}

// A run that ends early (the file shrank) ends the cut where the file ends.
TEST_F(ChunkerTest, RunReaderStopsAtTheEndOfTheFile) {
  const Bytes data = noise(3 << 20, 7);
  const std::string p = make("f", data.size(), {{0, data}});
  fsops::File f = open_file(p);
  auto prog = progress::Progress::create();
  auto guard = progress::install(prog);

  RunReader r(f, 1000, 10 << 20);
  Bytes buf(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    auto n = r.read(buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    EXPECT_EQ(std::memcmp(buf.data(), data.data() + 1000 + total, *n), 0);
    total += *n;
  }
  EXPECT_EQ(total, data.size() - 1000);
  EXPECT_EQ(r.offset(), data.size());
  EXPECT_EQ(prog->bytes_read.load(), total);
  RunReader none(f, 0, 0);
  EXPECT_EQ(*none.read(buf), 0u);
  RunReader capped(f, 0, 10);
  EXPECT_EQ(*capped.read(buf), 10u);
  EXPECT_EQ(*capped.read(buf), 0u);
}

TEST_F(ChunkerTest, SameBytes) {
  const bool holes = keeps_holes();
  const Bytes a = noise(700 << 10, 8), b = noise(100 << 10, 9);
  const std::uint64_t size = 4 << 20;
  const std::string orig = make("orig", size, {{0, a}, {2 << 20, b}});
  const Manifest m = *file_manifest(open_file(orig), size);
  if (holes) {
    ASSERT_EQ(m.segments.size(), 2u);
  }

  struct Case {
    std::string name;
    std::string path;
    bool want;
  };
  Bytes a2 = a;
  a2[12345] ^= 1;
  const std::vector<Case> cases = {
      {"unchanged", orig, true},
      // Zeros written out where the manifest has holes: same bytes.
      {"dense", make("dense", size, {{0, a}, {2 << 20, b}}, true), true},
      {"changed chunk", make("changed", size, {{0, a2}, {2 << 20, b}}), false},
      {"data in a hole", make("hole", size, {{0, a}, {1 << 20, Bytes(1, 1)}, {2 << 20, b}}), false},
      {"data in the tail", make("tail", size, {{0, a}, {2 << 20, b}, {size - 1, Bytes(1, 9)}}), false},
      {"zeros in a hole as data", make("zeros", size, {{0, a}, {1 << 20, Bytes(8192, 0)}, {2 << 20, b}}), true},
  };
  for (const Case& c : cases) {
    auto r = same_bytes(open_file(c.path), m);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.want) << c.name;
  }

  // Another size is false without a read: a write-only file would fail one.
  const std::string longer = make("longer", size + 1, {{0, a}, {2 << 20, b}});
  auto r = same_bytes(open_file(longer, O_WRONLY), m);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_FALSE(*r);
  // The same size does read, and the failure is the result.
  EXPECT_FALSE(same_bytes(open_file(orig, O_WRONLY), m).ok());
}

TEST_F(ChunkerTest, OnlyZerosReadsOnlyTheRunsInsideTheRange) {
  Bytes data(3 << 20, 0);
  data[(2 << 20) + 5] = 1;
  const std::string p = make("f", data.size(), {{0, data}});
  fsops::File f = open_file(p);
  Bytes scratch(1 << 20);
  const Runs runs{{0, 1 << 20}, {2 << 20, 1 << 20}};  // as if [1 MiB, 2 MiB) were a hole
  EXPECT_TRUE(*only_zeros(f, runs, 0, 2 << 20, scratch));
  EXPECT_FALSE(*only_zeros(f, runs, 0, 3 << 20, scratch));
  EXPECT_TRUE(*only_zeros(f, runs, (2 << 20) + 6, 3 << 20, scratch));
  EXPECT_FALSE(*only_zeros(f, runs, (2 << 20) + 5, (2 << 20) + 6, scratch));
  EXPECT_TRUE(*only_zeros(f, runs, 100, 100, scratch));
  EXPECT_TRUE(*only_zeros(f, Runs{}, 0, 3 << 20, scratch));
  EXPECT_FALSE(*only_zeros(f, runs, 0, 3 << 20, std::span<std::uint8_t>(scratch).first(7)));
}

TEST_F(ChunkerTest, RestoreHolesPunchesOnlyAlignedInteriors) {
  if (!keeps_holes()) GTEST_SKIP() << "this file system keeps no holes";
  // Data at [0, 5000), [7000, 10000), [30000, 31000); size 50000. The hole
  // [5000, 7000) holds no aligned block; [10000, 30000) gives
  // [12288, 28672); the tail [31000, 50000) gives [32768, 49152).
  const Bytes a = noise(5000, 10), b = noise(3000, 11), c = noise(1000, 12);
  const std::uint64_t size = 50000;
  const std::string dense = make("dense", size, {{0, a}, {7000, b}, {30000, c}}, true);
  ASSERT_EQ(runs_of(dense, size), (Runs{{0, size}}));
  Manifest m;
  m.size = size;
  m.segments = {{0, {{hash_of(a, 0, a.size()), 5000}}},
                {7000, {{hash_of(b, 0, b.size()), 3000}}},
                {30000, {{hash_of(c, 0, c.size()), 1000}}}};
  {
    fsops::File f = open_file(dense, O_RDWR);
    restore_holes(f, m);
    auto same = same_bytes(f, m);
    ASSERT_TRUE(same.ok());
    EXPECT_TRUE(*same);  // reads the same as before
  }
  EXPECT_EQ(runs_of(dense, size), (Runs{{0, 12288}, {28672, 32768 - 28672}, {49152, size - 49152}}));

  // No segments: the whole file, rounded inward, becomes a hole.
  const std::string zeros = make("zeros", 10000, {}, true);
  {
    Manifest empty;
    empty.size = 10000;
    restore_holes(open_file(zeros, O_RDWR), empty);
  }
  EXPECT_EQ(runs_of(zeros, 10000), (Runs{{8192, 10000 - 8192}}));

  // A read-only descriptor cannot punch: nothing happens, nothing fails.
  const std::string ro = make("ro", size, {{0, a}}, true);
  restore_holes(open_file(ro), m);
  EXPECT_EQ(runs_of(ro, size), (Runs{{0, size}}));
}

}  // namespace
}  // namespace tovik::chunker
