/*
 * Checks the chunk cutter against known vectors and against a slow reference loop kept here. Test
 * data comes from a shared file, a SHAKE256 stream or seeded noise, and the same bytes are cut by
 * the reference loop, by repeated calls to Cutter::cut and by cut_stream, which must give equal
 * lists of chunk lengths. For the stream form, VecSource hands out the bytes in uneven reads while
 * Collect compares what arrives with the original and adds up the lengths. Further tests cover the
 * gear table, a failing source and refused parameters.
 */
#include "engine/fs/fastcdc.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace tovik::fastcdc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector, not an error, so callers must check the size
// before they use the data.
Bytes read_shared(const std::string& name) {
  std::ifstream in(std::string(TOVIK_SHARED_DIR) + "/fastcdc/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes shake256(std::string_view input, std::size_t n) {
  Bytes out(n);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
  EVP_DigestUpdate(ctx, input.data(), input.size());
  EVP_DigestFinalXOF(ctx, out.data(), n);
  EVP_MD_CTX_free(ctx);
  return out;
}

std::string sha256_hex(const Bytes& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += {digits[md[i] >> 4], digits[md[i] & 15]};
  return out;
}

// The standard fixes the output of mt19937_64, so a seed names the same bytes everywhere. Each
// draw gives one byte, its bits 32 to 39.
Bytes noise(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng() >> 32);
  return out;
}

Cutter cutter_for(const Params& p) {
  auto c = Cutter::make(p);
  EXPECT_TRUE(c.ok()) << c.error().to_string();
  return *c;
}

// The cut loop as the 2020 paper writes it, two bytes a step with the
// shifted table and masks: the reference the fast loop must agree with.
std::size_t reference_cut(const Params& p, const Bytes& data, std::size_t from) {
  const auto& gear = fastcdc::gear();
  // An average that is no power of two is rounded in the exponent: 300 has log2 of about 8.2 and
  // gives 8 bits, 16384 gives exactly 14. With level 1 the latter leads to mask(15) before the
  // average size and mask(13) after it, so cuts are rarer early and likelier late. Level 0 makes
  // both masks the same.
  const long bits = std::lround(std::log2(static_cast<double>(p.avg_size)));
  const std::uint64_t mask_s = fastcdc::mask(static_cast<unsigned>(bits + p.level));
  const std::uint64_t mask_l = fastcdc::mask(static_cast<unsigned>(bits - p.level));
  const std::uint64_t mask_s_ls = mask_s << 1, mask_l_ls = mask_l << 1;
  const std::uint8_t* src = data.data() + from;
  std::size_t remaining = data.size() - from;
  if (remaining <= p.min_size) return remaining;
  std::size_t center = p.avg_size;
  // Capping at the maximum is what forces a cut when no hash matches. A rest shorter than the
  // average pulls the centre in instead, so that the first loop stays inside the data.
  if (remaining > p.max_size)
    remaining = p.max_size;
  else if (remaining < center)
    center = remaining;
  // Hashing starts at the minimum size with a zero hash, so the skipped bytes have no influence.
  // With min 64 the index starts at 32 and byte 64 is the first one tested.
  std::size_t index = p.min_size / 2;
  std::uint64_t hash = 0;
  for (; index < center / 2; ++index) {
    const std::size_t a = index * 2;
    // Shifting by two at once leaves the hash one bit further left than a byte-by-byte loop would
    // have it, hence the shifted mask for the first byte. Adding the second byte unshifted brings
    // both back in line, so the plain mask fits there.
    hash = (hash << 2) + (gear[src[a]] << 1);
    if ((hash & mask_s_ls) == 0) return a;
    hash += gear[src[a + 1]];
    if ((hash & mask_s) == 0) return a + 1;
  }
  // Carries on with the same index and hash, only with the other mask. An odd limit leaves its
  // last byte untested: for 777 the final pair is bytes 774 and 775, and then the whole 777 is
  // returned.
  for (; index < remaining / 2; ++index) {
    const std::size_t a = index * 2;
    hash = (hash << 2) + (gear[src[a]] << 1);
    if ((hash & mask_l_ls) == 0) return a;
    hash += gear[src[a + 1]];
    if ((hash & mask_l) == 0) return a + 1;
  }
  return remaining;
}

std::vector<std::size_t> reference_lengths(const Params& p, const Bytes& data) {
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at < data.size();) {
    out.push_back(reference_cut(p, data, at));
    at += out.back();
  }
  return out;
}

// Each call sees all the bytes left, so this is the cut without any buffering; the lengths always
// add up to the size of the data.
std::vector<std::size_t> cut_lengths(const Cutter& c, const Bytes& data) {
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at < data.size();) {
    out.push_back(c.cut(std::span<const std::uint8_t>(data.data() + at, data.size() - at)));
    at += out.back();
  }
  return out;
}

