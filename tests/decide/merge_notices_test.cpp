// Notices of held-back changes, twin skips and the inode candidate choice.
#include <gtest/gtest.h>

#include "engine/decide/merge_notices.h"
#include "merge_fixture.h"

namespace tovik::merge_test {
namespace {

// Feeds the notice helpers hand-made ids, links and fingerprints and compares the exact texts or
// choices they return; no merge is run. The cases share no state, so each can change alone. In the
// first, the predicate turns down object 2, so only 1 and 3 get a line, and the path callback
// supplies the start of it.
TEST(Notices, ReadOnlyInIdOrder) {
  const std::set<ObjectId> ids{oid(3), oid(1), oid(2)};
  const auto notes = notices::read_only_notices(
      ids, [](const ObjectId& id) { return id != oid(2); },
      [](const ObjectId& id) { return "A/f" + id_text(id); });
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "A/f1: deleted here in a folder that is read-only for you, so the server's "
                       "comes back",
                       "A/f3: deleted here in a folder that is read-only for you, so the server's "
                       "comes back"}));
  // With no ids neither callback may be called, so null ones have to do.
  EXPECT_TRUE(notices::read_only_notices({}, nullptr, nullptr).empty());
}

TEST(Notices, NameShown) {
  EXPECT_EQ(notices::name_shown(nm("Report.txt")), "`Report.txt`");
  EXPECT_EQ(notices::name_shown(nm("caf\xc3\xa9")), "`caf\xc3\xa9` (caf\\u{e9})");
  // The accent here is a separate code point (301) after a plain e, where the name above has the
  // single e9. Both look alike on screen, and only the escaped form tells them apart.
  EXPECT_EQ(notices::name_shown(nm("cafe\xcc\x81")), "`cafe\xcc\x81` (cafe\\u{301})");
  // A control character stays as it is; bytes that are not UTF-8 are shown
  // escaped, which is ASCII.
  EXPECT_EQ(notices::name_shown(nm("a\tb")), "`a\tb`");
  EXPECT_EQ(notices::name_shown(nm("x\xff")), "`x\\xff`");
}

TEST(Notices, TwinSkips) {
  // Folder 9 has no path in this map, so its skip falls back to the local name `b`, while folder
  // 1's skip carries the folder's path. In each pair the local link comes first and the server's
  // second.
  const std::map<ObjectId, Path> folders{{oid(1), Path{nm("Docs"), nm("caf\xc3\xa9")}}};
  const auto skips = notices::twin_skips(
      {{Link{oid(1), nm("Readme")}, Link{oid(1), nm("README")}},
       {Link{oid(9), nm("b")}, Link{oid(9), nm("B")}}},
      folders);
  ASSERT_EQ(skips.size(), 2u);
  EXPECT_EQ(skips[0].path, "Docs/caf\xc3\xa9");
  EXPECT_EQ(skips[0].kind, SkipKind::SameNameOnServer);
  EXPECT_EQ(skips[0].detail, "on the server `README`, here `Readme`");
  EXPECT_EQ(skips[1].path, "b");
  EXPECT_EQ(skips[1].detail, "on the server `B`, here `b`");
}

TEST(Notices, InodeCandidates) {
  Fingerprint fp{1, 42, 10, {5, 0}, {6, 0}, std::nullopt};
  const auto row = [](const Fingerprint& f, Content c) {
    Row r;
    r.fp = f;
    r.content = std::move(c);
    return r;
  };
  const Content file = Content::file(10, Hash::of("x"));
  Fingerprint other = fp;
  other.size = 11;
  Fingerprint born = fp;
  born.btime = Timestamp{1, 0};
  // Objects 3 and 4 differ from the file only in rows, and they are not considered at all; object
  // 5 differs only in seen, by size 11 against 10, and it stays a candidate but not an exact one.
  const std::map<ObjectId, Row> rows{{oid(1), row(fp, file)},
                                     {oid(2), row(fp, file)},
                                     {oid(3), row(fp, Content::dir())},
                                     {oid(4), row(born, file)},
                                     {oid(5), row(fp, file)}};
  const std::map<ObjectId, Row> seen{{oid(1), row(fp, file)},
                                     {oid(2), row(fp, file)},
                                     {oid(3), row(fp, file)},
                                     {oid(4), row(fp, file)},
                                     {oid(5), row(other, file)}};
  const auto pick = [&](std::vector<ObjectId> candidates, notices::Taken taken = {}) {
    return notices::choose_at_inode(fp, std::nullopt, file, candidates, rows, seen, taken);
  };
  // Two exact matches: the later one.
  EXPECT_EQ(pick({oid(1), oid(2), oid(5)}), (notices::InodeChoice{oid(2), true}));
  // None exact: the last considered one.
  EXPECT_EQ(pick({oid(5)}), (notices::InodeChoice{oid(5), false}));
  // Another kind, another birth time, or taken: not considered.
  EXPECT_EQ(pick({oid(3), oid(4)}), std::nullopt);
  EXPECT_EQ(pick({oid(1), oid(2)}, {oid(2)}), (notices::InodeChoice{oid(1), true}));
  EXPECT_EQ(pick({}), std::nullopt);
}

}  // namespace
}  // namespace tovik::merge_test
