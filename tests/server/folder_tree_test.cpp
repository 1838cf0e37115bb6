#include "server/folder_tree.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/tree.h"
#include "testutil/random_ops.h"

namespace tovik::server {
namespace {

// The folder tree knows the objects the tree knows, with their kinds,
// heads and links, and finds each object at each of its links.
void expect_same(const FolderTree& mine, const Tree& model, const std::string& where) {
  ASSERT_EQ(mine.size(), model.nodes().size()) << where;
  for (const auto& [id, node] : model.nodes()) {
    ASSERT_EQ(mine.head(id), (ObjectHead{node.body.content.kind(), node.rev})) << where;
    ASSERT_EQ(mine.links(id), node.links) << where;
    for (const Link& l : node.links) ASSERT_EQ(mine.child(l.parent, l.name), id) << where;
  }
}

// A replayed journal, then commits of random operations on both trees: the
// same refusals, and a commit put back (refused, or given up as a failed
// check of its content would) leaves the folder tree as the tree was
// before it.
TEST(FolderTree, RefusesWhatTheTreeRefusesAndPutsBackWhatACommitChanged) {
  for (std::uint32_t seed : {11u, 12u, 13u, 14u}) {
    testutil::RandomOps gen(seed);
    std::mt19937 rng(seed);
    Tree model;
    FolderTree mine;
    std::size_t kept = 0, put_back = 0;
    for (int i = 0; i < 1000; ++i) {
      const Op op = gen.next(model);
      ASSERT_EQ(mine.apply(op), model.apply(op)) << "seed " << seed << " replayed op " << i;
    }
    for (int round = 0; round < 1500; ++round) {
      const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round);
      const Tree before = model;
      mine.begin();
      bool refused = false;
      const int n = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < n && !refused; ++i) {
        const Op op = gen.next(model);
        const auto want = model.apply(op);
        ASSERT_EQ(mine.apply(op), want) << where << " op " << i;
        refused = want.has_value();
      }
      if (refused || rng() % 5 == 0) {
        mine.roll_back();
        model = before;
        ++put_back;
      } else {
        mine.commit();
        ++kept;
      }
      expect_same(mine, model, where);
    }
    EXPECT_GT(kept, 40u);
    EXPECT_GT(put_back, 200u);
  }
}

// Renames let go of names; once they are most of the arena it is rewritten,
// never in the middle of a commit, and a commit put back after it still
// finds every name.
TEST(FolderTree, NamesLetGoAreReclaimedAndCommitsStillPutBack) {
  FolderTree tree;
  Tree model;
  const auto apply = [&](const Op& op) {
    ASSERT_EQ(tree.apply(op), model.apply(op));
  };
  const ObjectId dir = ObjectId::random();
  apply(Op::Create{dir, RevisionId::random(), RevisionBody{Content::dir(), {}},
                   Link(kRootId, Name::trusted("d")), std::nullopt});
  std::vector<ObjectId> files;
  const auto name = [](int i, int round) {
    return Name::trusted(std::string(200, 'a' + static_cast<char>(round % 26)) + std::to_string(i));
  };
  for (int i = 0; i < 500; ++i) {
    files.push_back(ObjectId::random());
    apply(Op::Create{files.back(), RevisionId::random(), RevisionBody{Content::symlink("t"), {}},
                     Link(dir, name(i, 0)), std::nullopt});
  }
  const std::size_t grown = tree.memory();
  for (int round = 1; round <= 6; ++round) {
    tree.begin();
    for (int i = 0; i < 500; ++i)
      apply(Op::Move{files[static_cast<std::size_t>(i)], Link(dir, name(i, round - 1)), Link(dir, name(i, round))});
    tree.commit();
  }
  expect_same(tree, model, "after the renames");
  EXPECT_LT(tree.memory(), grown + 3 * 500 * 200) << "the names let go are not reclaimed";

  // A commit that renames every file and is then put back.
  const Tree before = model;
  tree.begin();
  for (int i = 0; i < 500; ++i)
    ASSERT_FALSE(tree.apply(Op::Move{files[static_cast<std::size_t>(i)], Link(dir, name(i, 6)), Link(dir, name(i, 7))}));
  tree.roll_back();
  expect_same(tree, before, "after a commit put back");
}

// Hard links come and go in any order, and a commit that let some go puts
// them back.
TEST(FolderTree, HardLinksComeAndGoInAnyOrder) {
  FolderTree tree;
  Tree model;
  const auto apply = [&](const Op& op) {
    const auto want = model.apply(op);
    ASSERT_FALSE(want) << *want;
    ASSERT_EQ(tree.apply(op), want);
  };
  std::vector<ObjectId> dirs;
  for (int i = 0; i < 4; ++i) {
    dirs.push_back(ObjectId::random());
    apply(Op::Create{dirs.back(), RevisionId::random(), RevisionBody{Content::dir(), {}},
                     Link(kRootId, Name::trusted("d" + std::to_string(i))), std::nullopt});
  }
  const ObjectId file = ObjectId::random();
  apply(Op::Create{file, RevisionId::random(), RevisionBody{Content::symlink("t"), {}},
                   Link(dirs[2], Name::trusted("f")), std::nullopt});
  for (int i : {0, 3, 1}) apply(Op::Link{file, Link(dirs[static_cast<std::size_t>(i)], Name::trusted("f"))});
  apply(Op::Link{file, Link(dirs[0], Name::trusted("e"))});
  expect_same(tree, model, "linked five times");
  tree.begin();
  for (int i : {1, 0, 3}) apply(Op::Unlink{file, Link(dirs[static_cast<std::size_t>(i)], Name::trusted("f")), std::nullopt});
  expect_same(tree, model, "unlinked thrice");
  tree.roll_back();
  for (int i : {1, 0, 3}) ASSERT_FALSE(model.apply(Op::Link{file, Link(dirs[static_cast<std::size_t>(i)], Name::trusted("f"))}));
  expect_same(tree, model, "put back");
}

}  // namespace
}  // namespace tovik::server