// Gives the bytes in reads of varying sizes, optionally failing after a
// number of bytes.
class VecSource final : public Source {
 public:
  // Keeps only a reference to the data, which must outlive the source.
  VecSource(const Bytes& data, std::uint32_t seed, std::size_t max_read)
      : data_(data), rng_(seed), max_read_(max_read) {}
  std::size_t fail_after = SIZE_MAX;
  std::size_t given() const { return at_; }

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    // Looked at only when a read begins, so the read before it may run past fail_after by up to
    // max_read_ bytes less one.
    if (at_ >= fail_after) return Error::os(EIO, "read");
    std::size_t n = std::min({buf.size(), data_.size() - at_, max_read_});
    // The first read is as large as allowed; later ones are a random length from 1 to n. Zero is
    // kept for the end of the data, since it would otherwise end the stream early.
    if (n > 1 && seed_used_) n = 1 + rng_() % n;
    seed_used_ = true;
    if (n == 0) return n;
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  const Bytes& data_;
  std::mt19937 rng_;
  std::size_t max_read_;
  std::size_t at_ = 0;
  bool seed_used_ = false;
};

// Collects chunk lengths and checks the bytes arrive in order.
class Collect final : public Consumer {
 public:
  explicit Collect(const Bytes& data) : data_(data) {}
  std::vector<std::size_t> lengths;
  bool bytes_match = true;

  // A chunk may arrive in several pieces, but an empty piece counts as a mismatch. The length is
  // compared before memcmp so that surplus bytes are never looked up beyond the data.
  void bytes(std::span<const std::uint8_t> piece) override {
    if (piece.empty() || at_ + piece.size() > data_.size() ||
        std::memcmp(piece.data(), data_.data() + at_, piece.size()) != 0)
      bytes_match = false;
    at_ += piece.size();
    current_ += piece.size();
  }
  void end_chunk() override {
    lengths.push_back(current_);
    current_ = 0;
  }
  // Bytes received since the last end_chunk. After a complete stream this must be 0, or the last
  // chunk was never closed.
  std::size_t pending() const { return current_; }

 private:
  const Bytes& data_;
  std::size_t at_ = 0;
  std::size_t current_ = 0;
};

std::vector<std::size_t> stream_lengths(const Cutter& c, const Bytes& data, bool overlap,
                                        std::uint32_t seed, std::size_t max_read) {
  VecSource src(data, seed, max_read);
  Collect sink(data);
  auto r = cut_stream(c, src, sink, overlap);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(sink.bytes_match);
  EXPECT_EQ(sink.pending(), 0u);
  return sink.lengths;
}

TEST(FastCdc, GearTableIsMd5OfRepeatedBytes) {
  const auto& gear = fastcdc::gear();
  EXPECT_EQ(gear[0], 0x3b5d3c7d207e37dcull);
  for (int i = 0; i < 256; ++i) {
    unsigned char in[64], md[16];
    std::memset(in, i, sizeof in);
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(in, sizeof in, md, &len, EVP_md5(), nullptr), 1);
    std::uint64_t v = 0;
    // The first eight digest bytes are read with the highest byte first, whatever the byte order
    // of the machine.
    for (int k = 0; k < 8; ++k) v = (v << 8) | md[k];
    EXPECT_EQ(gear[static_cast<std::size_t>(i)], v) << "gear value " << i;
  }
}

TEST(FastCdc, SekienAkashitaVector) {
  const Bytes data = read_shared("SekienAkashita.jpg");
  ASSERT_EQ(data.size(), 109466u);
  const Cutter c = cutter_for({4096, 16384, 65535, 1});
  const std::vector<std::size_t> want{21325, 17140, 28084, 18217, 24700};
  EXPECT_EQ(cut_lengths(c, data), want);
  EXPECT_EQ(reference_lengths(c.params(), data), want);
  // Reads of at most 4093 bytes are shorter than the minimum chunk of 4096, so no single read can
  // hold a whole chunk other than the tail.
  for (bool overlap : {false, true})
    for (std::size_t max_read : {std::size_t{1} << 20, std::size_t{4093}})
      EXPECT_EQ(stream_lengths(c, data, overlap, 7, max_read), want)
          << "overlap " << overlap << ", reads of at most " << max_read;
}

TEST(FastCdc, ShakeVectorWithFileParameters) {
  const Bytes data = shake256("tovik-fastcdc-vector-1", 25165824);
  // Checking the generated input first keeps a fault in the generator from looking like a fault in
  // the cutter.
  ASSERT_EQ(sha256_hex(data), "f14e66df6b26c895c2ef42921159a3cf310278d30b5f20c5e42fc5cf2f9c5081");
  const Cutter c = cutter_for(kFileParams);
  const std::vector<std::size_t> want{5281913, 2766703, 2149754, 579837,  2879012,
                                      2493169, 3261414, 2697983, 1735221, 1320818};
  EXPECT_EQ(cut_lengths(c, data), want);
  EXPECT_EQ(stream_lengths(c, data, false, 1, 1 << 20), want);
  EXPECT_EQ(stream_lengths(c, data, true, 2, 1 << 20), want);
  EXPECT_EQ(stream_lengths(c, data, true, 3, 100003), want);
}

