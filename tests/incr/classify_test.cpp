// Placing scanned entries, telling quiet ones from those the round must look
// at, and the helpers the round asks of the classification.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/detect/par_map.h"
#include "engine/incr/classified.h"
#include "engine/incr/sorting.h"
#include "incr/incr_testutil.h"

namespace tovik::incr {
namespace {

using test::entry;
using test::id;
using test::kRoot;
using test::link;
using test::path;
using test::ScanBuilder;
using test::View;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The sorting and classification of one scan against one view.
struct Classifying {
  // Members are initialised in the order they are declared: the sorting is built from before, and
  // c from the sorting, so these three lines must keep their order.
  Before before;
  Sorting sorting;
  Classified c;
  // c keeps a pointer to the scan it was given, so the ScanResult passed here has to outlive each
  // use of c that goes through that pointer.
  Classifying(const View& v, const scan::ScanResult& scan, unsigned processors = 3)
      : before(v.before()), sorting(before, v.copying), c(classify(sorting, scan, processors)) {}
};

// With nothing scanned, placed returns empty tables and does not call the function that gives ids.
TEST(Placed, EmptyScanCallsNothing) {
  const scan::ScanResult empty = ScanBuilder().take();
  std::atomic<int> calls{0};
  // The counter is atomic because placed may call this function from several workers at once.
  const Classified c = placed(empty, [&](const scan::Scanned&) {
    ++calls;
    return std::optional<ObjectId>(id(1));
  });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(c.ids.empty());
  EXPECT_TRUE(c.vouched.empty());
  EXPECT_TRUE(c.entry_by_id.empty());
  EXPECT_TRUE(c.entries_by_folder.empty());
  EXPECT_TRUE(c.quiet.empty() && c.unsettled.empty() && c.open.empty() && c.open_folders.empty());
}

// The scan holds entries 0 to 5 and quiet records 0 to 2, two separate numberings. The whole table
// is checked with one worker and with eight, which must give the same lists in the same order.
TEST(Placed, IdsFoldersAndQuietOrder) {
  ScanBuilder b;
  // Entry 0 gets no id; entries 1 and 2 share one; entry 3 is hard-linked
  // twice in d; entry 4's folder is not in the scan.
  b.add(test::scanned_file(1, path({"d", "none"})));
  b.add(test::scanned_file(2, path({"d", "x"})));
  b.add(test::scanned_file(3, path({"top"})));
  b.add(test::scanned(1, 4, test::file_content(1, 10), {path({"d", "h1"}), path({"d", "h2"})}));
  b.add(test::scanned_dir(5, path({"d"})));
  // The ids 30, 20 and 25 are out of order on purpose, so that the order by id and the order of
  // scanning differ.
  b.add_quiet(id(30), path({"d", "q1"}));
  b.add_quiet(id(20), path({"d", "q2"}));
  b.add_quiet(id(25), path({"d", "sub"}), true);
  scan::ScanResult scan = b.take();
  // Appended after take, so the builder never sees the path and the scan has no folder for "gone".
  // The entry still gets its id 10 below, but it appears under no folder.
  scan.entries.push_back(test::scanned_file(6, path({"gone", "f"})));
  // The function passed to placed looks ids up by inode, so inode 1 gives no id and inodes 2 and 3
  // both give id 7.
  const std::map<std::uint64_t, std::optional<ObjectId>> by_ino{{1, std::nullopt}, {2, id(7)}, {3, id(7)},
                                                                 {4, id(8)}, {5, id(9)}, {6, id(10)}};
  for (unsigned processors : {1u, 8u}) {
    const Classified c = placed(
        scan, [&](const scan::Scanned& s) { return by_ino.at(s.fp.ino); }, processors);
    EXPECT_EQ(c.ids, (std::vector<std::optional<ObjectId>>{std::nullopt, id(7), id(7), id(8), id(9), id(10)}));
    // Id 1 belongs to no entry and no quiet record here, so it has no slot.
    EXPECT_FALSE(c.slot_of(id(1)));
    EXPECT_EQ(c.entry_by_id.at(id(7)), 2u);  // the later of two
    // Quiet records are listed by ascending id: 20 is record 1, 25 is record 2 and 30 is record 0.
    EXPECT_EQ(c.vouched, (std::vector<std::uint32_t>{1, 2, 0}));
    const std::uint32_t d = *scan.folder_at(path({"d"}));
    const std::uint32_t sub = *scan.folder_at(path({"d", "sub"}));
    // An entry is listed once for each of its paths, so entry 3 with d/h1 and d/h2 stands here
    // twice. Entry 0 is listed although it has no id.
    EXPECT_EQ(c.entries_by_folder.at(d), (std::vector<std::uint32_t>{0, 1, 3, 3}));
    // Folder 0 is the root, which holds top (entry 2) and d itself (entry 4).
    EXPECT_EQ(c.entries_by_folder.at(0), (std::vector<std::uint32_t>{2, 4}));
    // Only d and the root have entries: sub holds none, and the folder of entry 5 is unknown.
    EXPECT_EQ(c.entries_by_folder.size(), 2u);
    // This table leads from a folder's own slot to its folder number, for scanned folders and
    // quiet ones alike. Files have no place in it, so its size is 2.
    EXPECT_EQ(c.folder_by_slot.at(scan::Slot::entry(4)), d);
    EXPECT_EQ(c.folder_by_slot.at(scan::Slot::quiet(2)), sub);
    EXPECT_EQ(c.folder_by_slot.size(), 2u);
  }
  // The chunk size is the count divided by the workers, rounded up: 20 / 8 = 2.5 gives 3, and 3 /
  // 8 gives 1, so a small count still makes a chunk of one.
  EXPECT_EQ(scan::chunk_for(20, 8), 3u);
  EXPECT_EQ(scan::chunk_for(3, 8), 1u);
}

// The base of the tables: folder d (id 1, inode 10) holding file f (id 2,
// inode 20), both as the ledger remembers them. Entry 0 is f, entry 1 is d.
struct LedgerBase {
  // The editable form of the ledger. Tests change this map, and scan() turns it into the ledger of
  // the view, so a change made after that call is not seen by the view.
  std::map<ObjectId, Entry> ledger;
  View v;
  std::vector<scan::Scanned> entries;

