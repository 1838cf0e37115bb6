// `tovik sync` deciding from the ledger of what the last agreeing sync saw,
// as a user runs it on two roots of one tovik-server folder: what it looks
// at and says, and when it looks at the whole tree instead, and why.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "e2e_testutil.h"

namespace tovik::e2e {
namespace {

namespace fs = std::filesystem;

using Incremental = TovikTest;

constexpr std::string_view kRest = " entries: the rest are as the last agreement left them";

// The report's line on what the sync looked at.
std::string looked_line(const std::string& out) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("looked at ")) return line;
  return {};
}

TEST_F(Incremental, AChangeAmongManyIsDecidedFromTheLedger) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init(b, "two");
  for (int d = 0; d < 5; ++d)
    for (int f = 0; f < 8; ++f) write(a + "/d" + std::to_string(d) + "/f" + std::to_string(f), "text " + std::to_string(f));
  // Past the racy window, so that what the first sync saw is trusted.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Ran r = sync(a);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(looked_line(r.out),
            "looked at the whole tree: no full sync has agreed with the server since this build first ran here");
  sync_until_quiet({a, b});

  write(a + "/d3/f5", "changed on one");
  r = sync(a);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The base holds the root, 5 folders and 40 files.
  EXPECT_TRUE(looked_line(r.out).starts_with("looked at ")) << r.out;
  EXPECT_TRUE(looked_line(r.out).ends_with(" of 46" + std::string(kRest))) << r.out;
  EXPECT_EQ(last_line(r.out),
            "synced at sequence 2: 0 steps applied here, 1 commits pushed, 1 chunks (14 bytes) uploaded, 0 conflict(s)");
  r = sync(b);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(looked_line(r.out).ends_with(kRest)) << r.out;
  EXPECT_EQ(slurp(b + "/d3/f5"), "changed on one");
  EXPECT_EQ(tree_of(a), tree_of(b));
}

}  // namespace
}  // namespace tovik::e2e
