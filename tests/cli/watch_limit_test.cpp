// A daemon's watch that reaches the system's limit on watches: the folders
// left unwatched are counted, and `status` says how to raise the limit.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "cli/daemon_lines.h"
#include "engine/daemon/watch.h"
#include "testutil/temp_dir.h"
#include "testutil/watch_limit.h"

namespace tovik::cli {
namespace {

using testutil::limited_add_watch;
using testutil::watches_left;

TEST(WatchLimit, FoldersPastTheLimitShowInTheStatusWithTheHint) {
  testutil::TempDir root;
  std::filesystem::create_directories(root / ".tovik");
  std::filesystem::create_directories(root / "a/b/c");
  watches_left = 3;  // the root, .tovik and one more
  auto watching = watch::start(root.path(), [] {}, {.add_watch = &limited_add_watch});
  ASSERT_TRUE(watching.ok()) << watching.error().to_string();

  DaemonStatus status;
  status.pid = 7;
  status.state = "synced";
  watch::show_counts(&*watching, status);
  EXPECT_EQ(status.watched, 3u);
  EXPECT_EQ(status.unwatched, 2u);
  EXPECT_TRUE(status.watch_limit_reached);
  const auto lines = daemon_status_lines(status, 0);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "daemon: 2 folders are not watched, so changes in them wait for a full sync: raise "
                      "fs.inotify.max_user_watches"),
            lines.end());

  // Changes in them go unseen: the periodic sync comes at least every 300 s.
  using std::chrono::seconds;
  EXPECT_EQ(watch::reconcile_period(true, &*watching, seconds(3600)), seconds(300));
  EXPECT_EQ(watch::reconcile_period(true, &*watching, seconds(60)), seconds(60));

  watch::show_counts(nullptr, status);
  EXPECT_EQ(status.watched, 0u);
  EXPECT_EQ(status.unwatched, 0u);
  EXPECT_FALSE(status.watch_limit_reached);
}

TEST(WatchLimit, ThePeriodicSyncIsShorterOnlyWhileChangesGoUnseen) {
  using std::chrono::seconds;
  testutil::TempDir root;
  auto watching = watch::start(root.path(), [] {});
  ASSERT_TRUE(watching.ok()) << watching.error().to_string();
  EXPECT_EQ(watch::reconcile_period(true, &*watching, seconds(3600)), seconds(3600));
  EXPECT_EQ(watch::reconcile_period(true, nullptr, seconds(3600)), seconds(300));  // no watch after all
  EXPECT_EQ(watch::reconcile_period(false, nullptr, seconds(3600)), seconds(3600));  // --no-watch
}

}  // namespace
}  // namespace tovik::cli
