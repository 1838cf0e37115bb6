// The scan of a round on a real root: leftovers of an interrupted run that
// hold nothing go, an edit found only in a leftover stays on disk, and the
// result carries the whole tree and its digest.
#include "engine/sync/scan_phase.h"

#include "engine/state/work_names.h"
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

TEST_F(ScanPhase, LeftoversThatHoldNothingGoAndEditsStay) {
  write(a, "docs/report.txt", "report");
  root::Root r = open(a);
  const std::string prefix = root::temp_prefix(r.config().device.to_string());
  const std::string temp = prefix + "0123456789abcdef";
  const std::string aside = prefix + "aside-0123456789abcdef-report.txt";
  write(a, "docs/" + temp, "half written");
  // No row knows this content: it is an edit found nowhere else.
  write(a, "docs/" + aside, "an edit made meanwhile");

  std::vector<std::string> notes;
  auto got = scan_a(r, notes);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_FALSE(exists(a, "docs/" + temp));
  EXPECT_EQ(read(a, "docs/" + aside), "an edit made meanwhile");
  ASSERT_TRUE(got->digest.has_value());
  ASSERT_TRUE(got->whole.has_value());
  // The work names never appear among the entries.
  std::vector<std::string> names;
  for (const auto& e : got->entries)
    if (e && !e->paths.empty()) names.push_back(std::string(e->paths[0].back().view()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "report.txt"}));
  EXPECT_TRUE(notes.empty());
}

}  // namespace
}  // namespace tovik::sync_test
