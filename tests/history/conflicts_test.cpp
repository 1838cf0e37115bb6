// The conflict inbox worked out from a journal: where each copy was made,
// where it and its original are now, whether it is still in place, and the
// open conflicts as the local API answers them for a root on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/history/conflicts.h"
#include "history_testutil.h"
#include "testutil/temp_dir.h"

namespace tovik {
namespace {

using namespace history_test;

// Starts from an ordinary file creation and adds the link to the original, with the original's id
// and revision. std::get throws if make_file ever yields another kind of operation.
Op copy_of(int copy, int original, int parent, std::string_view name) {
  Op::Create c = std::get<Op::Create>(make_file(copy, parent, name).value);
  c.conflict_of = ConflictOf{id(original), rev(original)};
  return c;
}

// Device name and time are fixed, so two entries with the same three numbers compare equal and a
// result can be checked against a freshly built one.
ConflictEntry entry(std::uint64_t seq, int copy, int original) {
  return ConflictEntry{seq, id(copy), id(original), rev(original), "phone", 1700000000};
}

// A folder "d" holding the original "doc" and its copy "doc (c)", made at
// sequence 2; then each case's own changes.
std::vector<restore::Conflict> placed(std::vector<Op> later, int copy = 3) {
  std::vector<Change> changes = {change_of(1, {make_dir(1, 0, "d"), make_file(2, 1, "doc")}),
                                 change_of(2, {copy_of(3, 2, 1, "doc (c)")})};
  // The third change is added only if a case has operations, so "untouched" ends at sequence 2.
  // The copy argument alters the entry alone, never the journal, which always creates object 3.
  if (!later.empty()) changes.push_back(change_of(3, std::move(later)));
  auto got = restore::place_conflicts({entry(2, copy, 2)}, changes);
  EXPECT_TRUE(got.ok()) << got.error().to_string();
  return got.ok() ? *got : std::vector<restore::Conflict>{};
}

TEST(Conflicts, EachCopyIsPlacedThenAndNow) {
  // A link is the parent's id with a name, not a path. Renaming the folder "d" to "e" keeps the
  // parent id 1, so the copy still counts as in place although its path now starts with "e".
  const Link made = at(1, "doc (c)");
  const Path there = path({"d", "doc (c)"});
  struct Case {
    const char* what;
    std::vector<Op> later;
    bool in_place;
    std::optional<Path> copy_now;
    std::optional<Path> original_now;
  };
  // Being in place depends on the copy's own id. When object 4 takes the name after object 3 is
  // unlinked, the result is the same as for a plain deletion. Losing the original does not take
  // the copy out of place.
  const std::vector<Case> cases = {
      {"untouched", {}, true, there, path({"d", "doc"})},
      {"its folder renamed", {Op::Move{id(1), at(0, "d"), at(0, "e")}}, true, path({"e", "doc (c)"}),
       path({"e", "doc"})},
      {"renamed", {Op::Move{id(3), made, at(1, "kept")}}, false, path({"d", "kept"}), path({"d", "doc"})},
      {"moved", {Op::Move{id(3), made, at(0, "doc (c)")}}, false, path({"doc (c)"}), path({"d", "doc"})},
      {"deleted", {Op::Unlink{id(3), made, std::nullopt}}, false, std::nullopt, path({"d", "doc"})},
      {"another object at its name",
       {Op::Unlink{id(3), made, std::nullopt}, make_file(4, 1, "doc (c)")},
       false,
       std::nullopt,
       path({"d", "doc"})},
      {"the original deleted", {Op::Unlink{id(2), at(1, "doc"), std::nullopt}}, true, there, std::nullopt},
  };
  for (const Case& k : cases) {
    const auto got = placed(k.later);
    ASSERT_EQ(got.size(), 1u) << k.what;
    EXPECT_EQ(got[0].entry, entry(2, 3, 2)) << k.what;
    EXPECT_EQ(got[0].created_at, there) << k.what;
    EXPECT_EQ(got[0].in_place, k.in_place) << k.what;
    EXPECT_EQ(got[0].copy_now, k.copy_now) << k.what;
    EXPECT_EQ(got[0].original_now, k.original_now) << k.what;
  }
  // An entry whose copy the journal never created.
  const auto unknown = placed({}, 9);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].created_at, std::nullopt);
  EXPECT_FALSE(unknown[0].in_place);
}

