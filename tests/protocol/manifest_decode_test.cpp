/*
 * Checks the manifest decoder against JSON text put together by small string builders, so a case
 * can hold layouts that contradict themselves. Good text is decoded, encoded again and compared
 * byte for byte. Bad text goes through a helper that returns the error as a string, which the
 * tables compare whole or in part. The builders must keep the encoder's key order and spacing, or
 * the round trips fail.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/manifest.h"

namespace tovik {
namespace {

// 64 hex digits in lower case, the form encode() writes back; the text comparisons need that.
const std::string kHashA(64, 'a');

std::string chunk(std::uint64_t len, const std::string& hash = kHashA) {
  return R"({"hash":")" + hash + R"(","len":)" + std::to_string(len) + "}";
}

std::string segment(std::uint64_t offset, const std::vector<std::string>& chunks) {
  std::string out = R"({"offset":)" + std::to_string(offset) + R"(,"chunks":[)";
  for (std::size_t i = 0; i < chunks.size(); ++i) out += (i ? "," : "") + chunks[i];
  return out + "]}";
}

// Does no checking: size, offsets and lengths may disagree, which the error cases rely on.
std::string manifest(std::uint64_t v, std::uint64_t size, const std::vector<std::string>& segs) {
  std::string out = R"({"v":)" + std::to_string(v) + R"(,"size":)" + std::to_string(size) +
                    R"(,"segments":[)";
  for (std::size_t i = 0; i < segs.size(); ++i) out += (i ? "," : "") + segs[i];
  return out + "]}";
}

// Returns a marker word when the text decodes, so a case that should fail shows up as a mismatch
// and no error is read from a good result. The kind check is an EXPECT, so the message is still
// returned when it fails.
std::string error_of(std::string_view text) {
  auto m = Manifest::decode(text);
  if (m.ok()) return "decoded";
  EXPECT_EQ(m.error().kind(), ErrorKind::Decode);
  return m.error().to_string();
}

TEST(ManifestDecode, EmptyFileRoundTrips) {
  auto m = Manifest::decode(std::string_view(R"({"v":1,"size":0,"segments":[]})"));
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(*m, Manifest());
  EXPECT_EQ(m->encode(), R"({"v":1,"size":0,"segments":[]})");
  // The sequence form reads the same.
  auto seq = Manifest::decode(std::string_view("[1,0,[]]"));
  ASSERT_TRUE(seq.ok()) << seq.error().to_string();
  EXPECT_EQ(*seq, Manifest());
}

TEST(ManifestDecode, GoodLayouts) {
  // Bytes that no segment covers are holes, so size may exceed the last segment's end. In the last
  // entry the segment ends at UINT64_MAX - 4294967295 + 4294967295 = UINT64_MAX, equal to size:
  // the largest end that does not overflow.
  const std::vector<std::string> good = {
      // Segments that touch.
      manifest(1, 20, {segment(0, {chunk(10)}), segment(10, {chunk(10)})}),
      manifest(1, 5, {segment(0, {chunk(5)})}),
      // The file ends in a hole, or has holes on both sides of a run.
      manifest(1, 5, {segment(0, {chunk(3)})}),
      manifest(1, 10, {segment(4, {chunk(2)})}),
      // An empty chunk inside a run.
      manifest(1, 7, {segment(0, {chunk(3), chunk(0), chunk(4)})}),
      // The largest values.
      manifest(1, UINT64_MAX, {segment(UINT64_MAX - 4294967295u, {chunk(4294967295u)})}),
  };
  for (const std::string& text : good) {
    auto m = Manifest::decode(std::string_view(text));
    ASSERT_TRUE(m.ok()) << text << ": " << m.error().to_string();
    EXPECT_EQ(m->encode(), text);
    EXPECT_EQ(m->hash(), Hash::of(std::string_view(text)));
  }
  // Index 3 is the entry with size 10 and 2 bytes at offset 4, so holes cover bytes 0 to 3 and 6
  // to 9. An entry added before it would shift the index.
  auto m = Manifest::decode(std::string_view(good[3]));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->size, 10u);
  ASSERT_EQ(m->segments.size(), 1u);
  EXPECT_EQ(m->segments[0].offset, 4u);
  ASSERT_EQ(m->segments[0].chunks.size(), 1u);
  EXPECT_EQ(m->segments[0].chunks[0].len, 2u);
  EXPECT_EQ(m->segments[0].chunks[0].hash.to_string(), kHashA);
}

TEST(ManifestDecode, VersionAndLayoutErrorsInOrder) {
  const std::string overlap = "manifest layout is inconsistent: segments overlap or are out of order";
  const std::string empty = "manifest layout is inconsistent: empty segment";
  const std::string overflow = "manifest layout is inconsistent: segment overflows";
  const std::string past = "manifest layout is inconsistent: segments extend past the file's size";
  // A segment's end is its offset plus its chunk lengths. 0 + 11 passes the next offset, 10, so
  // those two overlap. In the second overflow case UINT64_MAX - 3 + 2 still fits, and the second
  // chunk takes the sum over the limit. One byte at offset 5 ends at 6, past size 5.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {manifest(2, 0, {}), "unsupported manifest version 2"},
      {manifest(0, 0, {}), "unsupported manifest version 0"},
      // The version is checked before the layout.
      {manifest(2, 0, {segment(5, {}), segment(0, {chunk(9)})}), "unsupported manifest version 2"},
      {manifest(1, 30, {segment(0, {chunk(11)}), segment(10, {chunk(1)})}), overlap},
      {manifest(1, 30, {segment(10, {chunk(1)}), segment(0, {chunk(1)})}), overlap},
      // An empty run is reported even when it also lies past the end.
      {manifest(1, 0, {segment(100, {})}), empty},
      {manifest(1, 100, {segment(UINT64_MAX, {chunk(1)})}), overflow},
      {manifest(1, UINT64_MAX, {segment(UINT64_MAX - 3, {chunk(2), chunk(2)})}), overflow},
      {manifest(1, 5, {segment(0, {chunk(6)})}), past},
      {manifest(1, 5, {segment(0, {chunk(1)}), segment(5, {chunk(1)})}), past},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(ManifestDecode, JsonShape) {
  const std::string prefix = "manifest is not valid: ";
  // Keys in any order, unknown keys skipped, white space around the value.
  auto m = Manifest::decode(std::string_view(
      R"( {"segments":[{"chunks":[{"len":3,"x":[{"y":null}],"hash":")" + kHashA +
      R"("}],"offset":1}],"extra":true,"size":4,"v":1} )"));
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(m->encode(), manifest(1, 4, {segment(1, {chunk(3)})}));

  // Sequence forms at every level.
  auto seq = Manifest::decode(std::string_view("[1,4,[[1,[[\"" + kHashA + "\",3]]]]]"));
  ASSERT_TRUE(seq.ok()) << seq.error().to_string();
  EXPECT_EQ(*seq, *m);

  // Some numbers sit one past a limit: 4294967296 is 2^32, too large for v and len, and
  // 18446744073709551616 is 2^64, too large for size.
  const struct {
    std::string text;
    std::string contains;
  } bad[] = {
      {R"({"v":1,"segments":[]})", "missing field `size`"},
      {R"({})", "missing field `v`"},
      {R"({"v":1,"size":0,"segments":[{"chunks":[]}]})", "missing field `offset`"},
      {R"({"v":1,"size":0,"segments":[{"offset":0,"chunks":[{"len":1}]}]})", "missing field `hash`"},
      {R"({"v":1,"v":1,"size":0,"segments":[]})", "duplicate field `v`"},
      {R"({"v":1,"size":0,"segments":[]}x)", "trailing characters"},
      {R"("manifest")", "struct Manifest"},
      {R"({"v":1,"size":0,"segments":[7]})", "struct Segment"},
      {R"({"v":1,"size":0,"segments":[{"offset":0,"chunks":[true]}]})", "struct ChunkRef"},
      {"[1,0]", "struct Manifest with 3 elements"},
      {R"({"v":4294967296,"size":0,"segments":[]})", "4294967296"},
      {R"({"v":1,"size":18446744073709551616,"segments":[]})", ""},
      {R"({"v":1,"size":-1,"segments":[]})", ""},
      {R"({"v":1,"size":1.5,"segments":[]})", ""},
      {R"({"v":1,"size":0,"segments":[{"offset":0,"chunks":[{"hash":"abc","len":1}]}]})", ""},
      {R"({"v":1,"size":0,"segments":[{"offset":0,"chunks":[{"hash":")" + kHashA +
           R"(","len":4294967296}]}]})",
       ""},
      {"", ""},
  };
  for (const auto& c : bad) {
    const std::string e = error_of(c.text);
    // rfind with position 0 can match only at the start, so this is a prefix test. Version and
    // layout errors begin with other words, so a match shows that the case failed on its JSON
    // shape.
    EXPECT_EQ(e.rfind(prefix, 0), 0u) << c.text << " -> " << e;
    EXPECT_NE(e.find(c.contains), std::string::npos) << c.text << " -> " << e;
  }
}

TEST(ManifestDecode, TrailingSpaceOnlyAndUpperCaseHash) {
  const std::string text = manifest(1, 1, {segment(0, {chunk(1)})});
  EXPECT_TRUE(Manifest::decode(std::string_view(text + " ")).ok());
  EXPECT_EQ(error_of(text + ";").rfind("manifest is not valid: ", 0), 0u);

  std::string upper = kHashA;
  for (char& ch : upper) ch = 'A';
  const std::string received = manifest(1, 1, {segment(0, {chunk(1, upper)})});
  auto m = Manifest::decode(std::string_view(received));
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  // Re-encoding writes lower case: another text with another hash.
  EXPECT_EQ(m->encode(), text);
  // hash() follows the encoder's text, not the bytes received, so texts that differ only in the
  // case of a hash give the same manifest hash.
  EXPECT_NE(m->hash(), Hash::of(std::string_view(received)));
}

}  // namespace
}  // namespace tovik
