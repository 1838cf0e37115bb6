// Rounds deciding from the ledger on real roots through a tovik-server on
// loopback: which answer a pass gives and what the report says of it, the
// limits of the shortcut, and the whole tree taken with its reason when the
// pass cannot vouch for it.
#include "engine/sync/incremental.h"

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "engine/detect/scope.h"
#include "engine/incr/compare.h"
#include "engine/state/sqlite.h"
#include "engine/state/state.h"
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

// Sets an environment variable for the test's time, as it was after.
class EnvFor {
 public:
  EnvFor(const char* name, const char* value) : name_(name) {
    if (const char* was = ::getenv(name)) was_ = was;
    ::setenv(name, value, 1);
  }
  ~EnvFor() {
    if (was_) ::setenv(name_, was_->c_str(), 1);
    else ::unsetenv(name_);
  }
  EnvFor(const EnvFor&) = delete;
  EnvFor& operator=(const EnvFor&) = delete;

 private:
  const char* name_;
  std::optional<std::string> was_;
};

// A watcher that saw only the folder a file moved into: the pass must list
// the folder it left as well, asks again with it, and then decides what a
// pass over the whole tree decides on the same disk, state and server.
TEST_F(IncrementalRound, AWidenedPassDecidesLikeTheWholeTree) {
  make_a();
  write(a, "docs/report.txt", "report");
  write(a, "docs/notes.txt", "notes");
  write(a, "other/keep.txt", "keep");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  synced(a);
  // Marks and their folders are looked at only when no check runs.
  const EnvFor no_checks(sync::kChecksVariable, "0");
  std::filesystem::rename(a + "/docs/notes.txt", a + "/other/notes.txt");

  std::array<std::uint8_t, 16> seed{};
  seed[0] = 7;
  std::optional<incr::Decisions> full;
  {
    sync::SyncOptions dry;
    dry.dry_run = true;
    dry.skip_fast = true;
    dry.id_seed = seed;
    dry.on_decided = [&full](const incr::Decisions& d) {
      if (!full) full = d;
    };
    const sync::SyncReport r = synced(a, dry);
    EXPECT_TRUE(r.whole_tree_because);
  }
  ASSERT_TRUE(full);
  auto [base, stored] = [&] {
    root::Root r = open(a);
    auto loaded = r.state().load_base_and_rows();
    if (!loaded.ok()) throw std::runtime_error(loaded.error().to_string());
    return std::move(loaded).take();
  }();

  auto marks = std::make_shared<scope::Marks>();
  // The watcher's reader from just after its start, when events began to
  // come; then its one mark.
  auto watched = std::make_shared<scope::Source>(marks, marks->all_since() + std::chrono::nanoseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  marks->mark(*scope::split_names("other"), false);
  std::optional<incr::Decisions> part;
  sync::SyncOptions options;
  options.scope = watched;
  options.id_seed = seed;
  options.on_decided = [&part](const incr::Decisions& d) {
    if (!part) part = d;
  };
  const sync::SyncReport r = synced(a, options);
  EXPECT_FALSE(r.whole_tree_because) << *r.whole_tree_because;
  ASSERT_TRUE(part);
  std::set<ObjectId> set;
  for (const auto& [id, n] : part->identified) set.insert(id);
  for (const auto& [id, n] : part->shared) set.insert(id);
  for (const auto& [id, n] : part->rows) set.insert(id);
  for (const auto& [id, n] : part->target) set.insert(id);
  EXPECT_EQ(incr::compare(*part, *full, set, stored, base), std::nullopt);
  EXPECT_EQ(r.commits_pushed, 1u);

  make_b();
  synced(b);
  EXPECT_EQ(read(b, "other/notes.txt"), "notes");
  EXPECT_FALSE(exists(b, "docs/notes.txt"));
}

// With the ledger's session open, the fast path knows rows from the ledger
// and reads only those marked dirty since it was written: a tree whose
// every other row is unreadable still ends on the fast path.
TEST_F(IncrementalRound, TheFastPathReadsOnlyTheDirtyRows) {
  settled_a();
  // Quiet rounds until one stores the steady record.
  synced(a);
  synced(a);
  {
    root::Root r = open(a);
    state::sql::Db& db = r.state().db();
    // Damaged behind the state's back: neither the change counter nor the
    // dirty table hears of it.
    const auto damaged = db.exec(
        "CREATE TEMP TABLE was_dirty AS SELECT object FROM dirty;"
        "CREATE TEMP TABLE was_counted AS SELECT value FROM kv WHERE key = 'generation';"
        "UPDATE objects SET row = X'FF' WHERE row IS NOT NULL AND object NOT IN (SELECT object FROM was_dirty);"
        "DELETE FROM dirty WHERE object NOT IN (SELECT object FROM was_dirty);"
        "UPDATE kv SET value = (SELECT value FROM was_counted) WHERE key = 'generation';");
    ASSERT_TRUE(damaged.ok()) << damaged.error().to_string();
  }
  const sync::SyncReport fast = synced(a);
  EXPECT_FALSE(fast.looked);
  EXPECT_FALSE(fast.whole_tree_because) << *fast.whole_tree_because;
  EXPECT_EQ(fast.passes, 1u);
}

// What a pass names anew (a new file, a new folder with a file in it) is
// the pass's own: its check compares it with the whole tree's, and it goes
// up from the ledger.
TEST_F(IncrementalRound, NewEntriesGoUpFromTheLedger) {
  settled_a();
  for (const std::string made : {"b.jpg", "docs/new.txt", "new/inside.txt"}) {
    SCOPED_TRACE(made);
    write(a, made, "new since the last sync");
    const sync::SyncReport r = synced(a);
    EXPECT_FALSE(r.whole_tree_because) << *r.whole_tree_because;
    EXPECT_EQ(r.commits_pushed, 1u);
  }
  make_b();
  synced(b);
  EXPECT_EQ(read(b, "new/inside.txt"), "new since the last sync");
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
