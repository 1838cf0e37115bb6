// The round's view before the scan and the sorting of scanned entries.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

#include "engine/detect/scan.h"
#include "engine/incr/before.h"
#include "engine/incr/digest.h"
#include "engine/incr/sorting.h"
#include "incr/incr_testutil.h"

namespace tovik::incr {
namespace {

using test::entry;
using test::id;
using test::kRoot;
using test::link;
using test::View;

// Sets the device, inode, size and content. The times keep their defaults, so a test that needs an
// exact match copies a whole fingerprint instead.
Row row_at(std::uint64_t dev, std::uint64_t ino, Content content, std::uint64_t size = 10) {
  Row r;
  r.fp.dev = dev;
  r.fp.ino = ino;
  r.fp.size = size;
  r.content = std::move(content);
  return r;
}

// Copies the fingerprint and content from a Seen, so the result agrees with the ledger entry made
// from it until a case changes something.
scan::Scanned scanned(const Seen& seen, Path path) {
  scan::Scanned s;
  s.fp = seen.fp;
  s.content = seen.content;
  s.paths = {std::move(path)};
  return s;
}

using test::path;

// Three sources answer for an object: the ledger when it is clean, the base node when it is dirty,
// and the journal for a kind that neither of them gives.
TEST(Before, LinksKindsAndWhatHoldsNothing) {
  View v;
  v.ledger = test::ledger_of({{id(1), entry(ObjectKind::Dir, {link(kRoot, "d")}, std::nullopt)},
                              {id(2), entry(ObjectKind::File, {link(id(1), "f")}, std::nullopt)}});
  // Object 2 is also in the ledger, as a file named "f" under object 1. Being dirty, it must be
  // answered from its base node, a symlink named "moved" under the root. Object 3 is dirty with no
  // node at all.
  v.dirty = {id(2), id(3)};
  Node n;
  n.body.content = Content::symlink("t");
  n.links = {link(kRoot, "moved")};
  v.nodes = {{id(2), n}};
  v.journal.add(Op(Op::Create{id(3), {}, {Content::dir(), {}}, link(kRoot, "new"), std::nullopt}));
  // A Link op names the object without telling its kind, so kind_of has no answer for it, yet the
  // object counts as known.
  v.journal.add(Op(Op::Link{id(4), link(kRoot, "only journal")}));
  const Before b = v.before();

  EXPECT_EQ(b.kind_of(kRoot), ObjectKind::Dir);
  // The root is a folder even in an empty view, with no entry to say so.
  EXPECT_EQ(View{}.before().kind_of(kRoot), ObjectKind::Dir);
  EXPECT_EQ(b.kind_of(id(1)), ObjectKind::Dir);
  // A dirty object with a base node: the node's kind and links.
  EXPECT_EQ(b.kind_of(id(2)), ObjectKind::Symlink);
  EXPECT_EQ(b.links_of(id(2)), std::vector<Link>{link(kRoot, "moved")});
  // Dirty without a base node: no links, the kind the journal created.
  EXPECT_TRUE(b.links_of(id(3)).empty());
  EXPECT_EQ(b.kind_of(id(3)), ObjectKind::Dir);
  EXPECT_EQ(b.kind_of(id(4)), std::nullopt);
  EXPECT_EQ(b.links_of(id(1)), std::vector<Link>{link(kRoot, "d")});
  // An object unknown to every source has no links; that is not an error.
  EXPECT_TRUE(b.links_of(id(9)).empty());

  EXPECT_FALSE(b.holds_nothing(id(4)));  // known to the journal alone
  EXPECT_FALSE(b.holds_nothing(id(1)));
  EXPECT_FALSE(b.holds_nothing(id(3)));
  EXPECT_TRUE(b.holds_nothing(id(9)));
}

// A ledger file entry at (1, ino) with one link under the root.
std::pair<ObjectId, Entry> file_at(std::uint64_t n, std::uint64_t ino, const char* name, std::uint8_t fill = 1) {
  // Entries made with the same number, inode and fill are meant to be interchangeable; the fill
  // tells one content from another.
  return {id(n), entry(ObjectKind::File, {link(kRoot, name)}, test::seen(1, ino, test::file_content(fill, 10)))};
}

// The first case is the one where quiet names object 5. The others depart from it in one respect,
// and all but the racy one must give no answer.
TEST(Sorting, QuietFailsOnEachCondition) {
  // Copied by value, because the entry it is read from is a temporary.
  const Seen seen = *file_at(5, 100, "f").second.seen;
  struct Case {
    const char* what;
    std::function<void(View&, scan::Scanned&, std::optional<ObjectId>&)> set;
    bool quiet;
  } cases[] = {
      {"the ledger's file as it was", [](View&, scan::Scanned&, std::optional<ObjectId>&) {}, true},
      {"racy, but size, times and content agree", [](View&, scan::Scanned& n, auto&) { n.racy = 1; }, true},
      {"no parent", [](View&, scan::Scanned&, std::optional<ObjectId>& p) { p.reset(); }, false},
      {"met under two names", [](View&, scan::Scanned& n, auto&) { n.paths.push_back(path({"g"})); }, false},
      {"a pending copy names the inode", [](View& v, scan::Scanned&, auto&) { v.copying = {{1, 100}}; }, false},
      {"two clean ledger slots at the inode",
       [](View& v, scan::Scanned&, auto&) {
         // Both slots are clean and agree with the scan, so the inode alone cannot say which
         // object the file is.
         v.ledger = test::ledger_of({file_at(5, 100, "f"), file_at(6, 100, "g")});
       },
       false},
      {"the best is a dirty row",
       [&](View& v, scan::Scanned&, auto&) { v.rows = {{id(7), row_at(1, 100, seen.content)}}; }, false},
      {"a dirty row of smaller id lies at the inode",
       [&](View& v, scan::Scanned&, auto&) { v.rows = {{id(1), row_at(1, 100, seen.content, 99)}}; }, false},
      {"the journal touched the object",
       [](View& v, scan::Scanned&, auto&) { v.journal.add(Op(Op::Link{id(5), link(kRoot, "h")})); }, false},
      {"the ledger kind is not the Seen's",
       [&](View& v, scan::Scanned&, auto&) {
         // The fingerprint and content still agree with the scan; the entry's own kind is the only
         // thing that does not.
         v.ledger = test::ledger_of({{id(5), entry(ObjectKind::Symlink, {link(kRoot, "f")}, seen)}});
       },
       false},
      {"another name", [](View&, scan::Scanned& n, auto&) { n.paths = {path({"other"})}; }, false},
      {"another parent", [](View&, scan::Scanned&, std::optional<ObjectId>& p) { p = id(3); }, false},
      {"two links",
       [&](View& v, scan::Scanned&, auto&) {
         // One of the two links matches the scanned name. The entry is still not quiet, since the
         // scan met one name and the ledger has two.
         v.ledger = test::ledger_of({{id(5), entry(ObjectKind::File, {link(kRoot, "f"), link(kRoot, "g")}, seen)}});
       },
       false},
      {"another size", [](View&, scan::Scanned& n, auto&) { n.fp.size++; }, false},
      {"another change time", [](View&, scan::Scanned& n, auto&) { n.fp.ctime.nsec++; }, false},
      {"another birth time", [](View&, scan::Scanned& n, auto&) { n.fp.btime = Timestamp{1, 1}; }, false},
      {"other content", [](View&, scan::Scanned& n, auto&) { n.content = test::file_content(2, 10); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    View v;
    v.ledger = test::ledger_of({file_at(5, 100, "f")});
    scan::Scanned node = scanned(seen, path({"f"}));
    std::optional<ObjectId> parent = kRoot;
    // Runs before the view is turned into a Before, so a case may change the view, the scanned
    // entry or the parent.
    c.set(v, node, parent);
    const Before b = v.before();
    // Pending copies are handed to the sorting separately from the view before the scan.
    Sorting s(b, v.copying);
    EXPECT_EQ(s.quiet(parent, node), c.quiet ? std::optional<ObjectId>(id(5)) : std::nullopt);
  }
}

TEST(Sorting, FoldersAndLinksGoByTheirDigest) {
  scan::Scanned folder;
  folder.fp = test::seen(1, 200, Content::dir()).fp;
  folder.content = Content::dir();
  folder.paths = {path({"d"})};
  // Set before the digest is taken below, so the ledger's digest covers it. Setting it afterwards
  // would make the first check fail.
  folder.holds_excluded = 1;
  Seen seen = test::seen(1, 200, Content::dir());
  seen.digest = digest(folder);
  View v;
  v.ledger = test::ledger_of({{id(5), entry(ObjectKind::Dir, {link(kRoot, "d")}, seen)}});
  const Before b = v.before();
  Sorting s(b, v.copying);
  EXPECT_EQ(s.quiet(kRoot, folder), id(5));
  // The fingerprint, content and name are as before. Only the digest can tell the difference, and
  // it is enough to stop the folder from being quiet.
  folder.only_excluded = 1;
  EXPECT_EQ(s.quiet(kRoot, folder), std::nullopt);
  // Without a digest nothing vouches for a folder.
  seen.digest.reset();
  v.ledger = test::ledger_of({{id(5), entry(ObjectKind::Dir, {link(kRoot, "d")}, seen)}});
  EXPECT_EQ(Sorting(b, v.copying).quiet(kRoot, folder), std::nullopt);
}

// Candidates share inode 100. One that agrees exactly with the scan wins over one that does not,
// and among equals the greater id wins, whether it comes from the ledger or from a row.
TEST(Sorting, LookupTieBreaks) {
  const Seen a = test::seen(1, 100, test::file_content(1, 10));
  Seen other = a;
  // One second apart in modification time: still the same inode, but no longer an exact match.
  other.fp.mtime.sec++;
  struct Case {
    const char* what;
    std::vector<std::pair<ObjectId, Entry>> ledger;
    std::map<ObjectId, Row> rows;
    std::set<ObjectId> dirty;
    std::optional<ObjectId> best;
    // Counts the clean ledger slots at the inode, whatever their kind. Rows are left out, so a row
    // that wins still goes with a count of 1 for the slot it beat.
    std::size_t count;
    // Whether the lookup carries a Seen: it does when the best is a ledger slot, and does not when
    // a row wins or nothing does.
    bool seen;
  };
  Row exact_row;
  exact_row.fp = a.fp;
  exact_row.content = a.content;
  Row inexact_row = exact_row;
  // One byte larger, so the row lies at the inode without matching the scan.
  inexact_row.fp.size++;
  const auto f = [&](std::uint64_t n, const Seen& s) {
    return std::pair{id(n), entry(ObjectKind::File, {link(kRoot, "f" + std::to_string(n))}, s)};
  };
  const Case cases[] = {
      {"both exact: the greater id", {f(2, a), f(3, a)}, {}, {}, id(3), 2, true},
      {"neither exact: the greater id", {f(2, other), f(3, other)}, {}, {}, id(3), 2, true},
      {"exact beats a greater id", {f(2, a), f(3, other)}, {}, {}, id(2), 2, true},
      {"a dirty slot is neither counted nor met", {f(2, a), f(3, a)}, {}, {id(3)}, id(2), 1, true},
      {"an exact row beats an inexact ledger slot", {f(3, other)}, {{id(2), exact_row}}, {}, id(2), 1, false},
      {"an exact ledger slot beats an inexact row", {f(2, a)}, {{id(3), inexact_row}}, {}, id(2), 1, true},
      {"another kind is no candidate", {{id(2), entry(ObjectKind::Dir, {}, test::seen(1, 100, Content::dir()))}},
       {}, {}, std::nullopt, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    View v;
    v.ledger = test::ledger_of(c.ledger);
    v.rows = c.rows;
    v.dirty = c.dirty;
    const Before b = v.before();
    Sorting s(b, v.copying);
    // No ledger entry is linked as "x", so the choice cannot come from the name.
    const scan::Scanned node = scanned(a, path({"x"}));
    const auto l = s.lookup_inode(1, 100, ObjectKind::File, node);
    EXPECT_EQ(l.best, c.best);
    EXPECT_EQ(l.count, c.count);
    EXPECT_EQ(l.seen.has_value(), c.seen);
    // Must name the same object as the lookup, or nothing where the lookup found nothing.
    EXPECT_EQ(s.folder(node), c.best);
  }
}

TEST(Sorting, KnownAndWitness) {
  View v;
  v.ledger = test::ledger_of({file_at(5, 100, "f")});
  // Fill 3 here against fill 1 in the ledger, so the content returned tells which of the two was
  // chosen.
  Row row = row_at(1, 100, test::file_content(3, 10));
  // Builds a new Before and Sorting on each call, after rows and purged are replaced. It returns
  // only the content, which is what separates the row from the ledger slot.
  const auto known_content = [&](std::map<ObjectId, Row> rows, std::set<ObjectId> purged) {
    v.rows = std::move(rows);
    v.purged = std::move(purged);
    const Before b = v.before();
    Sorting s(b, v.copying);
    auto k = s.known(1, 100);
    return k ? std::optional<Content>(k->content) : std::nullopt;
  };
  EXPECT_EQ(known_content({{id(7), row}}, {}), row.content);                      // the row's id is greater
  EXPECT_EQ(known_content({{id(3), row}}, {}), test::file_content(1, 10));        // the ledger's is
  EXPECT_EQ(known_content({{id(7), row}}, {id(7)}), test::file_content(1, 10));  // a purged row is left out
  EXPECT_EQ(known_content({}, {}), test::file_content(1, 10));

  // The last call above left rows and purged empty, so this view holds the ledger's one entry
  // alone.
  const Before b = v.before();
  Sorting s(b, v.copying);
  EXPECT_EQ(s.count(), 1u);
  EXPECT_EQ(s.known(1, 101), std::nullopt);
  const scan::Scanned node = scanned(*v.ledger.seen_at(0), path({"f"}));
  EXPECT_FALSE(s.wants_witness());
  // Until witnesses are asked for, the sorting gives none, even for an entry that matches the
  // ledger.
  EXPECT_EQ(s.witness(node), std::nullopt);
  s.set_wants_witness(true);
  EXPECT_EQ(s.witness(node), witness(node));
}

// Two ways to the same answer are compared on random views: scan_rows collects every inode at
// once, known looks up one. A tie broken differently in either shows up here.
TEST(Before, ScanRowsAgreesWithKnownAtEveryInode) {
  // The seed is fixed, so a round that fails can be run again.
  std::mt19937_64 rng(49);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    // Gives 0 to n - 1. It must not be called with 0.
    auto pick = [&](std::uint64_t n) { return rng() % n; };
    View v;
    std::vector<std::pair<ObjectId, Entry>> entries;
    const std::uint64_t n = 1 + pick(40);
    for (std::uint64_t i = 1; i <= n; ++i) {
      // Few inodes on two devices, so that slots share them; some unseen.
      std::optional<Seen> seen;
      if (pick(6) != 0) seen = test::seen(1 + pick(2), 1 + pick(12), test::file_content(static_cast<std::uint8_t>(i), 10));
      // Ledger ids are even, which leaves the odd ones free for rows to fall between them. Both
      // orders of row and ledger id therefore occur at a shared inode.
      entries.emplace_back(id(i * 2), entry(ObjectKind::File, {link(kRoot, "e" + std::to_string(i))}, seen));
      if (pick(4) == 0) v.dirty.insert(id(i * 2));
    }
    v.ledger = test::ledger_of(entries);
    // The bound is drawn again on each pass, so the loop ends at the first draw not above i. At
    // most nine rows result, with fills 100 to 108, apart from the ledger's 1 to 40.
    for (std::uint64_t i = 0; i < pick(10); ++i) {
      // With n = 3 the ledger has ids 2, 4 and 6 and this draws from 1 to 8: an entry's own id, a
      // gap, or an id above them all. A repeated id replaces the earlier row.
      const ObjectId rid = id(1 + pick(2 * n + 2));
      v.dirty.insert(rid);
      v.rows[rid] = row_at(1 + pick(2), 1 + pick(12), test::file_content(static_cast<std::uint8_t>(100 + i), 10));
      if (pick(3) == 0) v.purged.insert(rid);
    }
    const Before b = v.before();
    Sorting s(b, v.copying);
    const KnownByInode all = b.scan_rows();
    // Covers the whole range drawn from above, 2 devices by 12 inodes, including inodes where
    // nothing lies.
    for (std::uint64_t dev = 1; dev <= 2; ++dev) {
      for (std::uint64_t ino = 1; ino <= 12; ++ino) {
        SCOPED_TRACE(testing::Message() << dev << ":" << ino);
        const auto one = s.known(dev, ino);
        const auto it = all.map.find({dev, ino});
        // Absence must agree as well. The check stops the test on a mismatch, since the lines
        // below read through both results.
        ASSERT_EQ(one.has_value(), it != all.map.end());
        if (!one) continue;
        EXPECT_EQ(*one->fp, *it->second.fp);
        EXPECT_EQ(one->content, it->second.content);
        EXPECT_EQ(one->racy, it->second.racy);
      }
    }
  }
}

}  // namespace
}  // namespace tovik::incr
