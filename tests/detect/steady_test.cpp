/*
 * Pins down the digest of a scan result and the lookups of known rows by device and inode. The
 * digest tests feed hand-built records, each with its slot, into a stream and close it with the
 * root and the side lists; they show which changes must alter the digest and which must not. They
 * also show that a file vouched for by its row can be digested without its content. The lookup
 * tests build the same rows into a plain map and into a more compact table or index, and require
 * the same answers from both.
 */
#include <algorithm>

#include "engine/detect/steady.h"
#include "scan_testutil.h"

namespace tovik::scantest {
namespace {

// All but the inode, size and birth time is fixed, so equal arguments give equal fingerprints, and
// a difference in a test comes from what it passed.
Fingerprint fp(std::uint64_t ino, std::uint64_t size, std::optional<Timestamp> btime = std::nullopt) {
  return Fingerprint{7, ino, size, {1700000000, 5}, {1700000001, 6}, btime};
}

Metadata md(std::uint32_t mode) {
  Metadata m;
  m.mode = mode;
  m.owner = Owner{501, 20, std::string("me"), std::string("staff")};
  m.mtime = {1700000000, 5};
  return m;
}

Hash hash_of(const char* text) { return Hash::of(std::string_view(text)); }

// The size is taken up to the first NUL, and the same size goes into the fingerprint and the
// content, so the two agree.
scan::Scanned file(const char* path, std::uint64_t ino, const char* bytes) {
  const std::uint64_t size = std::string_view(bytes).size();
  return scan::Scanned{fp(ino, size), md(0644), Content::file(size, hash_of(bytes)), {split(path)}, 0, 0, 0, 0};
}

scan::Scanned folder(const char* path, std::uint64_t ino) {
  return scan::Scanned{fp(ino, 0), md(0755), Content::dir(), {split(path)}, 0, 0, 0, 0};
}

// The hand-built tree: a, d/b, d/l (a link), d, in walk order.
struct Tree {
  scan::ScanResult result;
  // Kept apart from the result so that a test can feed them in any order; a record's index here is
  // its slot.
  std::vector<scan::Scanned> records;
};

// Fills several side lists too, so the fixed digest covers more than the nodes. The stopped flag
// and the leftovers are untouched, which lets a later test set them and see the digest change.
Tree small_tree() {
  Tree t;
  t.result.root = scan::Scanned{fp(2, 0, Timestamp{1600000000, 0}), md(0755), Content::dir(), {}, 0, 0, 0, 0};
  t.records.push_back(file("a", 10, "alpha"));
  t.records.push_back(file("d/b", 11, "beta"));
  scan::Scanned l{fp(12, 1), md(0777), Content::symlink("b"), {split("d/l")}, 1, 0, 0, 0};
  t.records.push_back(l);
  scan::Scanned d = folder("d", 13);
  d.holds_excluded = 1;
  t.records.push_back(d);
  t.result.skips.push_back(Skip{"d/p", SkipKind::Fifo, std::nullopt});
  t.result.manifests.emplace_back(hash_of("m"), Manifest{});
  t.result.excluded.push_back(split("d/x.tmp"));
  t.result.excluded_inodes.push_back(scan::ExcludedInode{7, 14, std::nullopt, false});
  return t;
}

// The order holds slots, each below the number of records. A record always goes in under its own
// slot; only the time of adding varies. No known rows are passed, so files are encoded in full.
Hash digest_of(const Tree& t, const std::vector<std::size_t>& order) {
  steady::Stream s;
  for (std::size_t slot : order) s.node(static_cast<std::uint32_t>(slot), t.records[slot], nullptr);
  return s.finish(t.result, nullptr);
}

// Fixed results catch a change of the byte layout that tests comparing two fresh digests would
// miss, since both sides would change alike.
TEST(SteadyDigest, GoldenVectors) {
  const Tree t = small_tree();
  EXPECT_EQ(digest_of(t, {0, 1, 2, 3}).to_string(), "9c935a8d500d0b1cc4c8021a7ef1508ee8c9583c4d8b12cb797d8ef54532e569");

  // An empty root: count 0, zero lanes, the root's record, every list empty.
  // (Checked against the bytes laid out by hand and hashed by b3sum.)
  scan::ScanResult empty;
  empty.root = scan::Scanned{fp(2, 0), md(0700), Content::dir(), {}, 0, 0, 0, 0};
  EXPECT_EQ(steady::Stream{}.finish(empty, nullptr).to_string(), "1175765379af82cc27c444b62bbf482862b3d184c3eb386ef29db65dae0ce2b1");
}

TEST(SteadyDigest, TheOrderOfAddingDoesNotMatterButSlotsDo) {
  const Tree t = small_tree();
  const Hash walked = digest_of(t, {0, 1, 2, 3});
  EXPECT_EQ(digest_of(t, {3, 2, 1, 0}), walked);
  EXPECT_EQ(digest_of(t, {2, 0, 3, 1}), walked);

  steady::Stream forward, backward;
  for (std::uint32_t i = 0; i < 4; ++i) forward.node(i, t.records[i], nullptr);
  // Counts 3, 2, 1, 0. The test comes before the decrement because an unsigned counter is never
  // below zero.
  for (std::uint32_t i = 4; i-- > 0;) backward.node(i, t.records[i], nullptr);
  // The running state itself is equal, before finish adds anything.
  EXPECT_EQ(forward.lanes(), backward.lanes());
  EXPECT_EQ(forward.count(), 4u);

  // Two files trading names: each record's paths change with its slot.
  Tree swapped = t;
  // Slot 0 keeps its inode and content and takes the path d/b, so the set of paths in the tree is
  // unchanged and only the pairing differs.
  std::swap(swapped.records[0].paths, swapped.records[1].paths);
  EXPECT_NE(digest_of(swapped, {0, 1, 2, 3}), walked);
  // The same records under other slots.
  Tree traded = t;
  // The set of records is unchanged here; only slots 0 and 1 hold each other's.
  std::swap(traded.records[0], traded.records[1]);
  EXPECT_NE(digest_of(traded, {0, 1, 2, 3}), walked);
  // A rename.
  Tree renamed = t;
  renamed.records[0].paths[0] = split("A");
  EXPECT_NE(digest_of(renamed, {0, 1, 2, 3}), walked);
  // Every side list counts.
  Tree stopped = t;
  stopped.result.stopped = true;
  EXPECT_NE(digest_of(stopped, {0, 1, 2, 3}), walked);
  Tree left = t;
  left.result.leftovers_left.push_back(scan::LeftoverLeft{{}, "x"});
  EXPECT_NE(digest_of(left, {0, 1, 2, 3}), walked);
}

TEST(SteadyDigest, AFileItsRowVouchesForIsNamedByItsHashAlone) {
  const scan::Scanned a = file("dir/a", 10, "alpha");
  std::string plain;
  steady::encode_node(plain, a, nullptr);

  scan::MapKnownRows rows;
  // The second argument marks the row as racy; it is false here, so the row can vouch for the
  // file.
  rows.insert(row_of(a.fp, false, false, a.content, std::nullopt));
  std::string vouched;
  steady::encode_node(vouched, a, &rows);
  // Paths (count, names with lengths), 8 fingerprint numbers, 4 flags, 1.
  const std::size_t head = 8 + 8 + (8 + 3) + (8 + 1) + 8 * 8 + 4 * 8;
  EXPECT_EQ(vouched.size(), head + 8);
  EXPECT_EQ(vouched.substr(0, head), plain.substr(0, head));
  // The length is given because the literal holds zero bytes, which would otherwise end the
  // string. The low byte of a number comes first.
  EXPECT_EQ(vouched.substr(head), std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(plain.substr(head, 8), std::string(8, '\0'));
  EXPECT_GT(plain.size(), head + 8 + 16);

  // Another hash of the same size: the marker 0 and the JSON.
  scan::MapKnownRows other;
  // The size is 5, as for "alpha", so the hash alone makes the row disagree.
  other.insert(row_of(a.fp, false, false, Content::file(5, Hash{}), std::nullopt));
  std::string differs;
  steady::encode_node(differs, a, &other);
  EXPECT_EQ(differs, plain);
  // A racy row vouches for nothing.
  scan::MapKnownRows racy;
  racy.insert(row_of(a.fp, true, false, a.content, std::nullopt));
  std::string r;
  steady::encode_node(r, a, &racy);
  EXPECT_EQ(r, plain);
}

TEST(SteadyDigest, AVouchedFileDigestsAsItsFullRecord) {
  struct Case {
    const char* path;
    Fingerprint fp;
    std::uint32_t slot;
  } cases[] = {{"a", fp(10, 5), 0},
               {"deep/er/name", fp(11, 0), 7},
               {"b", fp(12, 1u << 20, Timestamp{1600000000, 9}), 0xffffffffu},
               {"n\xff", fp(13, 3), 42}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // As the walk builds it from the row: the row's content and metadata.
    const Content content = Content::file(c.fp.size, hash_of(c.path));
    const scan::Scanned record{c.fp, md(0644), content, {split(c.path)}, 0, 0, 0, 0};
    scan::MapKnownRows rows;
    rows.insert(row_of(c.fp, false, false, content, md(0644)));
    // The short way gets just the slot, path and fingerprint, yet must equal the digest of the
    // full record with its matching row.
    EXPECT_EQ(steady::vouched_file_digest(c.slot, split(c.path), c.fp), steady::node_digest(c.slot, record, &rows));
  }
}

// Both answer alike at every inode of devices 0 to 2 up to 1100.
void expect_same_known(const scan::KnownRows& a, const scan::KnownRows& b) {
  // Device 2 and the inodes from 1000 up have no rows in these tests, so misses are compared as
  // well as hits. A failed ASSERT leaves this helper, not the test that called it.
  for (std::uint64_t dev : {0u, 1u, 2u}) {
    for (std::uint64_t ino = 0; ino < 1100; ++ino) {
      const auto x = a.known(dev, ino);
      const auto y = b.known(dev, ino);
      ASSERT_EQ(x.has_value(), y.has_value()) << dev << " " << ino;
      if (!x) continue;
      ASSERT_EQ(*x->fp, *y->fp);
      ASSERT_EQ(x->content, y->content);
      ASSERT_EQ(x->racy, y->racy);
    }
  }
}

TEST(KnownRows, TheFlatTableAnswersAsTheMap) {
  scan::GlanceKnownRows::Glances glances;
  scan::MapKnownRows map;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    // Inodes on two devices, one of them shared by two rows: the later
    // row is the one known.
    Fingerprint f = fp(i, i);
    f.dev = i % 2;
    const Row row = row_of(f, i % 7 == 0, false, Content::file(i, hash_of("x")), std::nullopt);
    glances.emplace_back(ObjectId::random(), state::Glance(Row(row)));
  }
  // A second row at device 1, inode 5, where the loop put a file. It is a folder, so the content
  // tells which of the two rows is known.
  Fingerprint twin = fp(5, 0);
  twin.dev = 1;
  glances.emplace_back(ObjectId::random(), state::Glance(row_of(twin, false, false, Content::dir(), std::nullopt)));
  // Inserted in the same order as the table got them, so the later row wins in both.
  for (const auto& [id, g] : glances) map.insert(g.known());
  const scan::GlanceKnownRows flat(glances);

  EXPECT_EQ(flat.count(), map.count());
  // Inodes are counted, not rows: 1001 rows at 1000 inodes.
  EXPECT_EQ(flat.count(), 1000u);
  expect_same_known(flat, map);
  EXPECT_TRUE(flat.known(1, 5)->content.is_dir());
  EXPECT_EQ(scan::GlanceKnownRows(scan::GlanceKnownRows::Glances{}).count(), 0u);
  EXPECT_FALSE(scan::GlanceKnownRows(scan::GlanceKnownRows::Glances{}).known(0, 0));
}

TEST(KnownRows, TheRowIndexAnswersAsTheMapInIdOrder) {
  Rows rows;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    Fingerprint f = fp(i, i);
    f.dev = i % 2;
    rows.emplace(ObjectId::random(), row_of(f, i % 7 == 0, false, Content::file(i, hash_of("x")), std::nullopt));
  }
  // Three rows at one inode: the one with the greatest id is known.
  Fingerprint twin = fp(5, 0);
  twin.dev = 1;
  // Random ids decide which of the three rows at this inode sorts last, so the checks below go by
  // the greatest id and not by a fixed content.
  for (int n = 0; n < 2; ++n) rows.emplace(ObjectId::random(), row_of(twin, false, false, Content::dir(), std::nullopt));
  scan::MapKnownRows map;
  for (const auto& [id, row] : rows) map.insert(row.known());
  const state::InodeIndex index(rows);
  const scan::IndexKnownRows indexed(index);