// Small parameters so that many chunks, forced cuts and short tails occur;
// every form of the cut must agree with the paper's loop.
TEST(FastCdc, AgreesWithTheReferenceLoop) {
  struct Case {
    Params p;
    std::size_t size;
    bool zeros;  // no content cut ever fires: every chunk is forced at max
  };
  const Case cases[] = {
      {{64, 256, 1024, 1}, 200000, false},   {{64, 256, 1024, 2}, 200001, false},
      {{100, 300, 777, 0}, 150003, false},   {{1024, 4096, 16384, 1}, 300000, false},
      {{1000, 1000, 1000, 1}, 10001, false}, {{64, 256, 1024, 1}, 5001, true},
      {{4096, 16384, 65535, 1}, 1000000, false},
      // Long looks with frequent cuts: both halves of a look often hold one.
      {{64, 8192, 65536, 0}, 2000000, false}, {{64, 8192, 65536, 3}, 2000000, false},
  };
  for (const Case& k : cases) {
    const Cutter c = cutter_for(k.p);
    // Sizes on both sides of each limit: nothing, one byte, a tail of exactly the minimum, one
    // byte more, a full maximum chunk, and one byte beyond it that must go into another chunk.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{k.p.min_size},
                             std::size_t{k.p.min_size} + 1, std::size_t{k.p.max_size},
                             std::size_t{k.p.max_size} + 1, k.size}) {
      const Bytes data = k.zeros ? Bytes(size, 0) : noise(size, static_cast<std::uint32_t>(size));
      const auto want = reference_lengths(k.p, data);
      SCOPED_TRACE("min " + std::to_string(k.p.min_size) + " avg " + std::to_string(k.p.avg_size) +
                   " max " + std::to_string(k.p.max_size) + " level " + std::to_string(k.p.level) +
                   " size " + std::to_string(size));
      EXPECT_EQ(cut_lengths(c, data), want);
      EXPECT_EQ(stream_lengths(c, data, false, 11, 1 << 20), want);
      EXPECT_EQ(stream_lengths(c, data, false, 12, 97), want);
      EXPECT_EQ(stream_lengths(c, data, true, 13, 1 << 20), want);
      EXPECT_EQ(stream_lengths(c, data, true, 14, 333), want);
      // The last chunk is left out because a tail may be shorter than the minimum. Writing i + 1
      // on the left also keeps an empty list from wrapping around.
      for (std::size_t i = 0; i + 1 < want.size(); ++i) {
        EXPECT_GE(want[i], k.p.min_size);
        EXPECT_LE(want[i], k.p.max_size);
      }
    }
  }
}

TEST(FastCdc, SourceFailureEndsTheStream) {
  const Bytes data = noise(3 << 20, 5);
  const Cutter c = cutter_for({4096, 16384, 65535, 1});
  for (bool overlap : {false, true}) {
    VecSource src(data, 9, 50000);
    src.fail_after = 1 << 20;
    Collect sink(data);
    auto r = cut_stream(c, src, sink, overlap);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().has_code(EIO));
    EXPECT_TRUE(sink.bytes_match);
    std::size_t seen = sink.pending();
    for (std::size_t n : sink.lengths) seen += n;
    // Bytes already read may be held back when the error comes, so the sink may have fewer than
    // the source gave but never more.
    EXPECT_LE(seen, src.given());
    EXPECT_LT(src.given(), data.size());
  }
}

TEST(FastCdc, RefusesParametersOutsideTheRule) {
  // The mask rows follow from log2 of the average plus or minus the level: 64 with level 2 gives 6
  // - 2 = 4 bits, and 1 << 24 with level 2 gives 24 + 2 = 26. The last row has a maximum one above
  // 1 << 30.
  const Params bad[] = {
      {32, 256, 1024, 1},          // min below 64
      {512, 256, 1024, 1},         // min above avg
      {64, 2048, 1024, 1},         // avg above max
      {64, 16, 1024, 1},           // avg below min
      {64, 64, 1024, 2},           // mask below 5 bits
      {4096, 1 << 24, 1 << 26, 2}, // mask above 25 bits
      {64, 256, (1u << 30) + 1, 1},
  };
  for (const Params& p : bad) EXPECT_FALSE(Cutter::make(p).ok()) << p.min_size << " " << p.avg_size;
  const Cutter c = cutter_for(kFileParams);
  // The small mask is the one with more bits, used below the average; 22 and 20 lie one level on
  // either side of 21.
  EXPECT_EQ(c.small_mask(), fastcdc::mask(22));
  EXPECT_EQ(c.large_mask(), fastcdc::mask(20));
}

}  // namespace
}  // namespace tovik::fastcdc
