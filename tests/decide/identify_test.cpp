#include "engine/decide/identify.h"

#include <gtest/gtest.h>

#include "decide/identify_fixture.h"

namespace tovik::identify_test {
namespace {

using Lines = std::vector<std::string>;

TEST(Identify, RenameAndMoveKeepTheObjectByInode) {
  Fixture f("1 A/; 2 A/x =hello; 3 B/");
  // x moved to B/y; a new file stands at its old place.
  f.add(entry({"A/x"}, file_content("new"), 99));
  f.add(dir_entry("A", 10));
  f.add(entry({"B/y"}, file_content("hello"), 20));
  f.add(dir_entry("B", 30));
  const auto out = f.run();
  EXPECT_EQ(placed(out), (Lines{"A/x=100", "A=1", "B/y=2", "B=3"}));
  EXPECT_EQ(out.nodes.at(oid(2)).links, (std::set<Link>{Link(oid(3), nm("y"))}));
  EXPECT_TRUE(out.nodes.count(ObjectId{}));
  EXPECT_TRUE(out.unreadable.empty());
}

TEST(Identify, ReplacedInPlaceKeepsThePlace) {
  struct Case {
    const char* name;
    bool in_base;  // else only the rows agree at the place
    Content now;
    unsigned expect;
  };
  const Case cases[] = {
      {"by the base view", true, file_content("v2"), 2},
      {"by the rows", false, file_content("v2"), 2},
      {"another kind is new", true, Content::dir(), 100},
      {"another kind by the rows is new", false, Content::symlink("t"), 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("1 A/; 2 A/x =hello");
    if (!c.in_base) {
      // The base view leaves the object out; its row still says where it was.
      Tree::Nodes nodes = f.base.nodes();
      nodes.erase(oid(2));
      f.base = Tree::from_nodes(nodes);
      f.server = f.base;
    }
    f.add(entry({"A/x"}, c.now, 77));  // a new inode
    f.add(dir_entry("A", 10));
    const auto out = f.run();
    EXPECT_EQ(placed(out), (Lines{"A/x=" + std::to_string(c.expect), "A=1"}));
  }
}

TEST(Identify, InodeReuseTakesTheExactFingerprintElseTheGreatestId) {
  for (const bool exact_on_lower : {true, false}) {
    SCOPED_TRACE(exact_on_lower);
    Fixture f("1 a =x; 2 b =y; 3 c =z");
    // Three rows once saw inode 50.
    for (unsigned n : {1u, 2u, 3u}) f.rows[oid(n)].fp.ino = 50;
    scan::Scanned s = entry({"d"}, file_content("x"), 50);
    s.fp.ctime = Timestamp{2000, 1};  // none of the rows saw this change
    if (exact_on_lower) {
      f.rows[oid(1)].fp = s.fp;
    }
    f.add(s);
    const auto out = f.run();
    EXPECT_EQ(placed(out), (Lines{exact_on_lower ? "d=1" : "d=3"}));
  }
}

TEST(Identify, InodeCandidatesNeedKindAndBirthTime) {
  Fixture f("1 a =x; 2 b/");
  f.rows[oid(1)].fp.btime = Timestamp{7, 0};
  scan::Scanned s = entry({"c"}, file_content("x"), 10);  // row 1's inode, no birth time
  f.add(s);
  f.add(entry({"e"}, file_content("q"), 20));  // row 2's inode, but a folder there
  const auto out = f.run();
  EXPECT_EQ(placed(out), (Lines{"c=100", "e=101"}));
}

TEST(Identify, CopyIntentsWinByInodeWhileKindAndBirthTimeMatch) {
  struct Case {
    const char* name;
    std::optional<CopyIs> is;
    bool copy;
  };
  const Case cases[] = {
      {"no kind recorded", std::nullopt, true},
      {"same kind and birth time", CopyIs{ObjectKind::File, Timestamp{3, 4}}, true},
      {"other birth time", CopyIs{ObjectKind::File, Timestamp{3, 5}}, false},
      {"birth time recorded, none now", CopyIs{ObjectKind::File, std::nullopt}, false},
      {"other kind", CopyIs{ObjectKind::Dir, Timestamp{3, 4}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("1 a =x");
    CopyIntent intent;
    intent.copy = oid(9);
    intent.dev = 1;
    intent.ino = 10;  // row 1's inode
    intent.is = c.is;
    intent.conflict_of = ConflictOf{oid(1), merge_test::server_rev(1)};
    f.copies.emplace_back("copy/x", intent);
    f.rows[oid(1)].fp.btime = Timestamp{3, 4};
    scan::Scanned s = entry({"a (conflict)"}, file_content("mine"), 10);
    s.fp.btime = Timestamp{3, 4};
    f.add(s);
    const auto out = f.run();
    // Without the copy, the inode names object 1.
    EXPECT_EQ(placed(out), (Lines{std::string("a (conflict)=") + (c.copy ? "9" : "1")}));
    const LNode& node = out.nodes.at(c.copy ? oid(9) : oid(1));
    EXPECT_EQ(node.conflict_of.has_value(), c.copy);
    if (c.copy) {
      EXPECT_EQ(node.conflict_of->object, oid(1));
    }
  }
}

TEST(Identify, AnObjectGoesToTheFirstEntryThatTakesIt) {
  Fixture f("1 A/; 2 A/x =hello; 3 B/");
  // Two entries at x's inode (scan order decides), and a folder at each place.
  f.add(entry({"B/x"}, file_content("hello"), 20));
  f.add(entry({"A/x"}, file_content("hello"), 20));
  f.add(dir_entry("A", 10));
  f.add(dir_entry("B", 30));
  const auto out = f.run();
  // B/x took object 2 by inode; A/x finds 2 at its place taken and is new.
  EXPECT_EQ(placed(out), (Lines{"A/x=100", "A=1", "B/x=2", "B=3"}));
}

TEST(Identify, HardLinksAreOneObjectWithEveryKnownPlace) {
  Fixture f("1 A/; 2 A/x =hello");
  // A new inode with two names: the first path finds nothing, the second
  // finds object 2 at its place; a third name under an unknown folder is
  // not a link.
  f.add(entry({"y", "A/x", "Q/z"}, file_content("hello"), 88));
  f.add(dir_entry("A", 10));
  const auto out = f.run();
  EXPECT_EQ(out.nodes.at(oid(2)).links,
            (std::set<Link>{Link(ObjectId{}, nm("y")), Link(oid(1), nm("x"))}));
}

TEST(Identify, AnEntryWithoutPathsHasNoNode) {
  Fixture f("1 a =x");
  f.add(entry({}, file_content("x"), 10));
  const auto out = f.run();
  EXPECT_FALSE(out.nodes.count(oid(1)));
  EXPECT_EQ(out.nodes.size(), 1u);  // the root
}

TEST(Identify, AnArrivalAtAPlaceComesBeforeTheBaseObject) {
  for (const bool same_kind : {true, false}) {
    SCOPED_TRACE(same_kind);
    Fixture f("1 a =x");
    Arriving a;
    a.object = oid(5);
    a.body.content = same_kind ? file_content("y") : Content::dir();
    a.links = {Link(ObjectId{}, nm("a"))};
    f.arriving[oid(5)] = a;
    f.add(entry({"a"}, file_content("y"), 66));
    const auto out = f.run();
    EXPECT_EQ(placed(out), (Lines{same_kind ? "a=5" : "a=1"}));
  }
}

TEST(Identify, OrphansGoWithTheFolderThatGotNoNode) {
  Fixture f("");
  // A new folder whose capture was incomplete gets no node, and so nothing
  // new inside it stays.
  scan::Scanned folder = dir_entry("N", 5);
  folder.incomplete = 1;
  f.add(entry({"N/M/f"}, file_content("a"), 7));
  f.add(dir_entry("N/M", 6));
  f.add(folder);
  const auto out = f.run();
  EXPECT_EQ(out.nodes.size(), 1u);
  EXPECT_EQ(out.scanned.size(), 1u);
}

TEST(Identify, ANewFolderHoldingOnlyExcludedEntriesNeedsTheServersPath) {
  for (const bool on_server : {true, false}) {
    SCOPED_TRACE(on_server);
    Fixture f("");
    if (on_server) f.server = merge_test::server_tree("7 N/");
    scan::Scanned folder = dir_entry("N", 5);
    folder.holds_excluded = folder.only_excluded = 1;
    f.add(folder);
    const auto out = f.run();
    EXPECT_EQ(out.nodes.size(), on_server ? 2u : 1u);
  }
}

TEST(Identify, UnreadAndUnreadableFoldersAreCarried) {
  Fixture f("1 A/; 2 A/x =a; 3 B/; 4 B/y =b; 5 C/; 6 C/z =c; 7 D/; 8 D/w =d");
  f.add(dir_entry("A", 10));  // contents skipped, readable
  f.add(dir_entry("B", 30));  // contents skipped, unreadable
  f.add(dir_entry("C", 50));  // listed, but could not be read
  f.add(entry({"D/w"}, file_content("d"), 80));
  f.add(dir_entry("D", 70));
  f.scan.skipped = {path_of("A"), path_of("B")};
  f.scan.unreadable = {path_of("B")};
  f.scan.unreadable_folders = {path_of("C")};
  // Skipped contents of a skipped folder: its own node comes from the scan,
  // and so is not carried.
  const auto out = f.run();
  EXPECT_FALSE(out.nodes.at(oid(1)).carried);
  EXPECT_TRUE(out.nodes.at(oid(2)).carried);
  EXPECT_TRUE(out.nodes.at(oid(4)).carried);
  EXPECT_TRUE(out.nodes.at(oid(6)).carried);
  EXPECT_FALSE(out.nodes.at(oid(8)).carried);
  EXPECT_EQ(out.unreadable, (std::set<ObjectId>{oid(4), oid(6)}));
  EXPECT_FALSE(out.scanned.count(oid(2)));
  EXPECT_EQ(out.nodes.at(oid(2)).links, (std::set<Link>{Link(oid(1), nm("x"))}));
}

TEST(Identify, SkippedInodesAndAnIncompleteScanCarry) {
  {
    Fixture f("1 a =x; 2 b =y");
    f.scan.skipped_inodes = {{1, 10}};
    const auto out = f.run();
    EXPECT_TRUE(out.nodes.count(oid(1)));
    EXPECT_FALSE(out.nodes.count(oid(2)));
  }
  {
    Fixture f("1 A/; 2 A/x =x; 3 b =y");
    f.server = merge_test::server_tree("1 A/; 2 A/x =x; 3 b =y; 4 A/s =s");
    f.rows[oid(4)] = agreed_row(*f.server.find(oid(4)), 40);
    f.add(dir_entry("A", 10));
    f.scan.skipped_without_inode = true;
    const auto out = f.run();
    for (unsigned n : {2u, 3u, 4u}) EXPECT_TRUE(out.nodes.at(oid(n)).carried) << n;
    EXPECT_FALSE(out.nodes.at(oid(1)).carried);
    EXPECT_TRUE(out.unreadable.empty());
  }
}

TEST(Identify, TheBaseSideFollowsConfirmedCommits) {
  Fixture f("1 a =x; 2 b =y; 3 c =z");
  const OpId mine = OpId::random(), seen = OpId::random();
  f.rows[oid(1)].synced->commit = seen;
  f.confirmed = {seen};
  f.rows[oid(2)].synced->commit = mine;  // not confirmed, the server holds it as agreed
  f.rows[oid(3)].synced->commit = mine;  // not confirmed, not on the server
  Tree::Nodes on_server = f.server.nodes();
  on_server.erase(oid(3));
  on_server[oid(2)].links = {Link(ObjectId{}, nm("moved"))};
  f.server = Tree::from_nodes(on_server);
  const auto out = f.run();
  EXPECT_TRUE(out.shared.at(oid(1)).body && out.shared.at(oid(1)).links);
  EXPECT_TRUE(out.shared.at(oid(2)).body);
  EXPECT_FALSE(out.shared.at(oid(2)).links);
  EXPECT_FALSE(out.shared.count(oid(3)));
}

TEST(Identify, HeldRowsAwayFromTheirPlacesHaveNoBaseSideUnlessFound) {
  for (const bool found : {true, false}) {
    Fixture f("1 a =x");
    f.rows[oid(1)].held = std::set<Link>{Link(ObjectId{}, nm("elsewhere"))};
    if (found) f.add(entry({"a"}, file_content("x"), 10));
    const auto out = f.run();
    EXPECT_EQ(out.shared.count(oid(1)), found ? 1u : 0u);
  }
}

// The root has no places, so the rows' record of where it is held never
// meets where it was synced: it keeps its base, and what it stands for
// here is the agreed metadata with only this device's own changes laid
// over it, not the birth time of this device's folder.
TEST(Identify, TheRootKeepsItsBaseWhateverItsHeldPlaces) {
  Fixture f("1 a =x");
  Tree::Nodes nodes = f.base.nodes();
  Node& root = nodes[ObjectId{}];
  root.body.metadata.mode = 0755;
  root.body.metadata.btime = Timestamp{5, 0};  // the first device's folder
  f.base = f.server = Tree::from_nodes(nodes);
  Row row = agreed_row(root, 1);
  row.synced->applied.btime = row.scan.btime = Timestamp{9, 0};  // this device's folder
  row.held = std::set<Link>{};
  f.rows[ObjectId{}] = row;
  f.scan.root = entry({}, Content::dir(), 1);
  f.scan.root.paths.clear();
  f.scan.root.metadata = row.scan;
  f.add(entry({"a"}, file_content("x"), 10));
  const auto out = f.run();
  ASSERT_TRUE(out.shared.count(ObjectId{}));
  EXPECT_TRUE(out.shared.at(ObjectId{}).body);
  EXPECT_EQ(out.nodes.at(ObjectId{}).apply_from, root.body.metadata);
  EXPECT_EQ(out.nodes.at(ObjectId{}).stored, root.body.metadata);
}

TEST(Identify, StoredMetadataRebasesLocalChangesOnTheAgreedOnes) {
  Fixture f("1 a =x #644; 2 b =y #644");
  // Object 1 was made executable here.
  scan::Scanned a = entry({"a"}, file_content("x"), 10);
  a.metadata.mode = 0755;
  f.add(a);
  scan::Scanned b = entry({"b"}, file_content("y"), 20);
  b.metadata.mode = 0600;
  b.incomplete = 1;
  f.add(b);
  const auto out = f.run();
  EXPECT_EQ(out.nodes.at(oid(1)).stored.mode, 0755u);
  EXPECT_EQ(out.nodes.at(oid(1)).apply_from.mode, 0755u);
  // An incomplete capture stands for the agreed metadata.
  EXPECT_EQ(out.nodes.at(oid(2)).stored.mode, 0644u);
  EXPECT_EQ(out.nodes.at(oid(2)).apply_from.mode, 0644u);
}

TEST(Identify, AServerObjectFoundHereJoinsItsMetadata) {
  Fixture f("", false);
  f.server = merge_test::server_tree("3 c =z #644");
  f.rows[oid(3)] = agreed_row(*f.server.find(oid(3)), 30);
  f.rows[oid(3)].synced.reset();  // seen here, never agreed
  scan::Scanned c = entry({"c"}, file_content("z"), 30);
  c.metadata.mode = 0700;
  f.add(c);
  const auto out = f.run();
  const LNode& node = out.nodes.at(oid(3));
  EXPECT_EQ(node.stored.mode, 0744u);  // the server's, with the execute bit it can read
  EXPECT_EQ(node.apply_from.mode, 0700u);
}

TEST(Identify, FolderTimesAndUnappliedRowsChooseTheStartingMetadata) {
  Fixture f("1 A/ #755; 2 B/ #755");
  f.rows[oid(1)].synced->folder_time = Timestamp{500, 0};
  f.rows[oid(1)].synced->applied.mtime = Timestamp{400, 0};
  f.rows[oid(2)].synced->unapplied = true;
  scan::Scanned a = dir_entry("A", 10);
  a.metadata.mode = 0755;
  a.metadata.mtime = Timestamp{900, 0};
  scan::Scanned b = dir_entry("B", 20);
  b.metadata.mode = 0700;
  f.add(a);
  f.add(b);
  const auto out = f.run();
  // The agreed folder time stands in for what the folder's own changes did
  // to its time; the apply starts from the time on disk.
  EXPECT_EQ(out.nodes.at(oid(1)).stored.mtime, (Timestamp{500, 0}));
  EXPECT_EQ(out.nodes.at(oid(1)).apply_from.mtime, (Timestamp{900, 0}));
  EXPECT_EQ(out.nodes.at(oid(2)).stored.mode, 0755u);
  EXPECT_EQ(out.nodes.at(oid(2)).apply_from.mode, 0700u);
}

TEST(Identify, TheSameIdSourceGivesTheSameResult) {
  const auto once = [] {
    Fixture f("1 A/; 2 A/x =hello");
    f.add(entry({"A/n1"}, file_content("1"), 501));
    f.add(entry({"A/n2"}, file_content("2"), 502));
    f.add(dir_entry("A", 10));
    f.add(dir_entry("Z", 503));
    return f.run();
  };
  const auto a = once();
  EXPECT_EQ(a, once());
  // Folders are numbered first.
  EXPECT_EQ(placed(a), (Lines{"A/n1=101", "A/n2=102", "A=1", "Z=100"}));
}

}  // namespace
}  // namespace tovik::identify_test
