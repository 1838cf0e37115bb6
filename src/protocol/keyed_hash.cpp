#include "protocol/keyed_hash.h"

#include <bit>

#include "protocol/random.h"

namespace tovik::keyed_hash {
namespace {

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

std::uint64_t siphash(std::span<const std::uint8_t> bytes, const Key& key) noexcept {
  std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ull;
  std::uint64_t v1 = key.k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ull;
  std::uint64_t v3 = key.k1 ^ 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  };
  auto absorb = [&](std::uint64_t m) {
    v3 ^= m;
    round(), round();
    v0 ^= m;
  };
  const std::size_t n = bytes.size();
  std::size_t at = 0;
  for (; at + 8 <= n; at += 8) absorb(load_le(bytes.data() + at, 8));
  absorb(load_le(bytes.data() + at, n - at) | std::uint64_t{n & 0xff} << 56);
  v2 ^= 0xff;
  round(), round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

const Key& process_key() {
  static const Key key = [] {
    Key k;
    k.k0 = random::next_u64();
    k.k1 = random::next_u64();
    return k;
  }();
  return key;
}

}  // namespace tovik::keyed_hash
