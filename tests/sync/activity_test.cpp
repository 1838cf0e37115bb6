// Activity records of what comes down, what goes up and what a read-only
// folder keeps here, the notices of entries removed while arriving, and the
// skip of an unholdable name.
#include "engine/sync/activity.h"

#include <gtest/gtest.h>

#include "protocol/clock.h"
#include "protocol/tree.h"
#include "sync_testutil.h"

namespace tovik {
namespace {

using namespace sync_test;

using local::Activity;
using C = local::ActivityChange;
constexpr auto kUp = local::Direction::Up;
constexpr auto kDown = local::Direction::Down;
// One fixed time goes into the calls and into the expected records, so whole records can be
// compared for equality without reading a clock.
constexpr std::int64_t kTime = 1700000000;

// An object of the merged tree. Content comes first here although the node stores its links first.
// The default mode matches the one in cur(), so a pair built without a mode differs in content or
// links alone.
TNode tnode(Content c, std::set<Link> links, Metadata md = mode(0644)) {
  return TNode{std::move(links), RevisionBody{std::move(c), md}, std::nullopt};
}
// The counterpart of tnode() for the disk's side: the same arguments and defaults, so an entry
// built alike on both sides counts as unchanged.
apply::CurNode cur(Content c, std::set<Link> links, Metadata md = mode(0644)) {
  apply::CurNode n;
  n.content = std::move(c);
  n.links = std::move(links);
  n.metadata = md;
  return n;
}
// An expected record of the arriving side. The second path is given for moves alone; elsewhere it
// stays empty.
Activity down(C change, std::string path, std::optional<std::string> to = std::nullopt) {
  return Activity{kTime, kDown, change, std::move(path), std::move(to)};
}
Activity up(C change, std::string path, std::optional<std::string> to = std::nullopt) {
  return Activity{kTime, kUp, change, std::move(path), std::move(to)};
}

TEST(PathOf, FollowsFirstLinksUpToTheRoot) {
  MergedTree t;
  t[id(1)] = tnode(Content::dir(), {at(0, "docs")});
  // Links are held in a set, so the order written here does not count: a.txt sorts before b.txt
  // and names the file, giving docs/a.txt.
  t[id(2)] = tnode(file(1), {at(1, "b.txt"), at(1, "a.txt")});
  t[id(3)] = tnode(file(1), {at(9, "lost")});
  // The byte 0xff is not valid UTF-8, so the path shows it as the four characters of an escape
  // instead of the raw byte.
  t[id(4)] = tnode(file(1), {at(0, "bad\xff")});
  EXPECT_EQ(sync::path_of(t, id(2)), "docs/a.txt");
  EXPECT_EQ(sync::path_of(t, id(1)), "docs");
  EXPECT_EQ(sync::path_of(t, kRootId), "");
  // An unknown object gives the same empty path as the root, so a caller cannot tell the two apart
  // by the result.
  EXPECT_EQ(sync::path_of(t, id(7)), "");
  EXPECT_EQ(sync::path_of(t, id(3)), "lost");  // its parent is unknown
  EXPECT_EQ(sync::path_of(t, id(4)), "bad\\xff");

  // A loop never reaches the root: the walk ends after 4097 names.
  apply::CurNodes loop;
  // Each folder names the other as its parent. Starting at object 1 the walk collects x, y, x and
  // so on, each put in front of the last, so the path ends in y/x; 4097 names are joined by 4096
  // slashes.
  loop[id(1)] = cur(Content::dir(), {at(2, "x")});
  loop[id(2)] = cur(Content::dir(), {at(1, "y")});
  const std::string p = sync::path_of(loop, id(1));
  EXPECT_EQ(std::count(p.begin(), p.end(), '/'), 4096);
  EXPECT_TRUE(p.ends_with("y/x"));
}

TEST(ArrivingActivity, WhatComesDown) {
  apply::CurNodes here;
  here[kRootId] = cur(Content::dir(), {});
  // Objects 1, 2 and 3 are all absent from the merged tree, yet only the top one is told: "gone"
  // stands for gone/sub and gone/sub/deep.txt.
  here[id(1)] = cur(Content::dir(), {at(0, "gone")});  // deleted on the server, with its subtree
  here[id(2)] = cur(Content::dir(), {at(1, "sub")});
  here[id(3)] = cur(file(5), {at(2, "deep.txt")});
  here[id(4)] = cur(file(5), {at(0, "old.txt")});     // moved and edited
  here[id(5)] = cur(file(5, 2), {at(0, "report.txt")});  // loses a conflict
  here[id(6)] = cur(file(5), {at(0, "mode.sh")});     // metadata only
  here[id(7)] = cur(Content::dir(), {at(0, "dir")}, mode(0755));  // folder metadata: nothing
  here[id(8)] = cur(Content::symlink("a"), {at(0, "ln")});
  here[id(9)] = cur(file(5), {});  // not on this disk: nothing to remove

  Merged m;
  m.tree[kRootId] = tnode(Content::dir(), {});
  m.tree[id(4)] = tnode(file(6), {at(0, "new.txt")});
  // The disk's content, file(5, 2), lives on in object 11, while object 5 takes file(5, 3). That
  // makes one Conflict for the copy and one Changed for the original path.
  m.tree[id(5)] = tnode(file(5, 3), {at(0, "report.txt")});
  m.tree[id(6)] = tnode(file(5), {at(0, "mode.sh")}, mode(0755));
  m.tree[id(7)] = tnode(Content::dir(), {at(0, "dir")}, mode(0700));
  m.tree[id(8)] = tnode(Content::symlink("b"), {at(0, "ln")});
  m.tree[id(10)] = tnode(file(1), {at(0, "arrived.txt")});
  m.tree[id(11)] = tnode(file(5, 2), {at(0, "report (conflict d t).txt")});
  // This entry is what makes object 11 a Conflict. Without it, an object new to the disk would be
  // told as Added, like object 10.
  m.copies.push_back(ConflictCopy{id(5), id(11), {}, RevisionId()});

  // The order is part of the check: conflict copies first, then the merged objects by id, then
  // removals. Object 4 yields two records, and its edit is told under the new name.
  const std::vector<Activity> want = {
      down(C::Conflict, "report (conflict d t).txt"),
      down(C::Moved, "old.txt", "new.txt"),
      down(C::Changed, "new.txt"),
      down(C::Changed, "report.txt"),
      down(C::Metadata, "mode.sh"),
      down(C::Changed, "ln"),
      down(C::Added, "arrived.txt"),
      down(C::Removed, "gone"),
  };
  EXPECT_EQ(sync::arriving_activity(here, m, kTime), want);
}

TEST(PushedActivity, WhatGoesUp) {
  Tree::Nodes nodes;
  // The revisions are random and do not match the empty ones in the operations below, so the
  // expected records cannot depend on them.
  const auto node = [](Content c, std::set<Link> links, Metadata md = mode(0644)) {
    return Node{RevisionId::random(), RevisionBody{std::move(c), md}, std::move(links)};
  };
  nodes[id(1)] = node(Content::dir(), {at(0, "old")});
  nodes[id(2)] = node(file(1), {at(1, "in.txt")});
  nodes[id(3)] = node(file(1), {at(0, "a.txt")});
  nodes[id(4)] = node(file(1), {at(0, "edit.txt")});
  nodes[id(5)] = node(file(1), {at(0, "chmod.txt")});
  nodes[id(6)] = node(Content::dir(), {at(0, "folder")});
  const Tree server = Tree::from_nodes(nodes);

  MergedTree target;
  // Objects 1 and 2 are left out of the target because the operations unlink them. Object 3 has
  // both its names in object 6, so its new paths start with "folder/".
  target[id(3)] = tnode(file(1), {at(6, "b.txt"), at(6, "c.txt")});
  target[id(4)] = tnode(file(2), {at(0, "edit.txt")});
  target[id(5)] = tnode(file(1), {at(0, "chmod.txt")}, mode(0755));
  target[id(6)] = tnode(Content::dir(), {at(0, "folder")}, mode(0700));
  target[id(7)] = tnode(file(3), {at(6, "new.txt")});
  target[id(8)] = tnode(file(3), {at(0, "new (conflict d t).txt")});
  target[id(9)] = tnode(file(3), {at(0, "never.txt")});

  // Records follow the order of the operations. The unlink of in.txt comes before that of its
  // folder, so leaving it out takes knowledge of the whole list, not just of the operations
  // already passed.
  const std::vector<Op> ops = {
      Op::Unlink{id(2), at(1, "in.txt"), std::nullopt},  // inside a folder unlinked too
      Op::Unlink{id(1), at(0, "old"), std::nullopt},
      Op::Move{id(3), at(0, "a.txt"), at(6, "b.txt")},
      Op::Link{id(3), at(6, "c.txt")},
      Op::Create{id(7), RevisionId::random(), {file(3), mode(0644)}, at(6, "new.txt"), std::nullopt},
      Op::Create{id(8), RevisionId::random(), {file(3), mode(0644)}, at(0, "new (conflict d t).txt"),
                 ConflictOf{id(4), RevisionId()}},
      Op::Update{id(4), RevisionId(), RevisionId::random(), {file(2), mode(0644)}, std::nullopt},
      Op::Update{id(5), RevisionId(), RevisionId::random(), {file(1), mode(0755)}, std::nullopt},
      Op::Update{id(6), RevisionId(), RevisionId::random(), {Content::dir(), mode(0700)}, std::nullopt},
      Op::Update{id(9), RevisionId(), RevisionId::random(), {file(3), mode(0600)}, std::nullopt},
      Op::Note{id(4), "a note", {}},
      Op::Unlink{id(5), at(42, "nowhere"), std::nullopt},
  };
  // Twelve operations give nine records: the unlink inside "old", the folder's mode change and the
  // note give none. An update is Changed when the content differs from the server's node, as for
  // object 4, and Metadata when it does not, as for object 5.
  const std::vector<Activity> want = {
      up(C::Removed, "old"),
      up(C::Moved, "a.txt", "folder/b.txt"),
      up(C::Added, "folder/c.txt"),
      up(C::Added, "folder/new.txt"),
      up(C::Conflict, "new (conflict d t).txt"),
      up(C::Changed, "edit.txt"),
      up(C::Metadata, "chmod.txt"),
      up(C::Metadata, "never.txt"),  // the server has no live node of it
      up(C::Removed, "nowhere"),     // the tree cannot resolve the link
  };
  EXPECT_EQ(sync::pushed_activity(server, target, ops, kTime), want);

  // A link at the root shows the name alone.
  const std::vector<Op> root_link = {Op::Link{id(3), at(0, "top.txt")}};
  EXPECT_EQ(sync::pushed_activity(server, target, root_link, kTime),
            std::vector<Activity>{up(C::Added, "top.txt")});

  // Kept here in a read-only folder: the same records, each path marked
  // as staying here, a move as "FROM here", to TO.
  std::vector<Activity> kept = want;
  for (Activity& a : kept) a.path += " here";
  EXPECT_EQ(sync::kept_here_activity(server, target, ops, kTime), kept);
  // Spells out one move in full: the mark goes on the source path, and the destination stays bare.
  EXPECT_EQ(kept[1], up(C::Moved, "a.txt here", "folder/b.txt"));
}

TEST(ArrivalRemovedNotices, OnePerTopMostPath) {
  const std::string tail =
      ": removed here while it was arriving, before this device had recorded it, so nothing "
      "proves the delete and it comes down again, with whatever was still on its way. Delete it "
      "again if that was meant";
  // The input is unsorted and holds "a" twice. The repeat is not counted, so "a" covers a/b and
  // a/b/c, which is 2 entries. "ab" shares the first letter but not the "a/" prefix, so it gets
  // its own notice.
  EXPECT_EQ(sync::arrival_removed_notices({"ab", "a/b/c", "a", "a/b", "a"}),
            (std::vector<std::string>{"a and 2 entries in it" + tail, "ab" + tail}));
  // A single entry takes the singular wording.
  EXPECT_EQ(sync::arrival_removed_notices({"x/y", "x"}),
            std::vector<std::string>{"x and 1 entry in it" + tail});
  EXPECT_TRUE(sync::arrival_removed_notices({}).empty());
  // A sibling whose name sorts between a folder and its entries does not
  // split the folder's group.
  EXPECT_EQ(sync::arrival_removed_notices({"a", "a-b", "a/c"}),
            (std::vector<std::string>{"a and 1 entry in it" + tail, "a-b" + tail}));
}

TEST(UnholdableSkip, PathOrNameWithTheReason) {
  Tree::Nodes nodes;
  nodes[id(1)] = Node{RevisionId(), RevisionBody{Content::dir(), {}}, {at(0, "docs")}};
  const Tree tree = Tree::from_nodes(nodes);
  const Skip s = sync::unholdable_skip(tree, at(1, "a:b"), "the name holds a colon");
  EXPECT_EQ(s, (Skip{"docs/a:b", SkipKind::CannotHoldName, "the name holds a colon"}));
  // Object 7 is not in the tree, so the path falls back to the bare name, as path_of does for an
  // unknown parent.
  EXPECT_EQ(sync::unholdable_skip(tree, at(7, "x"), "why").path, "x");
}

// The bound lies in September 2020, so a clock that returns zero or counts from the machine's
// start fails here.
TEST(NowSeconds, IsAfterTheEpoch) { EXPECT_GT(clock::now_seconds(), 1600000000); }

}  // namespace
}  // namespace tovik
