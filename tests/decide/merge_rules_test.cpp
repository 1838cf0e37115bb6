// The merge's rules, one case a row: the three trees, the expected tree and
// the expected reports.
#include <gtest/gtest.h>

#include "merge_fixture.h"

namespace tovik::merge_test {
namespace {

namespace rt = report_text;

// Runs whole merges on trees written as text and compares the outcome exactly. Each Row of kRows
// becomes one test of the Rules suite: its three trees are parsed and merged, and the result and
// reports are rendered back to text. The ConflictCopies cases read fields of Merged that this text
// does not show, such as the revision in a mark, and the Names cases call the naming helpers
// without a merge. A merge takes its new ids from the counter it is given, so each case starts its
// own; in the table the first new id is 100.
struct Row {
  std::string name;
  std::string base;
  std::string local;
  std::string server;
  std::string expect;
  std::vector<std::string> reports;
  // Object numbers for the view's holding set, empty unless a row gives them. With folder 1 here,
  // a folder deleted on this device and unchanged on the server stays; without it the same
  // deletion goes through.
  std::set<unsigned> holding = {};
  // Object numbers for the view's out set. The row's server text leaves such an object out, so the
  // merge can tell it from a deleted one only by this set: changed here, object 2 comes back under
  // the new id 100 if listed and under its own id if not.
  std::set<unsigned> out = {};
};

// Has to write the same form as render does for reports, since the two are compared as text. The
// string_view is turned into a string so that it can be joined with +.
std::string r(ReportKind kind, unsigned id, std::string_view detail) {
  return std::string(kind_name(kind)) + " " + std::to_string(id) + ": " + std::string(detail);
}

// These stand before kRows because it reads them, and the constants of one source file are
// initialised in the order they are written. The name is made of the id's hex digits, so it
// differs for each object.
const std::string kRec5 = "recovered-" + oid(5).to_string();
const std::string kRec9 = "recovered-" + oid(9).to_string();

// Read a row as base, this device, server, result, reports. In the first, object 2 is v1 in the
// base, v2 here and v3 on the server: the server's bytes keep the id and the name, and v2 goes to
// new object 100, whose ~2 names the original. In a name collision with a server object the
// renamed one keeps its own id, and ~N names the object that holds the place. A row with two
// reports lists them as reports sort, by kind, then object, then detail.
const Row kRows[] = {
    {"divergent edits give a conflict copy of this device's bytes",
     "1 A/; 2 A/report.txt =v1", "1 A/; 2 A/report.txt =v2", "1 A/; 2 A/report.txt =v3",
     "1 A/; 2 A/report.txt =v3; 100 A/report (conflict dev T).txt =v2 ~2",
     {r(ReportKind::ConflictCopy, 100, rt::kConflictCopy)}},
    {"a taken copy name takes the counter form",
     "1 A/; 2 A/report.txt =v1", "1 A/; 2 A/report.txt =v2",
     "1 A/; 2 A/report.txt =v3; 3 A/report (conflict dev T).txt =old",
     "1 A/; 2 A/report.txt =v3; 3 A/report (conflict dev T).txt =old; "
     "100 A/report (conflict dev T 2).txt =v2 ~2",
     {r(ReportKind::ConflictCopy, 100, rt::kConflictCopy)}},
    {"a copy name that this device uses is taken too",
     "1 A/; 2 A/report.txt =v1", "1 A/; 2 A/report.txt =v2; 3 A/report (conflict dev T).txt =mine",
     "1 A/; 2 A/report.txt =v3",
     "1 A/; 2 A/report.txt =v3; 3 A/report (conflict dev T).txt =mine; "
     "100 A/report (conflict dev T 2).txt =v2 ~2",
     {r(ReportKind::ConflictCopy, 100, rt::kConflictCopy)}},
    {"inside a git folder the copy takes the tag form",
     "1 repo.git/; 2 repo.git/config =v1", "1 repo.git/; 2 repo.git/config =v2",
     "1 repo.git/; 2 repo.git/config =v3",
     "1 repo.git/; 2 repo.git/config =v3; 100 repo.git/config.conflict-dev-T =v2 ~2",
     {r(ReportKind::ConflictCopy, 100, rt::kConflictCopy)}},
    {"deep below a git folder too",
     "1 .git/; 3 .git/refs/; 2 .git/refs/HEAD =v1", "1 .git/; 3 .git/refs/; 2 .git/refs/HEAD =v2",
     "1 .git/; 3 .git/refs/; 2 .git/refs/HEAD =v3",
     "1 .git/; 3 .git/refs/; 2 .git/refs/HEAD =v3; 100 .git/refs/HEAD.conflict-dev-T =v2 ~2",
     {r(ReportKind::ConflictCopy, 100, rt::kConflictCopy)}},
    {"the same bytes on both sides make no copy",
     "2 a =v1 #644", "2 a =v2 #644", "2 a =v2 #644", "2 a =v2 #644", {}},
    {"a hard-linked file edited on both sides: the copy takes each name",
     "2 a =v1; 2 b", "2 a =v2; 2 b", "2 a =v3; 2 b",
     "2 a =v3; 2 b; 100 a (conflict dev T) =v2 ~2; 100 b (conflict dev T)",
     {r(ReportKind::ConflictCopy, 100, rt::kConflictCopy)}},
    {"an edit here and a rename on the server meet",
     "2 a =v1", "2 a =v2", "2 b =v1", "2 b =v2", {}},
    {"a rename here and an edit on the server meet",
     "1 A/; 2 a =v1", "1 A/; 2 A/z =v1", "1 A/; 2 a =v2", "1 A/; 2 A/z =v2", {}},
    {"deleted here and renamed on the server: the server's comes back",
     "2 a.txt =v1", "", "2 b.txt =v1", "2 b.txt =v1",
     {r(ReportKind::EditSurvivedDelete, 2, rt::kDeletedHereChangedThere)}},
    {"deleted here and untouched on the server: gone",
     "1 A/; 2 A/f =v1", "", "1 A/; 2 A/f =v1", "", {}},
    {"a deleted folder the server holds something out of view in stays",
     "1 A/", "", "1 A/", "1 A/", {r(ReportKind::KeptForChild, 1, rt::kServerHoldsInside)}, {1}},
    {"changed here and deleted on the server: the change stays",
     "2 a.txt =v1", "2 a.txt =v2", "", "2 a.txt =v2",
     {r(ReportKind::EditSurvivedDelete, 2, rt::kChangedHereDeletedThere)}},
    {"unchanged here and deleted on the server: gone",
     "2 a.txt =v1", "2 a.txt =v1", "", "", {}},
    {"carried and gone on the server: gone without a report",
     "2 a.txt =v1", "2 a.txt =v1 !c", "", "", {}},
    {"carried: the server's version decides",
     "2 a.txt =v1", "2 a.txt =v9 !c", "2 b.txt =v2", "2 b.txt =v2", {}},
    {"new on this device, or new on the server: taken as it is",
     "", "3 mine =m", "4 theirs =t", "3 mine =m; 4 theirs =t", {}},
    {"moved to two folders: the server's move stands",
     "1 A/; 3 B/; 4 C/; 2 A/f =v1", "1 A/; 3 B/; 4 C/; 2 B/f =v1",
     "1 A/; 3 B/; 4 C/; 2 C/f =v1", "1 A/; 3 B/; 4 C/; 2 C/f =v1",
     {r(ReportKind::MoveConflict, 2, rt::kMoveConflict)}},
    {"moved on both sides to the same place: silent",
     "1 A/; 3 B/; 2 A/f =v1", "1 A/; 3 B/; 2 B/g =v1", "1 A/; 3 B/; 2 B/g =v1",
     "1 A/; 3 B/; 2 B/g =v1", {}},
    {"hard-link names removed on both sides, unchanged: deleted",
     "2 a =x; 2 b", "2 b =x", "2 a =x", "", {}},
    {"hard-link names removed on both sides, changed here: the server's names stay",
     "2 a =x; 2 b", "2 b =y", "2 a =x", "2 a =y",
     {r(ReportKind::EditSurvivedDelete, 2, rt::kEveryNameRemoved)}},
    {"a folder given a second name keeps the server's",
     "1 A/", "1 A/; 1 B/", "1 A/", "1 A/", {}},
    {"two new files of one name: the server's keeps it",
     "", "5 n.txt =mine", "6 n.txt =theirs",
     "5 n (conflict dev T).txt =mine ~6; 6 n.txt =theirs",
     {r(ReportKind::SameNameKeptBoth, 5, rt::same_name_kept_both(nm("n.txt")))}},
    {"a name collision inside a git folder takes the tag form",
     "1 x.git/", "1 x.git/; 5 x.git/HEAD =mine", "1 x.git/; 6 x.git/HEAD =theirs",
     "1 x.git/; 5 x.git/HEAD.conflict-dev-T =mine ~6; 6 x.git/HEAD =theirs",
     {r(ReportKind::SameNameKeptBoth, 5, rt::same_name_kept_both(nm("HEAD")))}},
    {"a new local folder and a new server file of one name are not paired",
     "", "5 n/", "6 n =theirs", "5 n (conflict dev T)/ ~6; 6 n =theirs",
     {r(ReportKind::SameNameKeptBoth, 5, rt::same_name_kept_both(nm("n")))}},
    {"renamed onto one name on the two sides: the server's owner keeps it",
     "2 a =x; 3 b =y", "2 a =x; 3 c =y", "2 c =x; 3 b =y",
     "2 c =x; 3 c (conflict dev T) =y ~2",
     {r(ReportKind::SameNameKeptBoth, 3, rt::same_name_kept_both(nm("c")))}},
    {"crossed moves forming a cycle: this device's move is undone",
     "1 A/; 2 B/", "2 B/; 1 B/A/", "1 A/; 2 A/B/", "1 A/; 2 A/B/",
     {r(ReportKind::CycleRefused, 1, rt::kCycleRefused)}},
    {"a file added inside a folder deleted on the server: the folder comes back",
     "1 A/", "1 A/; 2 A/new =x", "", "1 A/; 2 A/new =x",
     {r(ReportKind::KeptForChild, 1, rt::kSomethingSurvives)}},
    {"a folder deleted here that the server added to: it comes back",
     "1 A/; 2 A/old =x", "", "1 A/; 2 A/old =x; 3 A/new =y", "1 A/; 3 A/new =y",
     {r(ReportKind::KeptForChild, 1, rt::kSomethingSurvives)}},
    {"a name in a folder known nowhere becomes a recovered name",
     "", "5 @9/f =x", "", "5 " + kRec5 + " =x", {}},
    {"a folder the server knows but deleted comes back under a recovered name",
     "", "5 @9/f =x", "9 -/", "9 " + kRec9 + "/; 5 " + kRec9 + "/f =x",
     {r(ReportKind::KeptForChild, 9, rt::kSomethingSurvives)}},
    {"new local folders in a loop: one goes to the root under a recovered name",
     "", "5 @6/a/; 6 @5/b/", "", "5 " + kRec5 + "/; 6 " + kRec5 + "/b/",
     {r(ReportKind::CycleRefused, 5, rt::kCycleRefused)}},
    {"a new folder with two names keeps its first",
     "", "5 x/; 5 y/", "", "5 x/", {}},
    {"two objects of this device at one place: the smaller id keeps it, unmarked",
     "", "5 n =a; 6 n =b", "", "5 n =a; 6 n (conflict dev T) =b",
     {r(ReportKind::SameNameKeptBoth, 6, rt::same_name_kept_both(nm("n")))}},
    {"everything carried: the server's tree as it is",
     "1 A/; 2 A/f =x; 3 g =y", "1 A/ !c; 2 A/f =x !c; 3 g =y !c",
     "1 B/; 2 B/f =z; 4 h =w", "1 B/; 2 B/f =z; 4 h =w", {}},
    {"changed here, moved out of view on the server: a new entry",
     "2 a =v1", "2 a =v2", "", "100 a =v2",
     {r(ReportKind::EditSurvivedDelete, 2, rt::kChangedHereDeletedThere),
      r(ReportKind::EditSurvivedDelete, 100, rt::kMovedOutOfView)},
     {}, {2}},
    {"mode changed on both sides: the server's, with a note",
     "2 f =x #644", "2 f =x #600", "2 f =x #755", "2 f =x #755",
     {r(ReportKind::MetadataConflict, 2, "mode: kept 755 from the server; this device had 600")}},
    {"mode changed here only: this device's",
     "2 f =x #644", "2 f =x #600", "2 f =y #644", "2 f =y #600", {}},
    {"folders made on both sides are one; so are equal files inside",
     "", "3 A/; 4 A/f =same", "5 A/; 6 A/f =same", "5 A/; 6 A/f =same", {}},
    {"folders made on both sides, different files inside: they collide",
     "", "3 A/; 4 A/f =mine", "5 A/; 6 A/f =theirs", "5 A/; 4 A/f (conflict dev T) =mine ~6; 6 A/f =theirs",
     {r(ReportKind::SameNameKeptBoth, 4, rt::same_name_kept_both(nm("f")))}},
    {"separate local copies of a hard-linked server file become its links",
     "", "4 a =same; 5 b =same", "6 a =same; 6 b", "6 a =same; 6 b",
     {r(ReportKind::Linked, 6, rt::linked(nm("b")))}},
    {"an adopted file gains the execute bits it had here",
     "", "4 f =x #755", "6 f =x #644", "6 f =x #755", {}},
    {"an adopted file gains only the owner's execute bit",
     "", "4 f =x #700", "6 f =x #644", "6 f =x #744",
     {r(ReportKind::MetadataConflict, 6,
        "mode: 744, the server's 644 with the execute bits this device had; this device had 700")}},
    {"server objects the base holds at no place are new here: a folder made at their place is one with them",
     "5 -/; 6 - =old; 7 - =same", "3 A/; 4 A/f =mine; 8 A/g =same", "5 A/; 6 A/f =theirs; 7 A/g =same",
     "5 A/; 4 A/f (conflict dev T) =mine ~6; 6 A/f =theirs; 7 A/g =same",
     {r(ReportKind::SameNameKeptBoth, 4, rt::same_name_kept_both(nm("f")))}},
    {"an object the server knows is never adopted",
     "6 g =x", "6 f =x", "6 g =x; 7 f =x", "6 f (conflict dev T) =x ~7; 7 f =x",
     {r(ReportKind::SameNameKeptBoth, 6, rt::same_name_kept_both(nm("f")))}},
};

class Rules : public ::testing::TestWithParam<Row> {};

TEST_P(Rules, Merge) {
  const Row& row = GetParam();
  const Tree base = base_tree(row.base);
  const Tree server = server_tree(row.server);
  const LocalSide local = local_side(row.local);
  const std::map<ObjectId, merge::Shared> shared;
  selection::View view = view_of(base, server);
  // The sets are filled before the input is built, and a row's plain numbers go through oid to
  // match the ids in the parsed trees.
  for (unsigned n : row.holding) view.holding.insert(oid(n));
  for (unsigned n : row.out) view.out.insert(oid(n));
  const Merged m =
      merge::merge(MergeInput{base, local, server, shared, view, "dev", "T", counter_ids()});
  // The expected text is parsed and rendered as well, so the order of entries in a row makes no
  // difference; only a parent has to stand before its entries, which is why some rows write 5
  // before 4.
  EXPECT_EQ(render(m.tree), canonical(row.expect));
  // The whole list is compared, so a row with no reports also checks that the merge stays silent.
  EXPECT_EQ(render(m.reports), row.reports);
}

// gtest allows only letters, digits and underscores in such a name, so the index is used and not
// the row's description. It counts from 0 and shifts for later rows when one is inserted.
INSTANTIATE_TEST_SUITE_P(Merge, Rules, ::testing::ValuesIn(kRows), [](const auto& info) {
  return "row" + std::to_string(info.index);
});

// What the steps after the merge read of a conflict copy: the original and
// the copy, the names the copy takes over and the server revision it lost
// against, which the copy's mark names too.
TEST(ConflictCopies, Record) {
  // Object 2 has two names, one in folder 1 and one in the root, so its single conflict copy has
  // to take over both.
  const Tree base = base_tree("1 A/; 2 A/r.txt =v1; 2 r.txt");
  const Tree server = server_tree("1 A/; 2 A/r.txt =v3; 2 r.txt");
  const LocalSide local = local_side("1 A/; 2 A/r.txt =v2; 2 r.txt");
  const std::map<ObjectId, merge::Shared> shared;
  const selection::View view = view_of(base, server);
  const Merged m =
      merge::merge(MergeInput{base, local, server, shared, view, "dev", "T", counter_ids(7)});
  ASSERT_EQ(m.copies.size(), 1u);
  const ConflictCopy& c = m.copies[0];
  EXPECT_EQ(c.object, oid(2));
  EXPECT_EQ(c.copy, oid(7));
  // This is the revision of the server, not the base's, which the fixture makes different for the
  // same object.
  EXPECT_EQ(c.competing_revision, server_rev(2));
  // The moves come in link order, the root's before folder 1's, although the texts name the file
  // in A first. Each new name stays in the folder of the old one.
  EXPECT_EQ(c.moves, (std::vector<Rename>{
                         {Link{kRootId, nm("r.txt")}, Link{kRootId, nm("r (conflict dev T).txt")}},
                         {Link{oid(1), nm("r.txt")}, Link{oid(1), nm("r (conflict dev T).txt")}}}));
  EXPECT_EQ(m.tree.at(oid(7)).conflict_of, (ConflictOf{oid(2), server_rev(2)}));
  // Nothing was adopted here, so the local side comes back as it went in.
  EXPECT_EQ(m.local, local);
  EXPECT_TRUE(m.notes.empty());
}

// A name collision marks the renamed object with the keeper's revision on
// the server.
TEST(ConflictCopies, CollisionMark) {
  const Tree base;
  const Tree server = server_tree("6 n =theirs");
  const LocalSide local = local_side("5 n =mine");
  const std::map<ObjectId, merge::Shared> shared;
  const selection::View view = view_of(base, server);
  const Merged m =
      merge::merge(MergeInput{base, local, server, shared, view, "dev", "T", counter_ids()});
  // Object 5 was renamed and keeps its id, so the mark names the other party, 6. No new object is
  // made, which is why no copy is recorded.
  EXPECT_EQ(m.tree.at(oid(5)).conflict_of, (ConflictOf{oid(6), server_rev(6)}));
  EXPECT_TRUE(m.copies.empty());
}

// Metadata notes become reports and notes in the same order.
TEST(ConflictCopies, NotesBesideReports) {
  // Mode and both records change to different values on the two sides, so one object gives three
  // conflicts.
  const Tree base = base_tree("2 f =x #644 +a=1 +b=1");
  const Tree server = server_tree("2 f =x #755 +a=2 +b=2");
  const LocalSide local = local_side("2 f =x #600 +a=3 +b=3");
  const std::map<ObjectId, merge::Shared> shared;
  const selection::View view = view_of(base, server);
  const Merged m =
      merge::merge(MergeInput{base, local, server, shared, view, "dev", "T", counter_ids()});
  // The mode comes before the records, and those follow in key order.
  const std::vector<std::pair<ObjectId, std::string>> notes{
      {oid(2), "mode: kept 755 from the server; this device had 600"},
      {oid(2), "record macos.xattr a: kept the server's value"},
      {oid(2), "record macos.xattr b: kept the server's value"}};
  EXPECT_EQ(m.notes, notes);
  ASSERT_EQ(m.reports.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m.reports[i].kind, ReportKind::MetadataConflict);
    EXPECT_EQ(m.reports[i].detail, notes[i].second);
  }
}

TEST(Names, GitWalkIsBounded) {
  // A chain of folders under "top.git": found within 4096 steps, not beyond.
  Tree::Nodes nodes;
  // Object n sits in object n - 1, so a walk from n reads n names up to and including `top.git` on
  // object 1. Object 4096 uses the last allowed step there; 4097 would need one more and gets
  // false, although it lies below the same folder.
  nodes[oid(1)] = Node{base_rev(1), RevisionBody{Content::dir(), {}}, {Link{kRootId, nm("top.git")}}};
  for (unsigned n = 2; n <= 4100; ++n)
    nodes[oid(n)] = Node{base_rev(n), RevisionBody{Content::dir(), {}}, {Link{oid(n - 1), nm("d")}}};
  const Tree tree = Tree::from_nodes(std::move(nodes));
  const LocalSide none;
  EXPECT_TRUE(merge::inside_git(oid(1), none, tree));
  EXPECT_TRUE(merge::inside_git(oid(4096), none, tree));
  EXPECT_FALSE(merge::inside_git(oid(4097), none, tree));
  // The root has no name to test, so the walk has nothing to find.
  EXPECT_FALSE(merge::inside_git(kRootId, none, tree));
  // ".git" itself counts; "git" and a name merely holding ".git" do not.
  const Tree names = server_tree("1 .git/; 2 git/; 3 a.gitx/; 4 x.git/");
  EXPECT_TRUE(merge::inside_git(oid(1), none, names));
  EXPECT_FALSE(merge::inside_git(oid(2), none, names));
  EXPECT_FALSE(merge::inside_git(oid(3), none, names));
  // The local side's names come first.
  EXPECT_FALSE(merge::inside_git(oid(4), local_side("4 plain/"), names));
  EXPECT_TRUE(merge::inside_git(oid(2), local_side("2 y.git/"), names));
}

TEST(Names, FreeConflictNames) {
  // One taken name in the root comes from the tree and one from the set passed in; a name is free
  // only if neither has it. The plain form is tried first and the counter starts at 2, so the root
  // gets to 3.
  const Tree tree = server_tree("1 A/; 2 A/f (conflict d t).txt =x; 3 f (conflict d t 2).txt =y");
  const std::set<Link> taken{Link{kRootId, nm("f (conflict d t).txt")}};
  const auto names = merge::free_conflict_names(
      {Link{kRootId, nm("f.txt")}, Link{oid(1), nm("f.txt")}}, LocalSide{}, tree, "d", "t", taken);
  // One name per link, each in its own folder: the root's first two tries
  // are taken (the set, then the tree); the folder's first, by the tree.
  EXPECT_EQ(names, (std::vector<Rename>{
                       {Link{kRootId, nm("f.txt")}, Link{kRootId, nm("f (conflict d t 3).txt")}},
                       {Link{oid(1), nm("f.txt")}, Link{oid(1), nm("f (conflict d t 2).txt")}}}));
  // The id is written in full as 32 hex digits, so two objects never share a recovered name.
  EXPECT_EQ(merge::recovered_name(oid(5)).bytes(), "recovered-00000000000000000000000000000005");
}

TEST(Names, LongTextsStillCount) {
  // Texts too long to leave room for the counter are cut, so every try
  // gives a new name and the search ends.
  const std::string device(3000, 'd');
  // Each round adds the name it got, so the next round must find another one; a repeat makes
  // insert return false below.
  std::set<Link> taken;
  for (int i = 0; i < 3; ++i) {
    const auto names = merge::free_conflict_names({Link{kRootId, nm("f")}}, LocalSide{}, Tree{},
                                                  device, "t", taken);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(taken.insert(names[0].to).second);
  }
}

}  // namespace
}  // namespace tovik::merge_test