  // Each Seen is taken from the entry as it stands here. A test that changes an entry later
  // therefore leaves the ledger with the old state, which is how a change on disk is played.
  LedgerBase() {
    entries = {test::scanned_file(20, path({"d", "f"})), test::scanned_dir(10, path({"d"}))};
    ledger[id(1)] = entry(ObjectKind::Dir, {link(kRoot, "d")}, test::seen_of(entries[1]));
    ledger[id(2)] = entry(ObjectKind::File, {link(id(1), "f")}, test::seen_of(entries[0]));
  }

  // Builds the ledger of the view from the map, then the scan from the entries. The walk is ended
  // just before the entry numbered walked; with two entries the default of 2 is never reached, so
  // both lie within the walk.
  scan::ScanResult scan(std::size_t walked = 2) {
    v.ledger = test::ledger_of({ledger.begin(), ledger.end()});
    ScanBuilder b;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i == walked) b.end_walk();
      b.add(entries[i]);
    }
    return b.take();
  }
};

// The classification of the tree as `change` leaves it; it refers to no scan
// once returned, so only its own fields may be read.
Classified classified_after(const std::function<void(LedgerBase&)>& change) {
  LedgerBase t;
  change(t);
  const scan::ScanResult scan = t.scan();
  // Only c is kept. The sorting and the Before go at the end of this statement, and the local scan
  // goes when the function returns.
  Classified c = Classifying(t.v, scan).c;
  // The pointer would otherwise dangle after the return; null makes a mistaken use show itself.
  c.scan = nullptr;
  return c;
}

// A row that agrees with the entry in fingerprint and content, its other fields left at their
// defaults. Cases that need a row that disagrees change it afterwards.
Row row_like(const scan::Scanned& s) {
  Row r;
  r.fp = s.fp;
  r.content = s.content;
  return r;
}