TEST(Conflicts, AJournalThatDoesNotReplayGivesNoRecord) {
  // Both changes create a folder named "d" under the same parent, so the second cannot be
  // replayed. The whole call fails and names the sequence; no partial placement is returned.
  const std::vector<Change> changes = {change_of(1, {make_dir(1, 0, "d")}), change_of(2, {make_dir(2, 0, "d")})};
  auto got = restore::place_conflicts({entry(2, 3, 2)}, changes);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().to_string().starts_with("the journal does not replay at seq 2: ")) << got.error().to_string();
}

TEST(Conflicts, NoEntryReadsNoJournal) {
  Journal j({change_of(1, {make_dir(1, 0, "d")})});
  auto c = j.client();
  auto none = restore::conflicts(c);
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(j.asked_after().empty());
  // The single request is the one for the entries. Without an entry there is nothing to place, so
  // the journal is not asked for.
  EXPECT_EQ(j.requests(), 1u);
  // With an entry the journal is read.
  j.conflicts = {entry(1, 1, 1)};
  auto one = restore::conflicts(c);
  ASSERT_TRUE(one.ok()) << one.error().to_string();
  ASSERT_EQ(one->size(), 1u);
  // The journal is read from its start, after sequence 0, since a copy's place depends on the
  // changes before it too.
  EXPECT_EQ(j.asked_after(), (std::vector<std::uint64_t>{0}));
}

TEST(Conflicts, TheLocalApiListsThoseInPlaceWithWhatIsOnThisDisk) {
  testutil::TempDir root;
  std::filesystem::create_directories(root.path() + "/d");
  std::ofstream(root.path() + "/d/doc") << "x";
  std::ofstream(root.path() + "/d/doc (c)") << "y";
  // With this link, "e/doc" would reach the existing "d/doc" if links were followed, so the empty
  // path checked below can only come from refusing them.
  std::filesystem::create_symlink("d", root.path() + "/e");

  restore::Conflict here{entry(2, 3, 2), path({"d", "doc (c)"}), path({"d", "doc (c)"}), path({"d", "doc"}), true};
  // In place by the journal, but the folder on disk has no such file: the entry is still listed,
  // with its display text and without a path to open.
  restore::Conflict not_yet{entry(3, 4, 2), path({"d", "new (c)"}), path({"d", "new (c)"}), std::nullopt, true};
  restore::Conflict through_link{entry(4, 5, 2), std::nullopt, std::nullopt, path({"e", "doc"}), true};
  // No longer in place, so it is left out, which makes three results from four conflicts.
  restore::Conflict dealt{entry(5, 6, 2), path({"d", "x"}), path({"y"}), path({"d", "doc"}), false};
  const auto open = daemon::to_open_conflicts({here, not_yet, through_link, dealt}, root.path());
  ASSERT_EQ(open.size(), 3u);
  EXPECT_EQ(open[0].seq, 2u);
  EXPECT_EQ(open[0].device_name, "phone");
  EXPECT_EQ(open[0].copy, root.path() + "/d/doc (c)");
  EXPECT_EQ(open[0].original, root.path() + "/d/doc");
  EXPECT_EQ(open[0].copy_display, "d/doc (c)");
  EXPECT_EQ(open[0].original_display, "d/doc");
  EXPECT_EQ(open[1].copy, std::nullopt);
  EXPECT_EQ(open[1].copy_display, "d/new (c)");
  EXPECT_EQ(open[1].original_display, std::nullopt);
  // Nothing is looked up through a symbolic link.
  EXPECT_EQ(open[2].original, std::nullopt);
  // Without a current path for the copy, the display text falls back to the copy's id, so the
  // entry can still be told apart in a list.
  EXPECT_EQ(open[2].copy_display, "copy " + id(5).to_string());
}

}  // namespace
}  // namespace tovik
