// Rounds deciding from the ledger on real roots through a tovik-server on
// loopback: which answer a pass gives and what the report says of it, the
// limits of the shortcut, and the whole tree taken with its reason when the
// pass cannot vouch for it.
#include "engine/sync/incremental.h"

#include <chrono>
#include <thread>

#include "engine/sync/sync.h"
#include "server/server_testutil.h"
#include "sync/two_roots.h"

namespace tovik::sync_test {
namespace {

class IncrementalRound : public TwoRoots {
 public:
  sync::SyncReport synced(const std::string& root, sync::SyncOptions options = {}) {
    auto got = sync::sync(root, options);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    if (!got.ok()) return {};
    EXPECT_TRUE(got->outcome.is_synced()) << got->outcome.reason;
    return std::move(got).take();
  }
  // A root with a few files whose ledger the last round wrote.
  void settled_a() {
    make_a();
    write(a, "docs/report.txt", "report");
    write(a, "docs/notes.txt", "notes");
    write(a, "top.txt", "top");
    // Past the racy window, so that the rows vouch for what they saw.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const sync::SyncReport first = synced(a);
    EXPECT_EQ(first.whole_tree_because, "no full sync has agreed with the server since this build first ran here");
    EXPECT_FALSE(first.looked);
  }
};

TEST(IncrementalLimit, AQuarterOfTheBaseAtLeast4096) {
  for (const auto& [base, limit] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 4096}, {10000, 4096}, {16387, 4096}, {16388, 4097}, {40000, 10000}})
    EXPECT_EQ(sync::incremental_limit(base), limit) << base;
}

TEST_F(IncrementalRound, AQuietRootIsLookedAtFromTheLedger) {
  settled_a();
  const sync::SyncReport r = synced(a);
  EXPECT_FALSE(r.whole_tree_because);
  EXPECT_FALSE(r.ledger_rebuilt_because);
  ASSERT_TRUE(r.looked);
  // The root, the folder and three files.
  EXPECT_EQ(r.looked->second, 5u);
  EXPECT_LE(r.looked->first, r.looked->second);
  EXPECT_EQ(r.ledger_check, sync::LedgerCheck::NotChecked);
}

TEST_F(IncrementalRound, AChangeHereGoesUpFromTheLedger) {
  settled_a();
  write(a, "docs/notes.txt", "notes, longer now");
  const sync::SyncReport r = synced(a);
  EXPECT_FALSE(r.whole_tree_because) << *r.whole_tree_because;
  ASSERT_TRUE(r.looked);
  EXPECT_EQ(r.commits_pushed, 1u);
  make_b();
  synced(b);
  EXPECT_EQ(read(b, "docs/notes.txt"), "notes, longer now");
}

TEST_F(IncrementalRound, ALeftoverOfAnInterruptedRunIsTheWholeTreesToSettle) {
  settled_a();
  const std::string aside = open(a).temp_prefix() + "aside-0123456789abcdef-report.txt";
  write(a, "docs/" + aside, "an edit made meanwhile");
  const sync::SyncReport got = synced(a);
  EXPECT_EQ(got.whole_tree_because, "leftovers of a run that did not finish are the full sync's to settle");
  EXPECT_FALSE(exists(a, "docs/" + aside));
  // Settled, the next round is incremental again.
  const sync::SyncReport next = synced(a);
  EXPECT_FALSE(next.whole_tree_because) << *next.whole_tree_because;
}

TEST_F(IncrementalRound, ADryRunGoesTheFullWay) {
  settled_a();
  sync::SyncOptions dry;
  dry.dry_run = true;
  auto got = sync::sync(a, dry);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->whole_tree_because, "a dry run goes the full way");
}

}  // namespace
}  // namespace tovik::sync_test
