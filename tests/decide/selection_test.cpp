// The selection's answers for scanned entries, and how it follows kept
// copies, rechecks unheld places and keeps out entries whose folder moves.

#include <sys/stat.h>
#include <unistd.h>

#include "decide/selection_testutil.h"
#include "fs/fsops_testutil.h"

namespace tovik::selection {
namespace {

using namespace testing;

// Works on real files in a temporary folder, so the inodes and birth times that the selection
// compares come from the file system.
class SelectionDisk : public ::testing::Test {
 protected:
  void SetUp() override { root_.emplace(fsops::Dir::open(tmp_.path()).take()); }

  void make_file(const std::string& rel) { testutil::write_file(tmp_ / rel, "x"); }
  void make_dir(const std::string& rel) { ASSERT_EQ(::mkdir((tmp_ / rel).c_str(), 0755), 0); }
  // A rename keeps the inode, and following a kept copy to its new place depends on that.
  void move(const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename((tmp_ / from).c_str(), (tmp_ / to).c_str()), 0);
  }
  // Opens the folder that holds the entry and asks for the last name in it. The path must not be
  // empty: the size minus one would wrap around and there would be no last name.
  fsops::Stat stat(const Path& p) {
    auto dir = root_->open_path(std::span<const Name>(p.data(), p.size() - 1)).take();
    return dir.stat(p.back().bytes()).take();
  }
  // Describes the entry as it is on the disk now. Call it before a move to get a copy that has the
  // old path and the right inode.
  KeptCopy copy_of(const Path& p, std::optional<ObjectId> was = std::nullopt) {
    const fsops::Stat st = stat(p);
    return KeptCopy{st.dev, st.ino, st.btime, p, was};
  }
  // A synced row with the same device, inode and birth time as the entry, so that holds_inode() is
  // true for the two.
  Row row_of(const Path& p) {
    const fsops::Stat st = stat(p);
    Row r = row_at(st.dev, st.ino);
    r.fp.btime = st.btime;
    return r;
  }

  testutil::TempDir tmp_;
  std::optional<fsops::Dir> root_;
};

// W sorts before Y, which decides the holder when both have rows for one inode.
const ObjectId W = id(20), Y = id(21);

TEST_F(SelectionDisk, LeavesOutByRules) {
  make_dir("build");
  make_file("a.log");
  make_file("build.txt");
  const Selection s = with_rules("build/\n*.log\n");
  const Tree t;
  Rows rows;
  const RowsByInode by_inode(rows);
  // Empty trees and no rows mean that nothing is synced, so the rules alone decide.
  const View v = Selection().view(t, t, rows);
  std::vector<SeenCopy> seen;
  EXPECT_TRUE(s.leaves_out(path({"build"}), stat(path({"build"})), v, by_inode, seen));
  EXPECT_TRUE(s.leaves_out(path({"a.log"}), stat(path({"a.log"})), v, by_inode, seen));
  EXPECT_FALSE(s.leaves_out(path({"build.txt"}), stat(path({"build.txt"})), v, by_inode, seen));
  // Only matches with kept copies are noted here; entries left out by a rule add nothing.
  EXPECT_TRUE(seen.empty());
  // The rough check gets neither a view nor the index, so it cannot take synced objects into
  // account.
  EXPECT_TRUE(s.leaves_out_roughly(path({"build"}), stat(path({"build"}))));
  EXPECT_FALSE(s.leaves_out_roughly(path({"build.txt"}), stat(path({"build.txt"}))));
}

TEST_F(SelectionDisk, KeptCopyRenamedIsFollowedByInode) {
  make_dir("docs");
  Excluded e;
  // Recorded before the rename, so its path is out of date by the time the entry is looked at.
  e.copies = {copy_of(path({"docs"}), W)};
  Selection s(e, rules::Rules());
  move("docs", "papers");

  const Tree t;
  Rows rows;
  const RowsByInode by_inode(rows);
  const View v = s.view(t, t, rows);
  std::vector<SeenCopy> seen;
  EXPECT_TRUE(s.leaves_out(path({"papers"}), stat(path({"papers"})), v, by_inode, seen));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].by_inode);
  // The index of the matched copy in copies().
  EXPECT_EQ(seen[0].copy, 0u);
  EXPECT_TRUE(s.leaves_out_roughly(path({"papers"}), stat(path({"papers"}))));

  // True because a path changed. The copy takes the new path and keeps the object it was.
  EXPECT_TRUE(s.follow_copies(seen));
  ASSERT_EQ(s.copies().size(), 1u);
  EXPECT_EQ(s.copies()[0].path, path({"papers"}));
  EXPECT_EQ(s.copies()[0].was, W);
  // Nothing more to follow the second time.
  EXPECT_FALSE(s.follow_copies(seen));
}

