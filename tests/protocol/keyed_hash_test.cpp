#include "protocol/keyed_hash.h"

#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/ids.h"

namespace tovik::keyed_hash {
namespace {

// The published SipHash-2-4 outputs for the key 00 01 .. 0f and the
// messages 00 01 .. (n - 1): every tail length and whole words.
TEST(KeyedHash, KnownAnswers) {
  const Key key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  const struct {
    std::size_t length;
    std::uint64_t hash;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31ull},  {8, 0x93f5f5799a932462ull},  {15, 0xa129ca6149be45e5ull},
      {16, 0x3f2acc7f57c29bdbull}, {32, 0x7127512f72f27cceull},
  };
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  for (const auto& c : cases)
    EXPECT_EQ(siphash(std::span<const std::uint8_t>(bytes.data(), c.length), key), c.hash) << c.length;
}

// Ids and hashes alike in their first bytes land apart: every byte counts,
// and the same key hashes alike in one process.
TEST(KeyedHash, EveryByteOfAnIdOrHashCounts) {
  const Seeded seeded;
  std::set<std::size_t> seen;
  for (std::size_t at = 0; at < Hash::size; ++at) {
    Hash h;
    h.bytes()[at] = 1;
    EXPECT_TRUE(seen.insert(seeded(h)).second) << "byte " << at;
  }
  ObjectId a, b;
  b.bytes()[15] = 1;
  EXPECT_NE(seeded(a), seeded(b));
  EXPECT_EQ(seeded(b), Seeded{}(b));
  EXPECT_EQ(&process_key(), &process_key());
}

}  // namespace
}  // namespace tovik::keyed_hash
