/*
 * Checks when a sync round is refused because too many synced entries are gone or unreadable here,
 * and the exact message given. Round builds the maps the guard takes as input, and its guard()
 * hands them over as they stand at that moment, so a test can edit them and ask again. The tests
 * cover the limits, the override for deliberate deletes, and which entries count towards the
 * total.
 */
#include "engine/decide/guard.h"

#include <gtest/gtest.h>

#include "decide/merge_fixture.h"
#include "protocol/tree.h"

namespace tovik::guard {
namespace {

using merge_test::nm;
using merge_test::oid;

// A server tree of `synced` objects (1..synced), all agreed in the base; the
// first `vanished` are not identified here, the next `unreadable` are
// identified but unreadable.
struct Round {
  std::map<ObjectId, Node> base, server;
  std::map<ObjectId, Row> rows;
  LocalSide identified;
  std::set<ObjectId> unreadable;

  // Ids are dealt out in order: Round(20, 5, 5) leaves 1..5 out of `identified`, puts 6..10 in
  // both `identified` and `unreadable`, and has 11..20 identified only. The two groups never
  // overlap, so an unreadable entry is not also a vanished one. `rows` stays empty: agreement in
  // the base is enough to make an entry synced.
  Round(unsigned synced, unsigned vanished, unsigned unread) {
    for (unsigned n = 1; n <= synced; ++n) {
      Node node;
      node.body.content = Content::dir();
      // The link is what makes the object count; the last test clears one to drop its entry from
      // the total.
      node.links = {Link(ObjectId{}, nm("e" + std::to_string(n)))};
      base[oid(n)] = server[oid(n)] = node;
      if (n > vanished) identified[oid(n)] = LNode{};
      if (n > vanished && n <= vanished + unread) unreadable.insert(oid(n));
    }
  }

  std::optional<MassDelete> guard(std::uint64_t counted = 0) const {
    return mass_delete_guard(base, server, rows, identified, unreadable, counted);
  }
};

// Compared with the whole message, so a change of wording in the guard must be repeated here.
std::string vanished_text(unsigned n, unsigned total) {
  return std::to_string(n) + " of " + std::to_string(total) +
         " synced entries have vanished from this folder. If a disk is not mounted, mount it. If "
         "you did delete them, run `tovik sync --allow-mass-delete`. Sync is paused and nothing "
         "was changed.";
}

std::string unreadable_text(unsigned n, unsigned total) {
  return std::to_string(n) + " of " + std::to_string(total) +
         " synced entries here cannot be read: the system refuses them to this device, each "
         "listed with its reason. None was taken for deleted and nothing was changed: sync is "
         "paused, and goes on by itself once they can be read.";
}

TEST(MassDeleteGuard, Thresholds) {
  struct Case {
    unsigned synced, vanished, unreadable;
    std::uint64_t counted;
    std::optional<MassDelete::Kind> refused;
  };
  // The rows pin two limits. Vanished entries refuse when they are the whole total, however few,
  // or when they are at least ten and at least half: 10 of 20 refuses, 10 of 21 and 9 of 10 pass.
  // Unreadable ones need ten and half, so 9 of 9 passes.
  const Case cases[] = {
      {0, 0, 0, 0, std::nullopt},
      {0, 0, 0, 5, std::nullopt},  // counted elsewhere, nothing vanished
      {1, 1, 0, 0, MassDelete::Vanished},
      {1, 1, 0, 1, std::nullopt},  // 1 of 2
      {9, 9, 0, 0, MassDelete::Vanished},
      {20, 9, 0, 0, std::nullopt},
      {10, 9, 0, 0, std::nullopt},
      {10, 10, 0, 0, MassDelete::Vanished},
      {20, 10, 0, 0, MassDelete::Vanished},
      {21, 10, 0, 0, std::nullopt},
      {20, 10, 0, 1, std::nullopt},  // 10 of 21 with one counted outside
      {3, 0, 3, 0, std::nullopt},
      {9, 0, 9, 0, std::nullopt},
      {20, 0, 10, 0, MassDelete::Unreadable},
      {21, 0, 10, 0, std::nullopt},
      {20, 10, 10, 0, MassDelete::Unreadable},  // unreadable is tested first
      {20, 5, 5, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.synced << " synced, " << c.vanished << " vanished, "
                                    << c.unreadable << " unreadable, " << c.counted << " counted");
    const auto out = Round(c.synced, c.vanished, c.unreadable).guard(c.counted);
    // Must stop the test on a mismatch, since `c.refused` is dereferenced below whenever `out`
    // holds a value.
    ASSERT_EQ(out.has_value(), c.refused.has_value());
    if (!out) continue;
    EXPECT_EQ(out->kind, *c.refused);
    // Entries counted outside enlarge the total only, never the number vanished or unreadable.
    const auto total = static_cast<unsigned>(c.synced + c.counted);
    EXPECT_EQ(out->message, out->kind == MassDelete::Vanished
                                ? vanished_text(c.vanished, total)
                                : unreadable_text(c.unreadable, total));
  }
}

TEST(MassDeleteGuard, AllowMassDeleteLiftsOnlyTheVanishedRefusal) {
  const auto vanished = Round(20, 10, 0).guard();
  ASSERT_TRUE(vanished);
  EXPECT_TRUE(vanished->stops(false));
  EXPECT_FALSE(vanished->stops(true));
  const auto unreadable = Round(20, 0, 10).guard();
  ASSERT_TRUE(unreadable);
  EXPECT_TRUE(unreadable->stops(false));
  EXPECT_TRUE(unreadable->stops(true));
}

TEST(MassDeleteGuard, OnlyEntriesSyncedAndStillOnTheServerCount) {
  Round r(10, 10, 0);
  // Deleted on the server: not walked. New on the server: never synced.
  // Known only by a synced row: counts. The root and unlinked objects never.
  r.server.erase(oid(1));
  r.base.erase(oid(2));
  r.server[oid(3)].links.clear();
  r.base.erase(oid(4));
  Row row;
  row.synced = Synced{};
  r.rows[oid(4)] = row;
  r.rows[oid(2)] = Row{};  // seen here, never synced
  r.server[ObjectId{}] = Node{};
  r.base[ObjectId{}] = Node{};
  const auto out = r.guard();
  ASSERT_TRUE(out);
  // 4..10 count and vanished: 7 of 7.
  EXPECT_EQ(out->message, vanished_text(7, 7));
  // One entry found again breaks the "all vanished" case, and six is below ten, so nothing is
  // refused.
  r.identified[oid(5)] = LNode{};
  EXPECT_FALSE(r.guard());  // 6 of 7
}

}  // namespace
}  // namespace tovik::guard