TEST_F(SelectionDisk, NewEntryAtAMovedCopysPlaceBecomesASecondCopy) {
  make_dir("docs");
  Excluded e;
  e.copies = {copy_of(path({"docs"}), W)};
  Selection s(e, rules::Rules());
  // The moved folder still uses its inode, so the new file at the old name is sure to get a
  // different one.
  move("docs", "moved");
  make_file("docs");

  const Tree t;
  Rows rows;
  const RowsByInode by_inode(rows);
  const View v = s.view(t, t, rows);
  std::vector<SeenCopy> seen;
  // The copy's path matches but its inode does not, so this match is by path; the moved folder
  // below matches by inode.
  EXPECT_TRUE(s.leaves_out(path({"docs"}), stat(path({"docs"})), v, by_inode, seen));
  EXPECT_TRUE(s.leaves_out(path({"moved"}), stat(path({"moved"})), v, by_inode, seen));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].by_inode);
  EXPECT_TRUE(seen[1].by_inode);

  // One copy was seen in two places. The inode match moves the copy itself to "moved", and the
  // path match adds a second copy for "docs" with the same former object.
  EXPECT_TRUE(s.follow_copies(seen));
  ASSERT_EQ(s.copies().size(), 2u);
  EXPECT_EQ(s.copies()[0].path, path({"moved"}));
  EXPECT_EQ(s.copies()[0].ino, stat(path({"moved"})).ino);
  EXPECT_EQ(s.copies()[1].path, path({"docs"}));
  EXPECT_EQ(s.copies()[1].ino, stat(path({"docs"})).ino);
  EXPECT_EQ(s.copies()[1].was, W);
  // Both are found by inode from now on.
  EXPECT_TRUE(s.leaves_out_roughly(path({"elsewhere"}), stat(path({"docs"}))));
}

