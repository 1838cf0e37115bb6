// The binary forms of base nodes, rows and manifests.

#include "engine/state/blobs.h"
#include "protocol/manifest.h"
#include "state_testutil.h"

namespace tovik::state_test {
namespace {

namespace rec = engine::record;
using rec::Blob;

// Takes int so that byte values can be listed as plain literals; the cast keeps the low 8 bits of
// each.
Blob bytes(std::initializer_list<int> b) {
  Blob out;
  for (int x : b) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

// `a` is a copy, so a blob such as `good` can be extended for one case and used unchanged in the
// next.
Blob cat(Blob a, const Blob& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Fills optional parts on purpose and leaves the last owner field empty, so that present and
// absent values both pass through the encoder.
Metadata rich_meta() {
  Metadata m = meta(0755, -3);
  m.btime = Timestamp{5, 6};
  m.owner = Owner{501, 20, std::string("me"), std::nullopt};
  // The length is given because the value starts with a NUL byte, where a plain literal would end
  // as an empty string.
  m.records[RecordKey{"macos.xattr", "com.x"}] = std::string("\x00\x01", 2);
  m.time_precision_ns = 1000;
  return m;
}

// Both calls need the same `base`, since a row leaves out what equals it. A failed ASSERT returns
// from this helper only, not from the calling test.
void expect_round_trip(const Row& row, const Node* base) {
  const Blob blob = rec::encode_row(row, base);
  auto back = rec::decode_row(blob, base);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_TRUE(*back == row);
  // Encoding what was decoded gives the same bytes.
  EXPECT_EQ(rec::encode_row(*back, base), blob);
}

TEST(RowBlob, UnchangedFileIsFlagsDevAndIno) {
  const Node node = file_node(1);
  const Row row = row_of(node, 77);
  // 1, the flag word 0xE0C as 8C 1C, then dev 16777220 and ino 77.
  const Blob want = bytes({0x01, 0x8C, 0x1C, 0x84, 0x80, 0x80, 0x08, 0x4D});
  EXPECT_EQ(rec::encode_row(row, &node), want);
  expect_round_trip(row, &node);

  // Without a base node the content and the metadata are written.
  const Blob bare = rec::encode_row(row, nullptr);
  // Guards the two reads below, which would otherwise run past the end of a shorter blob.
  ASSERT_GE(bare.size(), 3u);
  EXPECT_EQ(bare[1], 0x80);  // 0xE00: no 0x4, no 0x8
  EXPECT_EQ(bare[2], 0x1C);
  expect_round_trip(row, nullptr);
}

// Each change is encoded alone against three bases: the node the row came from, the same node as a
// folder, and none. What can be left out differs among them, so one row takes several forms.
TEST(RowBlob, EveryFlagRoundTrips) {
  const Node node = file_node(1);
  Node dir_node = node;
  dir_node.body.content = Content::dir();

  std::vector<std::pair<std::string, Row>> rows;
  const Row plain = row_of(node);
  // Every case starts from a fresh copy of `plain`, so the changes do not add up.
  auto add = [&](std::string what, auto change) {
    Row r = plain;
    change(r);
    rows.emplace_back(std::move(what), std::move(r));
  };
  add("racy and incomplete", [](Row& r) { r.racy = r.incomplete = true; });
  add("other content", [](Row& r) { r.content = Content::symlink(std::string("t\xff", 2)); });
  add("other metadata", [](Row& r) { r.scan = rich_meta(); });
  add("applied equal to scan", [](Row& r) { r.applied = r.scan; });
  // The scan is replaced too, so that applied cannot be written as a copy of it.
  add("applied equal to the base", [](Row& r) {
    r.scan = rich_meta();
    r.applied = meta();
  });
  add("applied of its own", [](Row& r) { r.applied = meta(0600, 9); });
  add("size of its own", [](Row& r) { r.fp.size = 99; });
  // Seconds before the epoch and a nanosecond field at the 32-bit limit, far above 999999999, must
  // come back unchanged.
  add("times of their own", [](Row& r) {
    r.fp.mtime = Timestamp{-7, 999999999};
    r.fp.ctime = Timestamp{8, 4294967295u};
  });
  add("birth time of the scan", [](Row& r) {
    r.scan = rich_meta();
    r.fp.btime = r.scan.btime;
  });
  add("birth time of its own", [](Row& r) { r.fp.btime = Timestamp{1, 2}; });
  add("held as the base's links", [](Row& r) { r.held = file_node(1).links; });
  // A set that is present but empty must not come back as no set at all.
  add("held empty", [](Row& r) { r.held.emplace(); });
  add("held elsewhere", [](Row& r) { r.held = std::set<Link>{Link(oid(3), name("x"))}; });
  add("synced in full", [](Row& r) {
    Synced s;
    s.body.content = Content::file(7, Hash::of(std::string_view("x")));
    s.body.metadata = rich_meta();
    s.links = {Link(oid(4), name("a")), Link(kRootId, name("b"))};
    s.applied = meta(0700);
    // One byte is set so that this commit differs from a default one.
    s.commit = OpId();
    s.commit->bytes()[3] = 9;
    s.unapplied = true;
    s.folder_time = Timestamp{-1, 1};
    r.synced = s;
  });
  add("synced bare", [](Row& r) { r.synced = Synced{}; });
  for (const auto& [what, row] : rows) {
    SCOPED_TRACE(what);
    expect_round_trip(row, &node);
    expect_round_trip(row, &dir_node);
    expect_round_trip(row, nullptr);
  }
}

TEST(RowBlob, FlagsAreTheOnesOfTheTable) {
  const Node node = file_node(1);
  Row row = row_of(node);
  row.applied = row.scan;
  Blob b = rec::encode_row(row, &node);
  // Applied equals both the scan and the node's metadata here, and the encoder prefers 0x10, the
  // copy of the scan, to 0x20, the copy of the node's.
  EXPECT_EQ(b[1], 0x9C);  // 0xE1C: applied as a copy of the scan, nothing written
  EXPECT_EQ(b.size(), 8u);
  // Cleared first, so that held is the only change to the plain row: 0xE0C + 0x80 = 0xE8C, written
  // as 8C 1D.
  row.applied.reset();
  row.held = node.links;
  b = rec::encode_row(row, &node);
  EXPECT_EQ(b[1], 0x8C);
  EXPECT_EQ(b[2], 0x1D);  // 0xE8C
  EXPECT_EQ(b.size(), 8u);
}

TEST(RowBlob, RefusesWhatDoesNotParse) {
  const Node node = file_node(1);
  const Blob good = rec::encode_row(row_of(node), &node);
  // The dev and ino of the first test, shared as the tail of the hand-made blobs.
  const Blob dev_ino = bytes({0x84, 0x80, 0x80, 0x08, 0x4D});
  struct Case {
    const char* what;
    Blob blob;
    bool with_node;
  };
  // Flag words are written low 7 bits first: 8C 1F is 0x0C + (0x1F << 7) = 0xF8C, the usual 0xE0C
  // with both bits of 0x180 set, and 80 80 01 is 1 << 14 = 16384. 0x180 and 0x3000 are pairs of
  // bits that may not both be set.
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"version 2", bytes({0x02, 0x00, 0x00, 0x00, 0x00}), true},
      {"content of the base without a node", good, false},
      {"scan of the base without a node", cat(bytes({0x01, 0x08, 0x00}), dev_ino), false},
      {"applied of the base without a node", cat(bytes({0x01, 0x20}), dev_ino), false},
      {"held of the base without a node", cat(bytes({0x01, 0x8C, 0x1D}), dev_ino), false},
      {"flag word 16384", cat(bytes({0x01, 0x80, 0x80, 0x01}), dev_ino), true},
      {"one byte too many", cat(good, bytes({0x00})), true},
      {"cut short", Blob(good.begin(), good.end() - 1), true},
      {"held 0x180", cat(bytes({0x01, 0x8C, 0x1F}), cat(dev_ino, bytes({0x00}))), true},
      {"btime 0x3000", cat(bytes({0x01, 0x8C, 0x7C}), cat(dev_ino, bytes({0x00, 0x00}))), true},
      {"btime of a scan without one", cat(bytes({0x01, 0x8C, 0x3C}), dev_ino), true},
      {"size of a content that is no file", cat(bytes({0x01, 0x88, 0x1C, 0x01}), dev_ino), true},
      {"synced flags of 8", cat(bytes({0x01, 0xCC, 0x1C}), cat(dev_ino, bytes({1, 0, 1, 0, 0, 0, 8}))), true},
      {"synced commit cut short", cat(bytes({0x01, 0xCC, 0x1C}), cat(dev_ino, bytes({1, 0, 1, 0, 0, 0, 1, 5}))), true},
  };
  // Every kind of damage gives the same text, so `what` is the only sign of which case failed.
  for (const Case& c : cases) {
    auto r = rec::decode_row(c.blob, c.with_node ? &node : nullptr);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().to_string(), "a row in the state does not parse") << c.what;
  }
}

TEST(NodeBlob, RoundTripsAndRefuses) {
  Node node = file_node(3);
  node.body.metadata = rich_meta();
  // A second link, with a name that is not valid UTF-8.
  node.links.insert(Link(oid(9), name("b\xff")));
  const Blob blob = rec::encode_node(node);
  EXPECT_EQ(blob[0], 1);
  auto back = rec::decode_node(blob);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(*back == node);

  // Sixteen ones start with the right version byte and still fail, so the rest is checked as well.
  // The last two are the good node with one byte too many and one too few.
  for (const Blob& bad : {Blob{}, Blob(16, 1), cat(bytes({2}), Blob(blob.begin() + 1, blob.end())),
                          cat(blob, bytes({0})), Blob(blob.begin(), blob.end() - 1)}) {
    auto r = rec::decode_node(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "a base node in the state does not parse");
  }
}

TEST(ManifestBlob, CompactWhenCanonicalRawOtherwise) {
  Manifest m;
  m.size = 100;
  // The segments leave a gap: 60 bytes from 0, then 20 from 80 up to the size of 100, so offsets
  // 60 to 79 belong to no chunk.
  m.segments.push_back(Segment{0, {ChunkRef{Hash::of(std::string_view("a")), 60}}});
  m.segments.push_back(Segment{80, {ChunkRef{Hash::of(std::string_view("b")), 20}}});
  const std::string canonical = m.encode();
  const Hash h = m.hash();
  const Blob compact = rec::encode_manifest(canonical);
  EXPECT_EQ(compact[0], 1);
  EXPECT_LT(compact.size(), canonical.size());
  // The text has to be rebuilt byte for byte, or it would no longer match its hash.
  EXPECT_EQ(rec::decode_manifest(compact, h).take(), canonical);

  // One text has an extra space, one another key order, and one is no JSON. Rebuilding them from
  // parsed fields would change the bytes and so the hash; they are kept as they stand behind a 0.
  for (const std::string& text : {std::string("{ \"v\":1,\"size\":0,\"segments\":[]}"),
                                  std::string(R"({"size":0,"v":1,"segments":[]})"), std::string("not json")}) {
    const Blob raw = rec::encode_manifest(text);
    EXPECT_EQ(raw[0], 0);
    EXPECT_EQ(rec::decode_manifest(raw, Hash::of(std::string_view(text))).take(), text);
  }

  const std::string hex = h.to_string();
  // A blob that parses but belongs to another hash gets its own message, apart from the parse
  // error below.
  auto wrong = rec::decode_manifest(compact, Hash::of(std::string_view("other")));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().to_string(), "manifest " + Hash::of(std::string_view("other")).to_string() +
                                           " in the state is not the manifest of that hash");
  // These must fail in the parse, before the hash is compared, or the message would be that of a
  // wrong hash.
  for (const Blob& bad : {Blob{}, bytes({2}), bytes({1, 0, 5, 0, 0}), cat(compact, bytes({0})),
                          Blob(compact.begin(), compact.end() - 1), bytes({1, 0, 1, 0, 1})}) {
    auto r = rec::decode_manifest(bad, h);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "manifest " + hex + " in the state does not parse");
  }
}

}  // namespace
}  // namespace tovik::state_test
