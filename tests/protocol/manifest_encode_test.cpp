/*
 * Pins the exact JSON text that Manifest::encode writes, because the manifest's hash is taken over
 * that text and one changed byte would change it. The tests compare whole strings, so key order
 * and the absence of spaces count as much as the values.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "protocol/manifest.h"

namespace tovik {
namespace {

Hash hash_filled(std::uint8_t b) {
  Hash h;
  h.bytes().fill(b);
  return h;
}

TEST(ManifestEncode, EmptyFile) {
  const Manifest m;
  const std::string text = m.encode();
  EXPECT_EQ(text, R"({"v":1,"size":0,"segments":[]})");
  EXPECT_EQ(text.size(), 30u);
  // Compared with a fixed literal as well as with Hash::of below: if the hash function itself
  // changed, both sides of the second check would move together.
  EXPECT_EQ(m.hash().to_string(),
            "6091b0a8ee85398170e1c56f6b8c1b3016ae31c9b5ad23c82aa35dcb728cddaf");
  EXPECT_EQ(m.hash(), Hash::of(std::string_view(text)));
}

TEST(ManifestEncode, SegmentsChunksAndLimits) {
  Manifest m;
  // A 64-bit size or offset must come out in full digits at its top value, which a detour through
  // double would round.
  m.size = std::numeric_limits<std::uint64_t>::max();
  m.segments.push_back({0, {{hash_filled(0xab), 10}, {hash_filled(0x01), 0}}});
  m.segments.push_back({18446744073709551615u, {{hash_filled(0xff), 4294967295u}}});
  m.segments.push_back({20, {}});  // written as given: encode checks nothing
  EXPECT_EQ(m.encode(),
            R"({"v":1,"size":18446744073709551615,"segments":[)"
            R"({"offset":0,"chunks":[{"hash":"abababababababababababababababababababababababababababababababab","len":10},{"hash":"0101010101010101010101010101010101010101010101010101010101010101","len":0}]},)"
                R"({"offset":18446744073709551615,"chunks":[{"hash":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","len":4294967295}]},)"
                R"({"offset":20,"chunks":[]}]})");

  Manifest v2;
  v2.v = 2;
  v2.size = 5;
  EXPECT_EQ(v2.encode(), R"({"v":2,"size":5,"segments":[]})");
  EXPECT_NE(v2.hash(), Manifest().hash());
}

}  // namespace
}  // namespace tovik
