// The ledger rebuilt on a real root after whole-tree rounds through a
// tovik-server on loopback: a whole scan and a scan sieved by the stored rows
// rebuild the same ledger, with nothing unsettled, and it checks clean, as
// does the ledger the rounds wrote.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine/decide/selection.h"
#include "engine/incr/classified.h"
#include "engine/incr/rebuild.h"
#include "engine/incr/rebuild_check.h"
#include "engine/incr/rebuild_found.h"
#include "engine/sync/sync.h"
#include "server/server_testutil.h"
#include "sync/two_roots.h"

namespace tovik::sync_test {
namespace {

using rebuild::Rebuild;

class LedgerRebuild : public TwoRoots {
 public:
  void sync_ok(const std::string& root) {
    auto got = sync::sync(root, sync::SyncOptions{});
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_TRUE(got->outcome.is_synced());
  }
};

Rebuild rebuilt(Result<std::variant<Rebuild, rebuild::GaveUp>> r) {
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  if (!r.ok()) return {};
  if (auto* g = std::get_if<rebuild::GaveUp>(&*r)) {
    ADD_FAILURE() << g->message;
    return {};
  }
  return std::move(std::get<Rebuild>(*r));
}

TEST_F(LedgerRebuild, AWholeScanAndASievedScanRebuildOneLedgerThatChecksClean) {
  make_a();
  write(a, "notes.txt", "hello");
  write(a, "pics/one.jpg", std::string(5000, 'x'));
  write(a, "pics/deep/two.txt", "two");
  ASSERT_EQ(::symlink("notes.txt", (a + "/shortcut").c_str()), 0);
  ASSERT_EQ(::link((a + "/pics/one.jpg").c_str(), (a + "/pics/deep/same.jpg").c_str()), 0);
  // Past the racy window, so that the rows vouch for what they saw.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sync_ok(a);
  sync_ok(a);

  root::Root root = open(a);
  state::State& st = root.state();
  auto excluded = selection::Excluded::read(st);
  ASSERT_TRUE(excluded.ok()) << excluded.error().to_string();
  auto rules = rules::Rules::load(root.state_dir());
  ASSERT_TRUE(rules.ok()) << rules.error().to_string();
  const selection::Selection sel(std::move(excluded).take(), std::move(rules).take());
  auto glances = st.glance_rows();
  ASSERT_TRUE(glances.ok()) << glances.error().to_string();
  const rebuild::Glanced glanced(std::move(glances).take(), {});
  auto sk = rebuild::skeleton(st);
  ASSERT_TRUE(sk.ok()) << sk.error().to_string();
  const incr::Ledger& skeleton = *sk;
  ASSERT_GE(skeleton.size(), 6u);

  scan::Options options;
  options.temp_prefix = root.temp_prefix();
  const engine::metadata::OwnerNames names = engine::metadata::owner_names();
  options.policy = &names;
  options.known = &glanced;
  options.excluded = [&sel](const Path& path, const fsops::Stat& stat) { return sel.leaves_out_roughly(path, stat); };

  // Every node whole, identified by the rows at its inode.
  auto whole = scan::scan(root.dir(), options);
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  std::vector<scan::Scanned> entries;
  std::vector<std::optional<ObjectId>> ids;
  for (const auto& e : whole->entries) {
    if (!e) continue;
    entries.push_back(*e);
    ids.push_back(glanced.provisional(*e));
  }
  const rebuild::Places places(std::move(entries), std::move(ids));
  const Rebuild from_places =
      rebuilt(rebuild::rebuild(st, skeleton, rebuild::walk_ledger(skeleton, sel, rebuild::never), places, 1000));
  EXPECT_EQ(from_places.unsettled, std::set<ObjectId>{});
  EXPECT_GE(from_places.ledger.size(), 6u);

  // The rebuilt ledger checks clean against the whole scan (the root is the
  // round's own business).
  const rebuild::Taken root_only = [](const ObjectId& id) { return id == ObjectId{}; };
  auto defects = rebuild::check(st, from_places.ledger, sel, places, root_only);
  ASSERT_TRUE(defects.ok()) << defects.error().to_string();
  EXPECT_EQ(defects->size(), 0u) << (defects->empty() ? "" : defects->front().why);

  // The ledger a whole-tree round wrote, once rounds write one, checks
  // clean as well.
  auto stored = incr::Ledger::load(st);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  if (*stored && (*stored)->size() > 0) {
    auto written = rebuild::check(st, **stored, sel, places, root_only);
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    EXPECT_EQ(written->size(), 0u) << (written->empty() ? "" : written->front().why);
  }

  // The same tree scanned with the rows as its sieve: the quiet entries are
  // built again from their rows and proven by their witnesses.
  rebuild::RowSieve sieve(glanced, skeleton);
  options.sieve = &sieve;
  auto sifted = scan::scan(root.dir(), options);
  ASSERT_TRUE(sifted.ok()) << sifted.error().to_string();
  EXPECT_FALSE(sifted->quiet.empty());
  const incr::Classified classified =
      incr::placed(*sifted, [&glanced](const scan::Scanned& e) { return glanced.provisional(e); });
  const Rebuild from_rows = rebuilt(rebuild::rebuild(st, skeleton, rebuild::walk_ledger(skeleton, sel, rebuild::never),
                                                     rebuild::RowFound(classified, skeleton), 1000));
  EXPECT_TRUE(Rebuild::same(from_places, from_rows)) << Rebuild::difference(from_places, from_rows);
}

}  // namespace
}  // namespace tovik::sync_test
