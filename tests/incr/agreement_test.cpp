// What ledger entry an object gets after a round, new objects' ids, file
// records completed from their rows, and quiet records rebuilt in full.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "engine/incr/agreement.h"
#include "engine/incr/digest.h"
#include "incr/incr_testutil.h"

namespace tovik::incr {
namespace {

using test::entry;
using test::id;
using test::link;
using test::path;
using test::View;

using test::kRoot;

// Leaves every field but the mode at its default, so two values differ exactly when their modes
// do.
Metadata meta(std::uint32_t mode) {
  Metadata m;
  m.mode = mode;
  return m;
}

// A file f (id 2) in folder d (id 1), agreed, scanned and applied.
struct Round {
  // These five members are what an Agreement is built from. A case changes one or more of them and
  // leaves the others agreed, so the verdict can be put down to that change.
  Tree::Nodes nodes;
  std::set<ObjectId> out_of_view;
  std::map<ObjectId, Row> rows;
  LocalSide local;
  std::unordered_map<ObjectId, std::optional<Hash>, Fx> digests;

  Round() {
    Node d;
    d.body.content = Content::dir();
    d.links = {link(kRoot, "d")};
    Node f;
    f.body.content = test::file_content(1, 10);
    f.links = {link(id(1), "f")};
    nodes = {{id(1), d}, {id(2), f}};
    for (const auto& [oid, n] : nodes) {
      Row r;
      r.fp = test::seen(1, oid == id(1) ? 10 : 20, n.body.content).fp;
      r.content = n.body.content;
      r.scan = meta(0644);
      r.applied = meta(0644);
      // The row leaves held, synced, racy and incomplete as they are by default, and scan equals
      // applied. That is the settled state from which the cases depart.
      rows[oid] = r;
      local[oid] = LNode{n.links, n.body.content, {}, {}, false, std::nullopt};
    }
    // The map tells three states apart: a folder has a digest, a file is present with nullopt
    // because it has none, and a missing key means that nothing was read.
    digests[id(1)] = Hash::of("d");
    digests[id(2)] = std::nullopt;
  }

