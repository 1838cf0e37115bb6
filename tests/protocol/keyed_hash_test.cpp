#include "protocol/keyed_hash.h"

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/ids.h"
#include "protocol/ops.h"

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
  for (const auto& c : cases) {
    const std::span<const std::uint8_t> message(bytes.data(), c.length);
    EXPECT_EQ(siphash(message, key), c.hash) << c.length;
    // Cut anywhere, the two pieces hash as the whole message.
    for (std::size_t cut = 0; cut <= c.length; ++cut)
      EXPECT_EQ(siphash(message.first(cut), message.subspan(cut), key), c.hash) << c.length << " cut at " << cut;
  }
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

// The standard hash of an id or a hash, which every unordered container keyed
// by one takes when it names no hasher, is the keyed hash: ids that share
// their first eight bytes land apart, and the value follows the process's
// key, not the bytes alone.
TEST(KeyedHash, StandardHashOfIdsIsKeyed) {
  ObjectId a, b;
  for (std::size_t i = 0; i < 8; ++i) a.bytes()[i] = b.bytes()[i] = static_cast<std::uint8_t>(0xa0 + i);
  b.bytes()[15] = 1;
  EXPECT_NE(std::hash<ObjectId>{}(a), std::hash<ObjectId>{}(b));
  EXPECT_NE(std::hash<OpId>{}(OpId(a.bytes())), std::hash<OpId>{}(OpId(b.bytes())));
  EXPECT_EQ(std::hash<ObjectId>{}(a), static_cast<std::size_t>(siphash(a.span(), process_key())));
  const Key other{process_key().k0 ^ 1, process_key().k1};
  EXPECT_NE(std::hash<ObjectId>{}(a), static_cast<std::size_t>(siphash(a.span(), other)));
  Hash h, g;
  g.bytes()[31] = 1;
  EXPECT_NE(std::hash<Hash>{}(h), std::hash<Hash>{}(g));
  EXPECT_EQ(std::hash<Hash>{}(g), Seeded{}(g));
}

// A place hashes by its parent and its name, alike by value and through a
// pointer; (device, inode) pairs alike as a pair and as a struct.
TEST(KeyedHash, PlacesAndInodes) {
  const Seeded seeded;
  ObjectId parent;
  parent.bytes()[3] = 7;
  const Link a(parent, Name::trusted("notes.txt")), b(parent, Name::trusted("notes.txT")), c(ObjectId{}, a.name);
  EXPECT_EQ(seeded(a), seeded(&a));
  EXPECT_NE(seeded(a), seeded(b));
  EXPECT_NE(seeded(a), seeded(c));
  struct DevIno {
    std::uint64_t dev, ino;
  };
  EXPECT_EQ(seeded(std::pair<std::uint64_t, std::uint64_t>{5, 9}), seeded(DevIno{5, 9}));
  EXPECT_NE(seeded(DevIno{5, 9}), seeded(DevIno{9, 5}));
}

}  // namespace
}  // namespace tovik::keyed_hash