  EXPECT_EQ(indexed.count(), map.count());
  EXPECT_EQ(indexed.count(), 1000u);
  expect_same_known(indexed, map);
  const state::InodeIndex::At at = index.at(1, 5);
  ASSERT_EQ(at.ids.size(), 3u);
  // Compares addresses: the answer points into the rows themselves, which must therefore outlive
  // the index.
  EXPECT_EQ(indexed.known(1, 5)->fp, &rows.at(at.ids.back()).fp);
  EXPECT_TRUE(std::is_sorted(at.ids.begin(), at.ids.end()));
  // The ids and rows at an inode are parallel lists, so position i of each is the same object.
  for (std::size_t i = 0; i < at.ids.size(); ++i) EXPECT_EQ(at.rows[i], &rows.at(at.ids[i]));
  EXPECT_TRUE(index.at(2, 5).empty());
  EXPECT_EQ(state::InodeIndex(Rows{}).inodes(), 0u);
}

TEST(SteadyDigest, FingerprintLayout) {
  std::string without, with;
  steady::encode_fingerprint(without, fp(1, 2));
  steady::encode_fingerprint(with, fp(1, 2, Timestamp{-1, 3}));
  EXPECT_EQ(without.size(), 8u * 8);
  // A birth time adds two numbers, its seconds and nanoseconds. The eighth number, at byte 56,
  // says whether they follow: 1 here, 0 without one.
  EXPECT_EQ(with.size(), 10u * 8);
  EXPECT_EQ(with.substr(7 * 8, 8), std::string("\x01\0\0\0\0\0\0\0", 8));
  // Seconds are signed: -1 is stored as eight 0xff bytes.
  EXPECT_EQ(with.substr(8 * 8, 8), std::string(8, '\xff'));
  EXPECT_EQ(without.substr(7 * 8), std::string(8, '\0'));
}

}  // namespace
}  // namespace tovik::scantest