  Verdict verdict(const ObjectId& oid) const {
    // The tree is built anew from nodes on each call, so changes made to the Round beforehand
    // count.
    const Tree base = Tree::from_nodes(nodes);
    return Agreement{base, out_of_view, rows, local, digests}.verdict(oid);
  }
};

// A verdict is an Entry to write, Gone when the ledger should hold nothing, or Unsettled when the
// object must be looked at again. Apart from the first two cases and the few that expect an entry
// or Gone, each case breaks one condition and expects Unsettled.
TEST(Agreement, Verdicts) {
  using Change = std::function<void(Round&)>;
  struct Case {
    const char* what;
    ObjectId object;
    Change change;
    Verdict expected;
  };
  const Round agreed;
  // The expected entries take their fingerprints from an untouched Round. The file's Seen has no
  // digest, while the folder's carries the one from digests.
  Entry file{ObjectKind::File, {link(id(1), "f")}, Seen{agreed.rows.at(id(2)).fp, test::file_content(1, 10), {}}};
  Entry folder{ObjectKind::Dir, {link(kRoot, "d")}, Seen{agreed.rows.at(id(1)).fp, Content::dir(), Hash::of("d")}};
  const std::vector<Case> cases = {
      {"a file", id(2), [](Round&) {}, file},
      {"a folder with its digest", id(1), [](Round&) {}, folder},
      {"the root", kRoot,
       [](Round& r) {
         // With a row and a local node the root looks like a settled folder and still gets Gone.
         // Object 9 in the next case is also absent from the base and has a row, but is Unsettled,
         // so the root is decided before rows are considered.
         r.rows[kRoot] = r.rows[id(1)];
         r.local[kRoot] = r.local[id(1)];
       },
       Gone{}},
      {"not in the base, with a row", id(9), [](Round& r) { r.rows[id(9)] = r.rows[id(2)]; }, Unsettled{}},
      {"not in the base", id(9), [](Round&) {}, Gone{}},
      {"no row, a local node", id(2), [](Round& r) { r.rows.erase(id(2)); }, Unsettled{}},
      {"no row, out of view", id(2),
       [](Round& r) {
         // Without row and local node, only out_of_view separates this from the next case. Out of
         // view, the object keeps an entry with the base's links and no Seen; in view, the same
         // absence is Unsettled.
         r.rows.erase(id(2));
         r.local.erase(id(2));
         r.out_of_view = {id(2)};
       },
       Entry{ObjectKind::File, {link(id(1), "f")}, std::nullopt}},
      {"no row, in view", id(2),
       [](Round& r) {
         r.rows.erase(id(2));
         r.local.erase(id(2));
       },
       Unsettled{}},
      {"no local node", id(2), [](Round& r) { r.local.erase(id(2)); }, Unsettled{}},
      {"nothing read", id(2), [](Round& r) { r.digests.erase(id(2)); }, Unsettled{}},
      {"racy", id(2), [](Round& r) { r.rows[id(2)].racy = true; }, Unsettled{}},
      {"incomplete", id(2), [](Round& r) { r.rows[id(2)].incomplete = true; }, Unsettled{}},
      {"synced", id(2), [](Round& r) { r.rows[id(2)].synced = Synced{}; }, Unsettled{}},
      {"never applied", id(2), [](Round& r) { r.rows[id(2)].applied.reset(); }, Unsettled{}},
      {"applied otherwise", id(2), [](Round& r) { r.rows[id(2)].applied = meta(0600); }, Unsettled{}},
      {"held elsewhere", id(2), [](Round& r) { r.rows[id(2)].held = std::set<Link>{link(kRoot, "f")}; },
       Unsettled{}},
      {"held in place", id(2), [](Round& r) { r.rows[id(2)].held = std::set<Link>{link(id(1), "f")}; }, file},
      {"carried", id(2), [](Round& r) { r.local[id(2)].carried = true; }, Unsettled{}},
      {"linked otherwise here", id(2), [](Round& r) { r.local[id(2)].links = {link(kRoot, "f")}; }, Unsettled{}},
      {"another kind", id(2), [](Round& r) { r.rows[id(2)].content = Content::symlink("t"); }, Unsettled{}},
      {"a file with a digest", id(2), [](Round& r) { r.digests[id(2)] = Hash::of("f"); }, Unsettled{}},
      {"a folder without one", id(1), [](Round& r) { r.digests[id(1)] = std::nullopt; }, Unsettled{}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh Round for each case keeps one change from leaking into the next.
    Round r;
    k.change(r);
    EXPECT_EQ(r.verdict(k.object), k.expected);
  }
}

TEST(Ids, SeededIdsAreDerivedUnseededOnesRandom) {
  scan::Scanned node = test::scanned_file(20, path({"d", "f"}));
  // Eight different bytes make the byte order visible: little-endian, this device number is hashed
  // as 8, 7, 6 down to 1.
  node.fp.dev = 0x0102030405060708ull;
  Ids seeded;
  seeded.seed.emplace();
  for (std::size_t i = 0; i < 16; ++i) (*seeded.seed)[i] = static_cast<std::uint8_t>(i);

  // "tovik new object", the seed, device and inode, then each name after
  // its length, little-endian.
  Hasher h;
  h.update(std::string_view("tovik new object"));
  h.update(std::span<const std::uint8_t>(*seeded.seed));
  // One array serves three uses: bytes 0 to 7 are the device, 8 to 15 the inode 20, and 16 to 23
  // the number 1, the length of both "d" and "f". The length before each name keeps different
  // splits of the same letters apart.
  const std::uint8_t fields[] = {8, 7, 6, 5, 4, 3, 2, 1, 20, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  h.update(std::span<const std::uint8_t>(fields, 16));
  h.update(std::span<const std::uint8_t>(fields + 16, 8));
  h.update(std::string_view("d"));
  h.update(std::span<const std::uint8_t>(fields + 16, 8));
  h.update(std::string_view("f"));
  ObjectId expected;
  // An id is the first 16 bytes of the hash; the rest is dropped.
  std::copy_n(h.finalize().bytes().begin(), 16, expected.bytes().begin());
  EXPECT_EQ(seeded.of_scanned(node), expected);
  EXPECT_EQ(seeded.of_scanned(node).to_string(), expected.to_string());

  // Each copy changes one hashed input, first the last name, then the inode, then the path as a
  // whole. A different id each time shows that none of them is left out.
  scan::Scanned moved = node;
  moved.paths = {path({"d", "g"})};
  EXPECT_NE(seeded.of_scanned(moved), expected);
  scan::Scanned other = node;
  other.fp.ino = 21;
  EXPECT_NE(seeded.of_scanned(other), expected);
  scan::Scanned pathless = node;
  pathless.paths.clear();
  EXPECT_NE(seeded.of_scanned(pathless), expected);

  const Ids random;
  // Without a seed the same record gets a new id on every call, so the caller must keep the id it
  // was given.
  EXPECT_NE(random.of_scanned(node), random.of_scanned(node));
}

TEST(FillUnread, RecordsTakeTheirRowsMetadata) {
  // At inode 20 the ledger has object 2 and a dirty row says object 7.
  View v;
  const Seen seen = test::seen(1, 20, test::file_content(1, 10));
  v.ledger = test::ledger_of({{id(2), entry(ObjectKind::File, {link(kRoot, "f")}, seen)},
                              {id(3), entry(ObjectKind::File, {link(kRoot, "g")},
                                            test::seen(1, 30, test::file_content(3, 10)))}});
  // The dirty row has the fingerprint and content of object 2's entry, so the record at inode 20
  // fits both objects. Their modes differ, 0644 against 0600, which shows whose row was used.
  Row dirty;
  dirty.fp = seen.fp;
  dirty.content = seen.content;
  dirty.scan = meta(0600);
  v.dirty = {id(7)};
  v.rows = {{id(7), dirty}};
  std::map<ObjectId, Row> rows;
  rows[id(2)].scan = meta(0644);
  rows[id(3)].scan = meta(0640);
  rows[id(7)].scan = meta(0600);

  auto fill = [&](std::vector<scan::Scanned> records, bool rebuilding) {
    // Before is taken from v on each call, so the later changes to racy and purged take effect.
    // The records come in by value and go back filled.
    Before b = v.before();
    b.rebuilding = rebuilding;
    EXPECT_TRUE(fill_unread(b, records, rows).ok());
    return records;
  };
  const scan::Scanned f = test::scanned_file(20, path({"f"}));
  const scan::Scanned g = test::scanned_file(30, path({"g"}));
  // The same inode as g but size 11 where the ledger saw 10: the fingerprint no longer matches, so
  // the metadata stays empty and the file has to be read.
  scan::Scanned changed = g;
  changed.fp.size = 11;
  // It shares inode 20 with f but is a folder, so neither the entry nor the dirty row, both of
  // files, may stand for it.
  const scan::Scanned folder = test::scanned_dir(20, path({"d"}));
  // The dirty row's id is greater: it stands for the record only when
  // rebuilding.
  auto out = fill({f, g, changed, folder}, false);
  EXPECT_EQ(out[0].metadata, Metadata{});
  EXPECT_EQ(out[1].metadata, meta(0640));
  EXPECT_EQ(out[2].metadata, Metadata{});
  EXPECT_EQ(out[3].metadata, Metadata{});
  out = fill({f}, true);
  EXPECT_EQ(out[0].metadata, meta(0600));
  // A racy row vouches for nothing.
  v.rows[id(7)].racy = true;
  EXPECT_EQ(fill({f}, true)[0].metadata, Metadata{});
  // Purged, the row is not a candidate: the ledger's object stands.
  v.rows[id(7)].racy = false;
  v.purged = {id(7)};
  EXPECT_EQ(fill({f}, false)[0].metadata, meta(0644));
  v.purged.clear();

  // g still matches the ledger at inode 30, so the scan relied on object 3's row. With that row
  // gone there is nothing to take metadata from, and this is an error rather than a record left
  // empty.
  rows.erase(id(3));
  std::vector<scan::Scanned> records{g};
  const auto failed = fill_unread(v.before(), records, rows);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "the row of " + id(3).to_string() + ", which the scan stood for, is not in the state");
}

TEST(Again, RebuildsAndProvesQuietRecords) {
  scan::Scanned d = test::scanned_dir(10, path({"d"}));
  d.metadata = meta(0700);
  scan::Scanned e = test::scanned_dir(11, path({"d", "e"}));
  e.metadata = meta(0700);
  // Mode and excluded count are set before seen_of takes e, so that its Seen describes the
  // finished record.
  e.holds_excluded = 1;
  const scan::Scanned f = test::scanned_file(20, path({"d", "f"}));
  Seen bare = test::seen_of(e);
  bare.digest.reset();
  // Objects 1 to 3 can be rebuilt. The others each lack something: 4 has two links, 5 a Seen
  // without digest, and 6 no Seen at all.
  const Ledger ledger = test::ledger_of({
      {id(1), entry(ObjectKind::Dir, {link(kRoot, "d")}, test::seen_of(d))},
      {id(2), entry(ObjectKind::File, {link(id(1), "f")}, test::seen_of(f))},
      {id(3), entry(ObjectKind::Dir, {link(id(1), "e")}, test::seen_of(e))},
      {id(4), entry(ObjectKind::Dir, {link(id(1), "x"), link(id(1), "y")}, test::seen_of(e))},
      {id(5), entry(ObjectKind::Dir, {link(id(1), "b")}, bare)},
      {id(6), entry(ObjectKind::Dir, {link(id(1), "n")})},
  });
  test::ScanBuilder b;
  b.add_quiet(id(2), path({"d", "f"}));
  b.add_quiet(id(3), path({"d", "e"}));
  b.add_quiet(id(1), path({"d"}), true);
  const scan::ScanResult scan = b.take();
  const std::uint32_t row_d = *scan.folder_at(path({"d"}));
  Row row;
  row.scan = meta(0700);
  // The lambda captures row by reference, so the mode set further down applies to the calls after
  // it.
  auto rebuilt = [&](const ObjectId& oid, std::uint32_t folder) {
    return again(ledger, scan, scan::Quiet{oid, 0, folder}, row);
  };

  // A file stands on what the sieve proved of it; its metadata is its row's.
  auto file = rebuilt(id(2), row_d);
  ASSERT_TRUE(std::holds_alternative<scan::Scanned>(file));
  scan::Scanned want = f;
  // f was recorded with default metadata, yet the row's 0700 is accepted: a file has no digest to
  // contradict it. The same kind of mismatch makes a folder fail below.
  want.metadata = meta(0700);
  EXPECT_EQ(std::get<scan::Scanned>(file), want);
  // A folder digested while it held excluded entries.
  auto folder = rebuilt(id(3), row_d);
  ASSERT_TRUE(std::holds_alternative<scan::Scanned>(folder));
  EXPECT_EQ(std::get<scan::Scanned>(folder), e);
  // In the root: a one-name path.
  auto top = rebuilt(id(1), 0);
  ASSERT_TRUE(std::holds_alternative<scan::Scanned>(top));
  EXPECT_EQ(std::get<scan::Scanned>(top).paths, std::vector<Path>{path({"d"})});

  using Reason = std::string;
  EXPECT_EQ(std::get<Reason>(rebuilt(id(9), row_d)),
            id(9).to_string() + ", which the scan found as the ledger has it, has no entry in it");
  // An entry without a Seen is reported just like a missing entry, since neither records what was
  // found.
  EXPECT_EQ(std::get<Reason>(rebuilt(id(6), row_d)),
            id(6).to_string() + ", which the scan found as the ledger has it, has no entry in it");
  EXPECT_EQ(std::get<Reason>(rebuilt(id(4), row_d)),
            id(4).to_string() + ", which the scan found at one name, has several in the ledger");
  // The scan built above has no d/b: the path joins the folder's path with the link name from the
  // ledger.
  EXPECT_EQ(std::get<Reason>(rebuilt(id(5), row_d)), "d/b was found as the ledger has it, which its record does not say");
  row.scan = meta(0755);  // the digest covers the metadata
  EXPECT_EQ(std::get<Reason>(rebuilt(id(3), row_d)), "d/e was found as the ledger has it, which its record does not say");
  // Object 5 again, now linked in the root: the message names "b" with no folder before it.
  const Ledger flat = test::ledger_of({{id(5), entry(ObjectKind::Dir, {link(kRoot, "b")}, bare)}});
  EXPECT_EQ(std::get<Reason>(again(flat, scan, scan::Quiet{id(5), 0, 0}, row)),
            "b was found as the ledger has it, which its record does not say");
}

}  // namespace
}  // namespace tovik::incr
