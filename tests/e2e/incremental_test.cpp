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

// A mass deletion pauses the sync alike whether it decides from the ledger
// or from the whole tree: nothing is applied, pushed or stored; allowed, it
// goes through.
TEST_F(Incremental, AMassDeletionPausesOnBothPathsAlike) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init(b, "two");
  for (int i = 0; i < 8; ++i) write(a + "/f" + std::to_string(i), "file " + std::to_string(i) + "\n");
  write(a + "/sub/g", "inside\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sync_until_quiet({a, b});
  const auto everything = tree_of(a);

  for (const auto& entry : fs::directory_iterator(b))
    if (entry.path().filename() != ".tovik") fs::remove_all(entry.path());
  const std::string paused =
      "paused: 10 of 10 synced entries have vanished from this folder. If a disk is not mounted, mount it. If you "
      "did delete them, run `tovik sync --allow-mass-delete`. Sync is paused and nothing was changed.";
  Ran r = sync(b);
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_EQ(last_line(r.out), paused);
  EXPECT_TRUE(looked_line(r.out).ends_with(kRest)) << r.out;

  // Rules that leave nothing more out still make the sync look at the
  // whole tree: it pauses the same way.
  write(b + "/.tovik/ignore", "nothing-is-called-this\n");
  r = sync(b);
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_EQ(last_line(r.out), paused);
  EXPECT_EQ(looked_line(r.out),
            "looked at the whole tree: the build, the configuration, the rules or what is excluded have changed "
            "since the last full sync");
  fs::remove(b + "/.tovik/ignore");

  // Nothing went to the server.
  r = sync(a);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(last_line(r.out),
            "synced at sequence 1: 0 steps applied here, 0 commits pushed, 0 chunks (0 bytes) uploaded, 0 "
            "conflict(s)");
  EXPECT_EQ(tree_of(a), everything);

  // Allowed, the deletion goes through from the ledger too.
  r = sync(b, {"--allow-mass-delete"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(looked_line(r.out).ends_with(kRest)) << r.out;
  EXPECT_TRUE(last_line(r.out).starts_with("synced at sequence 2: 0 steps applied here, 1 commits pushed")) << r.out;
  sync_until_quiet({a, b});
  EXPECT_TRUE(tree_of(a).empty());
  EXPECT_TRUE(tree_of(b).empty());
}

}  // namespace
}  // namespace tovik::e2e