TEST_F(SelectionDisk, SyncedEntriesAreNotKeptCopies) {
  make_dir("docs");
  make_file("other");
  Excluded e;
  KeptCopy by_path{0, 0, std::nullopt, path({"docs"}), W};  // `exclude` without the local copy
  e.copies = {by_path};
  const Selection s(e, rules::Rules());
  const Tree t;
  std::vector<SeenCopy> seen;

  // Unknown entry at the copy's path: left out, matched by path.
  {
    Rows rows;
    const RowsByInode by_inode(rows);
    const View v = s.view(t, t, rows);
    EXPECT_TRUE(s.leaves_out(path({"docs"}), stat(path({"docs"})), v, by_inode, seen));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].by_inode);
  }
  // A synced row holds the entry's inode: not left out.
  {
    // The index finds this row as the holder of the entry's inode, which outweighs the copy's
    // matching path.
    Rows rows = {{Y, row_of(path({"docs"}))}};
    const RowsByInode by_inode(rows);
    const View v = s.view(t, t, rows);
    // Empties the list, as the block before left its match in it.
    seen.clear();
    EXPECT_FALSE(s.leaves_out(path({"docs"}), stat(path({"docs"})), v, by_inode, seen));
    EXPECT_TRUE(seen.empty());
  }
  // The path is a synced object of the base tree: not left out.
  {
    const Tree base = tree({{Y, folder({top("docs")})}});
    // This row has some other inode, so the index does not name a holder. What keeps the entry in
    // is the base tree, where its path belongs to Y.
    Rows rows = {{Y, row_at(7, 7)}};
    const RowsByInode by_inode(rows);
    const View v = s.view(base, t, rows);
    EXPECT_FALSE(s.leaves_out(path({"docs"}), stat(path({"docs"})), v, by_inode, seen));
  }
  // ... unless that object is the one the copy was.
  {
    Excluded mine;
    // Here the synced object and the object the copy was are both Y, so the row does not speak
    // against leaving the entry out.
    mine.copies = {copy_of(path({"docs"}), Y)};
    const Selection s2(mine, rules::Rules());
    const Tree server = tree({{Y, folder({top("docs")})}});
    Rows rows = {{Y, row_of(path({"docs"}))}};
    const RowsByInode by_inode(rows);
    const View v = s2.view(t, server, rows);
    seen.clear();
    EXPECT_TRUE(s2.leaves_out(path({"docs"}), stat(path({"docs"})), v, by_inode, seen));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].by_inode);
  }
  // The inode of "other" belongs to no copy, so this match comes from the path alone.
  EXPECT_TRUE(s.leaves_out_roughly(path({"docs"}), stat(path({"other"}))));
  EXPECT_FALSE(s.leaves_out_roughly(path({"other"}), stat(path({"other"}))));
}

TEST_F(SelectionDisk, InodeMatchesNeedEqualBirthTimes) {
  make_file("f");
  KeptCopy c = copy_of(path({"f"}));
  const fsops::Stat st = stat(path({"f"}));
  EXPECT_TRUE(same_inode(c, st));
  // Makes the birth times differ whether or not the file system gives one: a known time is
  // removed, a missing one is filled in.
  c.btime = c.btime ? std::nullopt : std::optional<Timestamp>(Timestamp{1, 2});
  EXPECT_FALSE(same_inode(c, st));
  KeptCopy none = copy_of(path({"f"}));
  // In a copy, inode 0 stands for no inode, so two zeros do not match. Without that rule, copies
  // known by path only could match each other's entries.
  none.ino = 0;
  fsops::Stat zero = st;
  zero.ino = 0;
  EXPECT_FALSE(same_inode(none, zero));

  Row r = row_of(path({"f"}));
  EXPECT_TRUE(holds_inode(r, st));
  r.fp.ino = 0;
  EXPECT_TRUE(holds_inode(r, zero));  // no exception for 0
  r.fp.btime = Timestamp{5, 5};
  // Expects whatever comparing the two birth times gives, so the check does not depend on what the
  // file system reports.
  EXPECT_EQ(holds_inode(r, zero), zero.btime == r.fp.btime);

  // The index answers the first holder in id order, leaving one out.
  Rows rows = {{Y, row_of(path({"f"}))}, {W, row_of(path({"f"}))}};
  const RowsByInode by_inode(rows);
  EXPECT_EQ(by_inode.holder(st), W);
  // The second argument is the id to pass over, so the next holder in order, Y, is found.
  EXPECT_EQ(by_inode.holder(st, W), Y);
  EXPECT_EQ(by_inode.holder(zero), std::nullopt);
}

