/*
 * Feeds hand-made operations to a Journal and checks what it accumulates: the operations
 * themselves, the links and kinds per object, the objects added per folder, and the sets of
 * changed, touched and relinked objects. Operations go in through add_of, which also takes the id
 * of the commit, or through add, which doesn't. The first test gives a fresh Journal one operation
 * at a time; the others mostly add several to one Journal, since there the answers depend on what
 * came before.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include "engine/incr/journal.h"
#include "incr/incr_testutil.h"

namespace tovik::incr {
namespace {

const ObjectId kObj = test::id(1);
const ObjectId kFrom = test::id(2);
const ObjectId kTo = test::id(3);

RevisionBody body_of(Content c) {
  RevisionBody b;
  b.content = std::move(c);
  return b;
}

OpId op_id(std::uint8_t b) {
  OpId id;
  id.bytes().fill(b);
  return id;
}

TEST(Journal, FoldsEachOperation) {
  const Link from = test::link(kFrom, "old");
  const Link to = test::link(kTo, "new");
  struct Case {
    const char* what;
    Op op;
    // Links expected under kObj, in order. An empty list means that the key must be missing, not
    // that it maps to an empty vector.
    std::vector<Link> links;
    std::optional<ObjectId> added_under;
    std::optional<ObjectKind> kind;
    // An update touches the object without counting as changed, a note does neither, and a create
    // changes it without relinking it.
    bool changed, touched, relinked;
    std::uint64_t notes;
  } cases[] = {
      {"create", Op::Create{kObj, {}, body_of(Content::symlink("t")), to, std::nullopt}, {to}, kTo,
       ObjectKind::Symlink, true, true, false, 0},
      {"create a folder", Op::Create{kObj, {}, body_of(Content::dir()), to, std::nullopt}, {to}, kTo, ObjectKind::Dir,
       true, true, false, 0},
      {"link", Op::Link{kObj, to}, {to}, kTo, std::nullopt, true, true, true, 0},
      {"unlink", Op::Unlink{kObj, from, std::nullopt}, {from}, std::nullopt, std::nullopt, true, true, false, 0},
      {"move", Op::Move{kObj, from, to}, {from, to}, kTo, std::nullopt, true, true, true, 0},
      {"update", Op::Update{kObj, {}, {}, body_of(Content::dir()), std::nullopt}, {}, std::nullopt, std::nullopt,
       false, true, false, 0},
      {"note", Op::Note{kObj, "hello", {kFrom}}, {}, std::nullopt, std::nullopt, false, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Journal j;
    j.add_of(c.op, op_id(9));
    EXPECT_EQ(j.ops, std::vector<Op>{c.op});
    if (c.links.empty()) {
      EXPECT_FALSE(j.links.contains(kObj));
    } else {
      EXPECT_EQ(j.links.at(kObj), c.links);
    }
    if (c.added_under) {
      EXPECT_EQ(j.added.size(), 1u);
      EXPECT_EQ(j.added.at(*c.added_under), std::vector<ObjectId>{kObj});
    } else {
      EXPECT_TRUE(j.added.empty());
    }
    if (c.kind) {
      EXPECT_EQ(j.kinds.at(kObj), *c.kind);
    } else {
      EXPECT_TRUE(j.kinds.empty());
    }
    EXPECT_EQ(j.changed.contains(kObj), c.changed);
    EXPECT_EQ(j.touched, c.touched ? std::set<ObjectId>{kObj} : std::set<ObjectId>{});
    EXPECT_EQ(j.relinked, c.relinked ? std::set<ObjectId>{kObj} : std::set<ObjectId>{});
    EXPECT_EQ(j.notes, c.notes);
    EXPECT_EQ(j.updates.contains(kObj), c.op.is<Op::Update>());
  }
}

TEST(Journal, OnlyUpdatedWithAndWithoutACommit) {
  const Op update = Op::Update{kObj, {}, {}, body_of(Content::dir()), std::nullopt};
  Journal j;
  // An object without updates isn't only updated, so an empty journal answers false and not
  // vacuously true.
  EXPECT_FALSE(j.only_updated(kObj, std::nullopt));
  j.add_of(update, op_id(1));
  EXPECT_TRUE(j.only_updated(kObj, std::nullopt));
  EXPECT_TRUE(j.only_updated(kObj, op_id(1)));
  EXPECT_FALSE(j.only_updated(kObj, op_id(2)));
  EXPECT_FALSE(j.only_updated(kFrom, std::nullopt));

  // A second commit's update: no single commit made all of them.
  j.add_of(update, op_id(2));
  EXPECT_EQ(j.updates.at(kObj), (std::vector<OpId>{op_id(1), op_id(2)}));
  EXPECT_TRUE(j.only_updated(kObj, std::nullopt));
  EXPECT_FALSE(j.only_updated(kObj, op_id(1)));

  // Once a link moves, the object is more than updated.
  j.add_of(Op::Move{kObj, test::link(kFrom, "a"), test::link(kTo, "b")}, op_id(1));
  EXPECT_FALSE(j.only_updated(kObj, std::nullopt));
  // An update that add() saw without its commit is not counted.
  Journal bare;
  bare.add(update);
  EXPECT_FALSE(bare.only_updated(kObj, std::nullopt));
  // The object still counts as touched, although only_updated says no.
  EXPECT_EQ(bare.touched, std::set<ObjectId>{kObj});
}

TEST(Journal, KeepsJournalOrderAcrossOperations) {
  Journal j;
  j.add_of(Op::Create{test::id(5), {}, body_of(test::file_content(1, 1)), test::link(kTo, "f"), std::nullopt}, op_id(1));
  j.add_of(Op::Link{test::id(6), test::link(kTo, "g")}, op_id(1));
  j.add_of(Op::Move{test::id(5), test::link(kTo, "f"), test::link(kFrom, "f")}, op_id(2));
  // The move out of kTo takes nothing back: object 5 stays listed there from its create, followed
  // by 6 from the link, and is listed under kFrom as well.
  EXPECT_EQ(j.added.at(kTo), (std::vector<ObjectId>{test::id(5), test::id(6)}));
  EXPECT_EQ(j.added.at(kFrom), std::vector<ObjectId>{test::id(5)});
  // The create gives kTo/f, then the move gives its source kTo/f and its target kFrom/f. The
  // repeated link is kept, so this is a history and not a set.
  EXPECT_EQ(j.links.at(test::id(5)),
            (std::vector<Link>{test::link(kTo, "f"), test::link(kTo, "f"), test::link(kFrom, "f")}));
  EXPECT_EQ(j.kinds.at(test::id(5)), ObjectKind::File);
  // Object 5 is here because of the move, not the create, and 6 because of the link.
  EXPECT_EQ(j.relinked, (std::set<ObjectId>{test::id(5), test::id(6)}));
  EXPECT_EQ(j.ops.size(), 3u);
}

}  // namespace
}  // namespace tovik::incr
