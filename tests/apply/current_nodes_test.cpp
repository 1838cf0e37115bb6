#include "engine/apply/current_nodes.h"

#include <gtest/gtest.h>

namespace tovik::apply {
namespace {

ObjectId id_of(unsigned n) {
  ObjectId id;
  id.bytes()[15] = static_cast<std::uint8_t>(n);
  return id;
}

scan::Scanned scanned_at(std::uint64_t ino, bool only_excluded = false) {
  scan::Scanned s;
  s.fp.dev = 1;
  s.fp.ino = ino;
  s.content = Content::dir();
  s.only_excluded = only_excluded;
  return s;
}

TEST(CurrentNodes, FromIdentifiedNodes) {
  LocalSide nodes;
  Metadata on_disk, agreed;
  on_disk.mode = 0700;
  agreed.mode = 0755;
  const Hash manifest = Hash::of("abc");
  // 1: a file as scanned; 2: carried; 3: adopted as 9; 4: no links; 5: a
  // folder holding only what this device leaves out.
  nodes[id_of(1)] = LNode{{Link(ObjectId{}, Name::trusted("f"))}, Content::file(3, manifest), agreed,
                          on_disk, false, std::nullopt};
  nodes[id_of(2)] = LNode{{Link(ObjectId{}, Name::trusted("c"))}, Content::symlink("t"), agreed,
                          agreed, true, std::nullopt};
  nodes[id_of(9)] = LNode{{Link(ObjectId{}, Name::trusted("a"))}, Content::dir(), agreed, on_disk,
                          false, std::nullopt};
  nodes[id_of(4)] = LNode{{}, Content::dir(), agreed, on_disk, false, std::nullopt};
  nodes[id_of(5)] = LNode{{Link(ObjectId{}, Name::trusted("x"))}, Content::dir(), agreed, on_disk,
                          false, std::nullopt};
  std::map<ObjectId, scan::Scanned> scanned{{id_of(1), scanned_at(10)},
                                            {id_of(2), scanned_at(20, true)},
                                            {id_of(3), scanned_at(30, true)},
                                            {id_of(4), scanned_at(40)},
                                            {id_of(5), scanned_at(50, true)}};
  const CurNodes cur = cur_from_identified(nodes, scanned, {{id_of(3), id_of(9)}});

  ASSERT_EQ(cur.size(), 5u);
  const CurNode& file = cur.at(id_of(1));
  EXPECT_EQ(file.kind(), ObjectKind::File);
  EXPECT_EQ(file.content, Content::file(3, manifest));
  EXPECT_EQ(file.metadata.mode, 0700u);  // where an application starts, not what is agreed
  EXPECT_EQ(file.fingerprint->ino, 10u);
  EXPECT_FALSE(file.flag);

  // Carried: no fingerprint even with an entry scanned under its id; the
  // flag is still the entry's.
  const CurNode& carried = cur.at(id_of(2));
  EXPECT_FALSE(carried.fingerprint);
  EXPECT_EQ(carried.kind(), ObjectKind::Symlink);
  EXPECT_TRUE(carried.flag);

  // Adopted: found under the id it had here.
  const CurNode& adopted = cur.at(id_of(9));
  ASSERT_TRUE(adopted.fingerprint);
  EXPECT_EQ(adopted.fingerprint->ino, 30u);
  EXPECT_TRUE(adopted.flag);
  EXPECT_FALSE(cur.count(id_of(3)));

  EXPECT_TRUE(cur.at(id_of(4)).links.empty());
  EXPECT_TRUE(cur.at(id_of(5)).flag);
}

}  // namespace
}  // namespace tovik::apply