TEST_F(SelectionDisk, RecheckUnheld) {
  make_dir("d");
  // The only entry on the disk below "d"; the other links in the tree have nothing at their names.
  make_file("d/Here");
  const ObjectId Dd = id(1), A = id(2), B = id(3), C = id(4), E = id(5);
  // E's parent is not in the tree, so no path can be worked out for it.
  const Tree t = tree({{Dd, folder({top("d")})},
                       {A, file({link(Dd, "Here")})},
                       {B, file({link(Dd, "gone")})},
                       {C, file({link(Dd, "other")})},
                       {E, file({link(id(9), "lost")})}});
  Excluded e;
  e.unheld = {
      Unheld{A, link(Dd, "Here"), "its name is on the disk now", true},
      Unheld{B, link(Dd, "gone"), "nothing at the name", true},
      Unheld{C, link(Dd, "other"), "not a twin", false},
      Unheld{C, link(Dd, "moved"), "no longer this link", false},
      Unheld{id(40), top("x"), "not live", false},
      Unheld{E, link(id(9), "lost"), "no path", true},
  };
  Selection s(e, rules::Rules());
  // Entries go if their object or link is no longer in the tree. Twins also go once their name can
  // be looked up and is either there or has nothing at it. E cannot be looked up and stays, and so
  // does the entry for "other", which is no twin.
  EXPECT_TRUE(s.recheck_unheld(*root_, t));
  std::vector<std::string> left;
  for (const Unheld& u : s.unheld()) left.push_back(u.why);
  EXPECT_EQ(left, (std::vector<std::string>{"not a twin", "no path"}));
  // A second pass drops nothing more, so it reports no change.
  EXPECT_FALSE(s.recheck_unheld(*root_, t));
}

TEST_F(SelectionDisk, KeepOutWhatMoves) {
  make_dir("a");
  make_file("a/tmp");
  make_file("a/local.log");
  make_file("a/linked");
  // A second hard link to the synced file, which makes it differ from the synced folder "cache".
  ASSERT_EQ(::link((tmp_ / "a/linked").c_str(), (tmp_ / "a/linked2").c_str()), 0);
  make_dir("a/cache");
  make_file("stay");
  // The rules with a leading slash name places under "a", so they stop matching once the folder is
  // "b"; "*.log" matches in both.
  Selection s = with_rules("/a/tmp\n*.log\n/a/linked\n/a/cache/\n/stay\n");
  Rows rows = {{Y, row_of(path({"a", "linked"}))}, {W, row_of(path({"a", "cache"}))}};
  const RowsByInode by_inode(rows);
  // Maps the old path of a moving folder to its new one. The entries below it are found through
  // this one pair.
  const std::map<Path, Path> moves = {{path({"a"}), path({"b"})}};
  // The last three test the edges: an entry that is not on the disk, the empty path, and one
  // listed twice. None of them adds a copy.
  const std::vector<Path> left_out = {path({"a", "tmp"}),    path({"a", "local.log"}), path({"a", "linked"}),
                                      path({"a", "cache"}),  path({"stay"}),           path({"a", "missing"}),
                                      path({}),              path({"a", "tmp"})};
  const std::vector<Path> kept = s.keep_out_what_moves(*root_, left_out, moves, by_inode);
  // "*.log" matches in the new place too; the hard-linked synced file is
  // left to the round; "stay" does not move; the second "a/tmp" is a copy
  // already.
  EXPECT_EQ(kept, (std::vector<Path>{path({"a", "tmp"}), path({"a", "cache"})}));
  ASSERT_EQ(s.copies().size(), 2u);
  // No row holds the inode of "a/tmp", so its copy has no former object. For "a/cache" the index
  // finds W, and the copy keeps that id.
  EXPECT_EQ(s.copies()[0], copy_of(path({"a", "tmp"})));
  EXPECT_EQ(s.copies()[1], copy_of(path({"a", "cache"}), W));
  EXPECT_EQ(kept_out_notice(kept[0]),
            "a/tmp: its folder is moving, and the rule that leaves it out would not match there; it stays out, "
            "and `tovik include --merge` brings it in");
  // The kept copies leave the entries out by inode wherever they go.
  EXPECT_TRUE(s.leaves_out_roughly(path({"b", "tmp"}), stat(path({"a", "tmp"}))));
}

}  // namespace
}  // namespace tovik::selection
