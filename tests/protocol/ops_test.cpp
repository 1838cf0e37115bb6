#include "protocol/ops.h"

#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace tovik {
namespace {

ObjectId oid(std::uint8_t n) {
  ObjectId id;
  id.bytes()[15] = n;
  return id;
}

Op note(const std::string& text, std::uint8_t object, std::vector<std::uint8_t> also = {}) {
  Op::Note n{oid(object), text, {}};
  for (auto a : also) n.also.push_back(oid(a));
  return n;
}

Op update(std::uint8_t object) {
  return Op::Update{oid(object), RevisionId{}, RevisionId{}, RevisionBody{}, std::nullopt};
}

TEST(GroupNotes, Cases) {
  struct Case {
    const char* what;
    std::vector<Op> in;
    std::vector<Op> out;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"no notes", {update(1), update(2)}, {update(1), update(2)}},
      {"two notes around an update",
       {note("t", 1, {2}), update(9), note("t", 3)},
       {update(9), note("t", 1, {2, 3})}},
      {"texts differing in case stay apart",
       {note("Text", 1), note("text", 2)},
       {note("Text", 1), note("text", 2)}},
      {"repeated mentions are kept",
       {note("t", 1, {1}), note("t", 1)},
       {note("t", 1, {1, 1})}},
      {"interleaved texts, each at its last place",
       {note("a", 1), note("b", 2), update(9), note("a", 3, {4}), note("c", 5), note("b", 6)},
       {update(9), note("a", 1, {3, 4}), note("c", 5), note("b", 2, {6})}},
  };
  for (const Case& c : cases) EXPECT_EQ(ops::group_notes(c.in), c.out) << c.what;
}

TEST(OpReject, DisplayTextsAndWireNames) {
  const ObjectId id = oid(0xab);
  const std::string hex = id.to_string();
  struct Case {
    OpRejectKind kind;
    const char* wire;
    std::string text;
  };
  const std::vector<Case> cases = {
      {OpRejectKind::ObjectExists, "object_exists", "object " + hex + " already exists"},
      {OpRejectKind::NoSuchObject, "no_such_object", "object " + hex + " does not exist"},
      {OpRejectKind::Deleted, "deleted", "object " + hex + " was deleted by another device first"},
      {OpRejectKind::StaleBase, "stale_base",
       "revision base of " + hex + " is not the head: another device changed it first"},
      {OpRejectKind::KindChange, "kind_change", "object " + hex + " would change kind"},
      {OpRejectKind::BadParent, "bad_parent", "parent of " + hex + " is not a live directory"},
      {OpRejectKind::NameTaken, "name_taken", "name already taken in the parent of " + hex},
      {OpRejectKind::NoSuchEntry, "no_such_entry", "no such entry for " + hex},
      {OpRejectKind::NotEmpty, "not_empty", "directory " + hex + " is not empty"},
      {OpRejectKind::DirMultiLink, "dir_multi_link", "directory " + hex + " may have only one entry"},
      {OpRejectKind::Cycle, "cycle", "moving " + hex + " would make a cycle"},
      {OpRejectKind::RootEntry, "root_entry",
       "the root directory " + hex + " cannot be linked, moved or removed"},
      {OpRejectKind::ReservedName, "reserved_name",
       "name reserved for client state in the root, for " + hex},
  };
  ASSERT_EQ(cases.size(), kOpRejectKinds);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i);
    EXPECT_EQ(wire_name(c.kind), c.wire);
    const OpReject r{c.kind, id};
    EXPECT_EQ(r.to_string(), c.text);
    std::ostringstream os;
    os.width(200);
    os << r;
    EXPECT_EQ(os.str(), c.text);
    EXPECT_TRUE(r.to_error().has(ErrorKind::Refused));
    EXPECT_EQ(r.to_error().to_string(), c.text);
  }
}

TEST(Content, KindsAndOrders) {
  EXPECT_EQ(Content().kind(), ObjectKind::Dir);
  EXPECT_EQ(Content::symlink("").kind(), ObjectKind::Symlink);
  EXPECT_EQ(Content::file(3, Hash{}).kind(), ObjectKind::File);
  EXPECT_EQ(kind_text(ObjectKind::File), "file");
  EXPECT_EQ(kind_text(ObjectKind::Dir), "dir");
  EXPECT_EQ(kind_text(ObjectKind::Symlink), "symlink");
  EXPECT_NE(Content::file(3, Hash{}), Content::file(4, Hash{}));

  // Links order by parent first, then name bytewise with a prefix first.
  const Link a{oid(1), Name::trusted("z")};
  const Link b{oid(2), Name::trusted("a")};
  const Link c{oid(2), Name::trusted("ab")};
  const Link d{oid(2), Name::trusted("\xff")};
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);

  const Op mv = Op::Move{oid(7), a, b};
  EXPECT_EQ(mv.object(), oid(7));
  EXPECT_TRUE(mv.is<Op::Move>());
  EXPECT_EQ(mv.as<Op::Note>(), nullptr);
}

}  // namespace
}  // namespace tovik
