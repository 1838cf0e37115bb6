/*
 * Feeds a message through four 64-bit lanes: `add` cuts it into eight-byte words, `finish` closes
 * it, and the `siphash` overloads wrap both. Leftover bytes wait between `add` calls, so where a
 * message is split does not change its hash. `Seeded` hashes everything under the one key that
 * `process_key` keeps.
 */
#include "protocol/keyed_hash.h"

#include <bit>

#include "protocol/random.h"

namespace tovik::keyed_hash {
namespace {

// Builds the word low byte first whatever the machine's byte order; n must be at most 8, or the
// shift is undefined.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

// SipHash-2-4 over the bytes of one or more pieces, taken as one message.
class Sip {
 public:
  explicit Sip(const Key& key)
      : v0_(key.k0 ^ 0x736f6d6570736575ull),
        v1_(key.k1 ^ 0x646f72616e646f6dull),
        v2_(key.k0 ^ 0x6c7967656e657261ull),
        v3_(key.k1 ^ 0x7465646279746573ull) {}

  // Whole words may be absorbed only while nothing is pending. After 5 bytes, a piece of 11 gives
  // 3 to fill the waiting word, then 8 directly.
  void add(std::span<const std::uint8_t> bytes) noexcept {
    std::size_t at = 0;
    while (at < bytes.size() && pending_ != 0) take_byte(bytes[at++]);
    for (; at + 8 <= bytes.size(); at += 8) absorb(load_le(bytes.data() + at, 8));
    while (at < bytes.size()) take_byte(bytes[at++]);
    length_ += bytes.size();
  }

  std::uint64_t finish() noexcept {
    // At most 7 bytes wait here, so the top byte is free for the length modulo 256.
    absorb(word_ | std::uint64_t{length_ & 0xff} << 56);
    v2_ ^= 0xff;
    round(), round(), round(), round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() noexcept {
    v0_ += v1_, v1_ = std::rotl(v1_, 13), v1_ ^= v0_, v0_ = std::rotl(v0_, 32);
    v2_ += v3_, v3_ = std::rotl(v3_, 16), v3_ ^= v2_;
    v0_ += v3_, v3_ = std::rotl(v3_, 21), v3_ ^= v0_;
    v2_ += v1_, v1_ = std::rotl(v1_, 17), v1_ ^= v2_, v2_ = std::rotl(v2_, 32);
  }
  void absorb(std::uint64_t m) noexcept {
    v3_ ^= m;
    round(), round();
    v0_ ^= m;
  }
  void take_byte(std::uint8_t b) noexcept {
    word_ |= std::uint64_t{b} << (8 * pending_);
    if (++pending_ == 8) {
      absorb(word_);
      word_ = 0;
      pending_ = 0;
    }
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t word_ = 0;  // the bytes of a word not yet whole
  unsigned pending_ = 0;    // how many those are
  std::uint64_t length_ = 0;
};

}  // namespace

std::uint64_t siphash(std::span<const std::uint8_t> bytes, const Key& key) noexcept {
  Sip sip(key);
  sip.add(bytes);
  return sip.finish();
}

std::uint64_t siphash(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                      const Key& key) noexcept {
  Sip sip(key);
  sip.add(first);
  sip.add(second);
  return sip.finish();
}

std::size_t Seeded::inode(std::uint64_t dev, std::uint64_t ino) noexcept {
  std::uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(dev >> (8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(ino >> (8 * i));
  }
  return static_cast<std::size_t>(siphash(bytes, process_key()));
}

const Key& process_key() {
  // A function-local static is initialised once, even when several threads arrive together.
  static const Key key = [] {
    Key k;
    k.k0 = random::next_u64();
    k.k1 = random::next_u64();
    return k;
  }();
  return key;
}

}  // namespace tovik::keyed_hash