// An update that names the object and leaves the rest empty, for cases where it only matters that
// the journal mentions the object.
Op update_of(const ObjectId& object) { return Op(Op::Update{object, {}, {}, {}, std::nullopt}); }

// Each case starts from a fresh base in which both entries are quiet and applies one change. Most
// changes concern f and must leave d quiet; the last two concern d and must leave f quiet.
TEST(Classify, QuietTestFailsOnEachStep) {
  using Change = std::function<void(LedgerBase&)>;
  struct Case {
    const char* what;
    Change change;
    // In the order of the entries, so f comes first although its id is the higher one.
    std::vector<std::uint8_t> quiet;  // f, d
  };
  const std::vector<Case> cases = {
      {"as the ledger has them", [](LedgerBase&) {}, {1, 1}},
      {"a racy file is compared by its fields", [](LedgerBase& t) { t.entries[0].racy = 1; }, {1, 1}},
      {"no id", [](LedgerBase& t) { t.entries[0].fp.ino = 99; }, {0, 1}},
      {"a pending copy", [](LedgerBase& t) { t.v.copying = {{1, 20}}; }, {0, 1}},
      {"dirty",
       [](LedgerBase& t) {
         t.v.dirty = {id(2)};
         // The row matches the disk exactly, so f is not quiet here although nothing about the
         // file differs.
         t.v.rows[id(2)] = row_like(t.entries[0]);
       },
       {0, 1}},
      {"named by the journal", [](LedgerBase& t) { t.v.journal.add(update_of(id(2))); }, {0, 1}},
      {"no ledger entry", [](LedgerBase& t) { t.v.rows[id(9)] = row_like(t.entries[0]); }, {0, 1}},
      {"no Seen",
       [](LedgerBase& t) {
         // Without a Seen the ledger has nothing to compare the entry with. The row still carries
         // the same inode.
         t.ledger[id(2)].seen.reset();
         t.v.rows[id(2)] = row_like(t.entries[0]);
       },
       {0, 1}},
      {"a dirty row at the inode",
       [](LedgerBase& t) {
         Row r = row_like(t.entries[0]);
         // The file has size 10, so a row for another object that says 11 shares the inode but not
         // the fingerprint.
         r.fp.size = 11;
         t.v.rows[id(7)] = r;
       },
       {0, 1}},
      {"two ledger objects at the inode",
       [](LedgerBase& t) {
         Seen other = *t.ledger[id(2)].seen;
         // One nanosecond sets the fingerprint of object 4 apart from that of f, while both still
         // name inode 20.
         other.fp.mtime.nsec += 1;
         t.ledger[id(4)] = entry(ObjectKind::File, {link(id(1), "other")}, other);
       },
       {0, 1}},
      {"the kind differs", [](LedgerBase& t) { t.ledger[id(2)].kind = ObjectKind::Symlink; }, {0, 1}},
      {"renamed", [](LedgerBase& t) { t.ledger[id(2)].links = {link(id(1), "old")}; }, {0, 1}},
      {"moved", [](LedgerBase& t) { t.ledger[id(2)].links = {link(kRoot, "f")}; }, {0, 1}},
      {"a second link on disk",
       [](LedgerBase& t) { t.entries[0].paths.push_back(path({"d", "h"})); },
       {0, 1}},
      {"both links as the ledger has them",
       [](LedgerBase& t) {
         // On disk the paths come as f, a and in the ledger the links stand as a, f. The entry is
         // still quiet, so the order in which the walk found the names does not count.
         t.entries[0].paths.push_back(path({"d", "a"}));
         t.ledger[id(2)].links = {link(id(1), "a"), link(id(1), "f")};
       },
       {1, 1}},
      {"a link less on disk", [](LedgerBase& t) { t.ledger[id(2)].links.push_back(link(id(1), "g")); }, {0, 1}},
      {"the content differs", [](LedgerBase& t) { t.entries[0].content = test::file_content(2, 10); }, {0, 1}},
      {"the times differ",
       [](LedgerBase& t) {
         // Only the ledger's side moves, and by one nanosecond, which is enough to end the quiet.
         t.ledger[id(2)].seen->fp.mtime.nsec += 1;
       },
       {0, 1}},
      {"a folder whose Seen has no digest", [](LedgerBase& t) { t.ledger[id(1)].seen->digest.reset(); }, {1, 0}},
      {"a folder's digest differs", [](LedgerBase& t) { t.entries[1].holds_excluded = 1; }, {1, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Classified c = classified_after(k.change);
    EXPECT_EQ(c.quiet, k.quiet);
    // The unsettled entries must be exactly those that are not quiet, in ascending order, so the
    // expected list is worked out from the quiet flags.
    std::vector<std::uint32_t> unsettled;
    for (std::uint32_t i = 0; i < 2; ++i)
      if (!k.quiet[i]) unsettled.push_back(i);
    EXPECT_EQ(c.unsettled, unsettled);
  }
}

// Both changes would each make d unquiet within the walk, as the last two cases above show. Ending
// the walk before entry 1 takes the digest out of the test for d.
TEST(Classify, FolderPastTheWalkIsQuietWithoutDigest) {
  LedgerBase t;
  t.ledger[id(1)].seen->digest.reset();
  t.entries[1].holds_excluded = 1;
  const scan::ScanResult scan = t.scan(1);
  const Classifying r(t.v, scan);
  EXPECT_EQ(r.c.quiet, (std::vector<std::uint8_t>{1, 1}));
  EXPECT_TRUE(r.c.open.empty());
  // Past the walk the classification leaves it to the round.
  EXPECT_TRUE(r.c.leaves_open(id(1), {}));
  // A quiet file within the walk is not left open unless the set passed in names it, as the next
  // line does.
  EXPECT_FALSE(r.c.leaves_open(id(2), {}));
  EXPECT_TRUE(r.c.leaves_open(id(2), {id(2)}));
  // The root is left open with an empty set too, while id 9, which neither the ledger nor the scan
  // knows, is not.
  EXPECT_TRUE(r.c.leaves_open(kRoot, {}));
  EXPECT_FALSE(r.c.leaves_open(id(9), {}));
}

TEST(Classify, OpenSetsAndAnEntryWithoutId) {
  LedgerBase t;
  t.entries[0].fp.ino = 99;  // f replaced: a new inode
  // Object 5 has a link in d, but no entry carries its inode 50, so the scan does not account for
  // it.
  t.ledger[id(5)] = entry(ObjectKind::File, {link(id(1), "gone")}, test::seen(1, 50, test::file_content(1, 10)));
  t.ledger[id(6)] = entry(ObjectKind::File, {}, test::seen(1, 60, test::file_content(1, 10)));
  // Objects 8 and 9 have no ledger entry. They are open just because the dirty set and the journal
  // name them.
  t.v.dirty = {id(8)};
  t.v.journal.add(update_of(id(9)));
  const scan::ScanResult scan = t.scan();
  const Classifying r(t.v, scan);
  EXPECT_EQ(r.c.ids[0], std::nullopt);
  EXPECT_EQ(r.c.unsettled, std::vector<std::uint32_t>{0});
  // Unaccounted ledger objects with a link, the dirty set and the journal;
  // the entry without id adds nothing, the linkless object 6 is left out.
  EXPECT_EQ(r.c.open, (std::set<ObjectId>{id(2), id(5), id(8), id(9)}));
  // Objects 2 and 5 both had their link in d, so the folder appears once. Objects 8 and 9 have no
  // ledger link that would give a folder.
  EXPECT_EQ(r.c.open_folders, std::set<ObjectId>{id(1)});
  // Object 2 is open but no entry was identified as it, so it cannot count as being in place.
  EXPECT_TRUE(r.c.in_place.empty());
}

// A dirty f that this device changed and pushed: its row, base node and
// synced part all say the new content at d/f, and the journal holds only the
// update of that commit.
void pushed(LedgerBase& t, const OpId& commit) {
  // This must come first: the node, the row and the synced part below all take their content from
  // the entry. The ledger keeps the old content.
  t.entries[0].content = test::file_content(2, 10);
  t.v.dirty = {id(2)};
  Node n;
  n.body.content = t.entries[0].content;
  n.links = {link(id(1), "f")};
  t.v.nodes[id(2)] = n;
  Row r = row_like(t.entries[0]);
  Synced s;
  s.body.content = r.content;
  s.links = {link(id(1), "f")};
  // The same commit goes into the synced part and the journal. That match is what lets the
  // journal's update count as this device's own push.
  s.commit = commit;
  r.synced = s;
  t.v.rows[id(2)] = r;
  t.v.journal.add_of(update_of(id(2)), commit);
}

// An object in place is open, yet has its one link where it was and a change from one side only.
// Each case that expects false breaks one such condition, and then the folder d must open as well.
TEST(Classify, InPlaceTest) {
  using Change = std::function<void(LedgerBase&)>;
  // Two commits that differ: commit is the one this device pushed, other is one it did not.
  OpId commit;
  commit.bytes().fill(7);
  OpId other;
  other.bytes().fill(8);
  // Gives f new content on disk at the same inode and path, the smallest change that makes it
  // unquiet while leaving it in place.
  const Change changed = [](LedgerBase& t) { t.entries[0].content = test::file_content(2, 10); };
  struct Case {
    const char* what;
    Change change;
    bool in_place;
  };
  const std::vector<Case> cases = {
      {"changed on disk", changed, true},
      {"updated by the journal only", [&](LedgerBase& t) { t.v.journal.add_of(update_of(id(2)), other); }, true},
      {"updated by the journal and changed on disk",
       [&](LedgerBase& t) {
         // Either change alone is in place, as the two cases before show; with both, the journal
         // and the disk each have a change to f.
         changed(t);
         t.v.journal.add_of(update_of(id(2)), other);
       },
       false},
      {"moved by the journal",
       [](LedgerBase& t) { t.v.journal.add(Op(Op::Move{id(2), link(id(1), "f"), link(kRoot, "f")})); },
       false},
      {"hard-linked",
       [&](LedgerBase& t) {
         changed(t);
         t.entries[0].paths.push_back(path({"d", "h"}));
         // The ledger has the second link too, so the names agree and it is the number of links
         // that rules the object out.
         t.ledger[id(2)].links.push_back(link(id(1), "h"));
       },
       false},
      {"renamed on disk",
       [&](LedgerBase& t) {
         changed(t);
         // The ledger still says d/f, so the object is now at another name in the same folder.
         t.entries[0].paths[0] = path({"d", "g"});
       },
       false},
      {"another ledger object at the inode",
       [&](LedgerBase& t) {
         changed(t);
         Seen other = *t.ledger[id(2)].seen;
         other.fp.mtime.nsec += 1;
         t.ledger[id(4)] = entry(ObjectKind::File, {link(id(1), "x")}, other);
       },
       false},
      {"a pending copy",
       [&](LedgerBase& t) {
         changed(t);
         // The pair is device 1 and inode 20, the place of f, as in the table of the quiet test.
         t.v.copying = {{1, 20}};
       },
       false},
      {"pushed from here", [&](LedgerBase& t) { pushed(t, commit); }, true},
      {"pushed, then updated by another commit",
       [&](LedgerBase& t) {
         pushed(t, commit);
         // The journal now holds an update by a commit other than the synced one, so it is no
         // longer just the echo of the push.
         t.v.journal.add_of(update_of(id(2)), other);
       },
       false},
      {"pushed but not applied",
       [&](LedgerBase& t) {
         pushed(t, commit);
         t.v.rows[id(2)].synced->unapplied = true;
       },
       false},
      {"pushed, held elsewhere",
       [&](LedgerBase& t) {
         pushed(t, commit);
         // The row says that the object is held at the root, while the disk, the node and the
         // synced part say d/f.
         t.v.rows[id(2)].held = std::set<Link>{link(kRoot, "f")};
       },
       false},
      {"pushed, changed again since",
       [&](LedgerBase& t) {
         pushed(t, commit);
         // The row was copied from the entry when its size was 10, so it no longer describes what
         // is on disk.
         t.entries[0].fp.size = 12;
       },
       false},
      {"pushed, base node elsewhere",
       [&](LedgerBase& t) {
         pushed(t, commit);
         t.v.nodes[id(2)].links = {link(kRoot, "f")};
       },
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Classified c = classified_after(k.change);
    // A quiet f would make the checks below mean nothing, so the case ends here if its change did
    // not unsettle the file.
    ASSERT_EQ(c.quiet[0], 0);
    EXPECT_EQ(c.in_place.contains(id(2)), k.in_place);
    EXPECT_TRUE(c.open.contains(id(2)));
    // An object in place does not open its folder.
    EXPECT_EQ(c.open_folders.contains(id(1)), !k.in_place);
  }
}

// The result must not depend on how the work is split, so one scan is classified twice and each
// table compared.
TEST(Classify, TheSameWithOneWorkerOrEight) {
  // Enough entries for several digest groups and chunks.
  std::map<ObjectId, Entry> ledger;
  ScanBuilder b;
  const ObjectId d = id(1);
  for (std::uint64_t k = 0; k < 40000; ++k) {
    const std::string name = "n" + std::to_string(k);
    // Every third entry is a symlink, starting with the first, so that both files and entries
    // compared by digest are spread over the chunks. Inodes start at 100 and stay clear of inode
    // 10, which is the folder's.
    scan::Scanned s = k % 3 ? test::scanned_file(100 + k, path({"d", name.c_str()}))
                            : test::scanned(1, 100 + k, Content::symlink(name), {path({"d", name.c_str()})});
    Seen seen = test::seen_of(s);
    // The ledger is spoilt here, not the scan: every seventh Seen gets a wrong size, and every
    // eleventh a wrong digest if it has one.
    if (k % 7 == 0) seen.fp.size += 1;
    if (k % 11 == 0 && seen.digest) seen.digest->bytes()[0] ^= 1;
    ledger[id(2 + k)] = entry(s.content.kind(), {link(d, name)}, seen);
    b.add(std::move(s));
  }
  const scan::Scanned dir = test::scanned_dir(10, path({"d"}));
  ledger[d] = entry(ObjectKind::Dir, {link(kRoot, "d")}, test::seen_of(dir));
  b.add(dir);
  View v;
  v.ledger = test::ledger_of({ledger.begin(), ledger.end()});
  const scan::ScanResult scan = b.take();
  const Classifying one(v, scan, 1);
  const Classifying eight(v, scan, 8);
  EXPECT_EQ(one.c.ids, eight.c.ids);
  EXPECT_EQ(one.c.quiet, eight.c.quiet);
  EXPECT_EQ(one.c.unsettled, eight.c.unsettled);
  EXPECT_EQ(one.c.open, eight.c.open);
  EXPECT_EQ(one.c.open_folders, eight.c.open_folders);
  EXPECT_EQ(one.c.in_place, eight.c.in_place);
  // Both outcomes must occur, or equal results would prove little. At most 5715 + 3637 = 9352 of
  // the files and links are spoilt, well below the bound of 20000.
  EXPECT_FALSE(one.c.unsettled.empty());
  EXPECT_LT(one.c.unsettled.size(), 40000u / 2);
}

// The tree of the helper tests: d (entry) with f (entry) and g (quiet), and
// e (a quiet folder record) below the root.
struct Helpers : ::testing::Test {
  LedgerBase t;
  // A member and not a local, because the Classified made in each test points to it.
  scan::ScanResult scan;
  Helpers() {
    t.ledger[id(3)] = entry(ObjectKind::File, {link(id(1), "g")}, test::seen(1, 30, test::file_content(3, 10)));
    t.ledger[id(4)] = entry(ObjectKind::Dir, {link(kRoot, "e")}, test::seen(1, 40, Content::dir()));
    t.v.ledger = test::ledger_of({t.ledger.begin(), t.ledger.end()});
    ScanBuilder b;
    // The order of adding sets the node numbers: f is 0, g is 1, d is 2 and e is 3. Slots count
    // entries and quiet records apart, so d is entry 1 and e is quiet 1.
    b.add(t.entries[0]);
    b.add_quiet(id(3), path({"d", "g"}));
    b.add(t.entries[1]);
    b.add_quiet(id(4), path({"e"}), true);
    scan = b.take();
  }
};

TEST_F(Helpers, PathsSlotsAndFolders) {
  const Classifying r(t.v, scan);
  EXPECT_EQ(r.c.folder_of(path({"x"})), kRoot);
  // The empty path is the root itself and has no folder above it.
  EXPECT_EQ(r.c.folder_of(Path{}), std::nullopt);
  EXPECT_EQ(r.c.folder_of(path({"d", "x"})), id(1));
  // A folder known only from a quiet record resolves just like a scanned one.
  EXPECT_EQ(r.c.folder_of(path({"e", "x"})), id(4));
  EXPECT_EQ(r.c.folder_of(path({"nowhere", "x"})), std::nullopt);
  // The paths are unsorted and d/b comes twice; the links come back sorted and without the repeat.
  const std::vector<Path> two = {path({"d", "b"}), path({"d", "a"}), path({"d", "b"})};
  EXPECT_EQ(r.c.links_of_paths(two), (std::vector<Link>{link(id(1), "a"), link(id(1), "b")}));
  // One path with an unknown folder makes the whole result empty instead of giving a partial list.
  const std::vector<Path> lost = {path({"d", "a"}), path({"nowhere", "a"})};
  EXPECT_EQ(r.c.links_of_paths(lost), std::nullopt);

  EXPECT_EQ(r.c.slot_of(id(2)), scan::Slot::entry(0));
  EXPECT_EQ(r.c.slot_of(id(4)), scan::Slot::quiet(1));
  EXPECT_EQ(r.c.slot_of(id(9)), std::nullopt);
  EXPECT_EQ(r.c.folder_paths(scan::Slot::entry(0)), std::vector<Path>{path({"d", "f"})});
  // For a quiet file only the folder comes back, d and not d/g, whereas the entry above gives its
  // full path.
  EXPECT_EQ(r.c.folder_paths(scan::Slot::quiet(0)), std::vector<Path>{path({"d"})});
  EXPECT_EQ(r.c.path_of_folder_node(scan::Slot::entry(1)), path({"d"}));
  EXPECT_EQ(r.c.path_of_folder_node(scan::Slot::quiet(1)), path({"e"}));
  // Quiet record 0 is the file g, so it has no path as a folder.
  EXPECT_EQ(r.c.path_of_folder_node(scan::Slot::quiet(0)), std::nullopt);

  // Quiet entries and quiet records count together: f and d, g and e make 4. Leaving out d (1) and
  // g (3) makes 2.
  EXPECT_EQ(r.c.quiet_outside({}), 4u);
  EXPECT_EQ(r.c.quiet_outside({id(1), id(3)}), 2u);
}

TEST_F(Helpers, Misidentified) {
  const Classifying r(t.v, scan);
  // Without slots there is nothing to check, so empty maps give no complaint.
  EXPECT_EQ(r.c.misidentified(t.v.ledger, {}, {}), std::nullopt);
  // The keys are node numbers. Node 3, the folder e, is left out, so its absence from identified
  // below raises no complaint.
  const std::map<std::uint32_t, scan::Slot> slots = {
      {0, scan::Slot::entry(0)}, {1, scan::Slot::quiet(0)}, {2, scan::Slot::entry(1)}};
  std::map<ObjectId, scan::Scanned> identified = {{id(1), t.entries[1]}, {id(2), t.entries[0]},
                                                  {id(3), test::scanned_file(30, path({"d", "g"}))}};
  EXPECT_EQ(r.c.misidentified(t.v.ledger, slots, identified), std::nullopt);
  // The ledger has g at inode 30. An identified entry at 31 is reported, and so is a missing one
  // after the erase below.
  identified[id(3)].fp.ino = 31;
  EXPECT_EQ(r.c.misidentified(t.v.ledger, slots, identified), "d/g was not identified as the object its inode says");
  identified.erase(id(3));
  EXPECT_EQ(r.c.misidentified(t.v.ledger, slots, identified), "d/g was not identified as the object its inode says");
  // g is put back first, so that the next message can only come from the missing d.
  identified[id(3)] = test::scanned_file(30, path({"d", "g"}));
  identified.erase(id(1));
  EXPECT_EQ(r.c.misidentified(t.v.ledger, slots, identified), "d was not identified as the object its inode says");
}

TEST_F(Helpers, Explain) {
  const Classifying r(t.v, scan);
  const Before b = t.v.before();
  // The first set is the one shown as "in the set", the second as "decided"; here only the first
  // names the object.
  const std::string f = r.c.explain(b, id(2), {id(2)}, {});
  EXPECT_THAT(f, StartsWith(id(2).to_string() +
                            ": in the set true (decided false), dirty false, named by the journal false, ledger "
                            "Some(Entry { kind: file, links: [Link { parent: " +
                            id(1).to_string() + ", name: \"f\" }], seen: Some(Seen { fp: Fingerprint { dev: 1, ino: 20"));
  EXPECT_THAT(f, HasSubstr("node 0 at [\"d/f\"], quiet true, fp Fingerprint { dev: 1, ino: 20, size: 10"));
  EXPECT_THAT(f, HasSubstr(", racy 0, digest None, links [Link { parent: " + id(1).to_string() + ", name: \"f\" }]"));
  const std::string d = r.c.explain(b, id(1), {}, {});
  EXPECT_THAT(d, HasSubstr("in the set false (decided false)"));
  EXPECT_THAT(d, HasSubstr("node 2 at [\"d\"], quiet true"));
  EXPECT_THAT(d, HasSubstr(", digest Some(" + digest(t.entries[1]).to_string() + "), links [Link { parent: " +
                           kRoot.to_string() + ", name: \"d\" }]"));
  // For a quiet file the text names its folder and not the file, as folder_paths does.
  EXPECT_THAT(r.c.explain(b, id(3), {}, {}), HasSubstr(", node 1 quiet in d"));
  // Compared in full: an object found nowhere ends after the ledger part, with no fingerprint,
  // digest or links.
  EXPECT_EQ(r.c.explain(b, id(9), {}, {}), id(9).to_string() +
                                               ": in the set false (decided false), dirty false, named by the "
                                               "journal false, ledger None, no node by inode");
}

// Without the last argument a file is compared by its fields and a symlink by its digest. With it
// set to true, the fields decide for the symlink as well.
TEST(SeenMatches, FilesByFieldsOthersByDigest) {
  const scan::Scanned f = test::scanned_file(20, path({"f"}));
  Seen s = test::seen_of(f);
  EXPECT_TRUE(seen_matches(f, s, std::nullopt));
  EXPECT_TRUE(seen_matches(f, s, std::nullopt, true));
  Seen born = s;
  // A birth time that differs is enough to fail, also with the last argument set.
  born.fp.btime = Timestamp{1, 2};
  EXPECT_FALSE(seen_matches(f, born, std::nullopt, true));
  Seen bigger = s;
  bigger.content = test::file_content(1, 11);
  EXPECT_FALSE(seen_matches(f, bigger, std::nullopt));

  const scan::Scanned l = test::scanned(1, 21, Content::symlink("t"), {path({"l"})});
  const Seen ls = test::seen_of(l);
  EXPECT_TRUE(seen_matches(l, ls, digest(l)));
  // A missing digest on either side does not match, neither here, where the caller passes none,
  // nor below, where the Seen has none.
  EXPECT_FALSE(seen_matches(l, ls, std::nullopt));
  EXPECT_TRUE(seen_matches(l, ls, std::nullopt, true));
  Seen bare = ls;
  bare.digest.reset();
  EXPECT_FALSE(seen_matches(l, bare, digest(l)));
  EXPECT_TRUE(seen_matches(l, bare, std::nullopt, true));
}

}  // namespace
}  // namespace tovik::incr
