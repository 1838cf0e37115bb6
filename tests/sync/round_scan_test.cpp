// The scan of a round on a real root: leftovers of an interrupted run that
// hold nothing go, an edit found only in a leftover stays on disk, and the
// result carries its digest, and the whole tree when asked for it.
#include "engine/sync/scan_phase.h"

#include "server/server_testutil.h"
#include "sync/two_roots.h"

namespace tovik::sync_test {
namespace {

class ScanPhase : public TwoRoots {
 public:
  void SetUp() override {
    TwoRoots::SetUp();
    make_a();
  }

  Result<scan::ScanResult> scan_a(root::Root& r, std::vector<std::string>& notes) {
    sync::ScanPhase phase;
    std::uint64_t kept = 0;
    return sync::scan_root(r, phase, notes, kept);
  }
};

TEST_F(ScanPhase, LeftoversThatHoldNothingGoAndEditsAreKeptUnderAConflictName) {
  write(a, "docs/report.txt", "report");
  root::Root r = open(a);
  const std::string prefix = r.temp_prefix();
  const std::string temp = prefix + "0123456789abcdef";
  const std::string aside = prefix + "aside-0123456789abcdef-report.txt";
  write(a, "docs/" + temp, "half written");
  // No row knows this content: it is an edit found nowhere else.
  write(a, "docs/" + aside, "an edit made meanwhile");

  std::vector<std::string> notes;
  sync::ScanPhase phase;
  phase.date = "2026-12-17";
  phase.collect_whole = true;
  std::uint64_t kept = 0;
  auto got = sync::scan_root(r, phase, notes, kept);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_FALSE(exists(a, "docs/" + temp));
  EXPECT_FALSE(exists(a, "docs/" + aside));
  const std::string copy = "report (conflict laptop 2026-12-17).txt";
  EXPECT_EQ(read(a, "docs/" + copy), "an edit made meanwhile");
  EXPECT_EQ(kept, 1u);
  EXPECT_EQ(notes, std::vector<std::string>{"docs/" + copy +
                                            ": an edit made while a sync was replacing or removing this file; it "
                                            "is kept under this name"});
  ASSERT_TRUE(got->digest.has_value());
  ASSERT_TRUE(got->whole.has_value());
  // The scan returned is the one after the rename; work names never appear.
  std::vector<std::string> names;
  for (const auto& e : got->entries)
    if (e && !e->paths.empty()) names.push_back(std::string(e->paths[0].back().view()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"docs", copy, "report.txt"}));
}

TEST_F(ScanPhase, ARootWithoutLeftoversGivesNoNote) {
  write(a, "one", "1");
  root::Root r = open(a);
  std::vector<std::string> notes;
  auto got = scan_a(r, notes);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(got->entries.size(), 1u);
}

}  // namespace
}  // namespace tovik::sync_test
