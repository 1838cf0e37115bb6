// The watcher: how each batch of events turns into scope marks and a wake
// of the daemon, and the watch of a real root through inotify.
#include "engine/daemon/watch.h"

#include <sys/inotify.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/file_text.h"
#include "testutil/temp_dir.h"

namespace tovik::watch {
namespace {

namespace fs = std::filesystem;
using platform::WatchEvent;
using testutil::put;
using testutil::TempDir;

constexpr std::uint32_t kCreated = platform::kWatchItemCreated;
constexpr std::uint32_t kRemoved = platform::kWatchItemRemoved;
constexpr std::uint32_t kRenamed = platform::kWatchItemRenamed;
constexpr std::uint32_t kDir = platform::kWatchItemIsDir;
constexpr std::uint32_t kLost = platform::kWatchMustScanSubDirs | platform::kWatchKernelDropped;

struct Mark {
  std::string path;
  bool whole = false;
};

struct Case {
  const char* what;
  std::vector<std::pair<std::string, std::uint32_t>> events;  // root-relative; "/..." stays absolute
  std::string ignore;                     // the rules file, read by the watcher at start
  std::string ignore_later;               // written after the watcher read its rules
  std::set<std::string> in_motion;
  std::vector<Mark> marks;                // the folders marked, nothing else
  bool everything = false;                // everything marked
  bool wake = false;
  std::string excluded_after;             // a file the rules leave out after the batch
};

// The table names only the fields that matter to each case.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
TEST(WatchEvents, EachBatchMarksAndWakesAsItShould) {
  const Case cases[] = {
      {.what = "the ignore file edited: rules read again, woken, nothing marked",
       .events = {{".tovik/ignore", 0}},
       .ignore_later = "*.tmp\n",
       .wake = true,
       .excluded_after = "x.tmp"},
      {.what = "another state file: nothing",
       .events = {{".tovik/state.db", 0}, {".tovik/daemon.json", kRenamed}}},
      {.what = "events lost: everything, rules read again, woken",
       .events = {{"", kLost}},
       .ignore_later = "*.tmp\n",
       .everything = true,
       .wake = true,
       .excluded_after = "x.tmp"},
      {.what = "the root moved: everything, woken",
       .events = {{"", platform::kWatchRootChanged}},
       .everything = true,
       .wake = true},
      {.what = "an unknown watch: everything, woken",
       .events = {{"", platform::kWatchMustScanSubDirs}},
       .everything = true,
       .wake = true},
      {.what = "unmounted: everything, woken",
       .events = {{"a", platform::kWatchUnmount}},
       .everything = true,
       .wake = true},
      {.what = "an excluded file: marked, not woken",
       .events = {{"a/build.log", kCreated}, {"a/build.log", 0}},
       .ignore = "*.log\n",
       .marks = {{"a"}}},
      {.what = "a file under an excluded folder: marked, not woken",
       .events = {{"out/x/y.o", 0}},
       .ignore = "out/\n",
       .marks = {{"out/x"}}},
      {.what = "an excluded folder made: marked whole, not woken",
       .events = {{"out", kCreated | kDir}},
       .ignore = "out/\n",
       .marks = {{""}, {"out", true}}},
      {.what = "a rule for folders leaves a file of that name in",
       .events = {{"out", kCreated}},
       .ignore = "out/\n",
       .marks = {{""}},
       .wake = true},
      {.what = "a file that keeps changing, written: marked, not woken",
       .events = {{"d/big.bin", 0}},
       .in_motion = {"d/big.bin"},
       .marks = {{"d"}}},
      {.what = "a file that keeps changing, renamed: woken",
       .events = {{"d/big.bin", 0}, {"d/big.bin", kRenamed}},
       .in_motion = {"d/big.bin"},
       .marks = {{"d"}},
       .wake = true},
      {.what = "a file that keeps changing, removed: woken",
       .events = {{"d/big.bin", kRemoved}},
       .in_motion = {"d/big.bin"},
       .marks = {{"d"}},
       .wake = true},
      {.what = "a file written: its folder marked, woken",
       .events = {{"a/b/c.txt", 0}},
       .marks = {{"a/b"}},
       .wake = true},
      {.what = "a folder made: its parent, and itself whole",
       .events = {{"a/new", kCreated | kDir}},
       .marks = {{"a"}, {"a/new", true}},
       .wake = true},
      {.what = "a folder's attributes: its parent and itself",
       .events = {{"a", kDir}},
       .marks = {{""}, {"a"}},
       .wake = true},
      {.what = "the root's own attributes",
       .events = {{"", kDir}},
       .marks = {{""}},
       .wake = true},
      {.what = "outside the root: everything, woken",
       .events = {{"/elsewhere/x", 0}},
       .everything = true,
       .wake = true},
      {.what = "a component that is no name: everything, woken",
       .events = {{"a/../b", 0}},
       .everything = true,
       .wake = true},
      {.what = "a batch wakes once",
       .events = {{"a", 0}, {"b", 0}, {"c", kCreated}},
       .marks = {{""}},
       .wake = true},
  };
#pragma GCC diagnostic pop
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    fs::create_directory(tmp / ".tovik");
    if (!c.ignore.empty()) put(tmp / ".tovik/ignore", c.ignore);
    int wakes = 0;
    Inner inner{tmp.path(), load_rules(tmp.path()), [&] { ++wakes; }, c.in_motion,
                std::make_shared<scope::Marks>()};
    if (!c.ignore_later.empty()) put(tmp / ".tovik/ignore", c.ignore_later);
    const scope::Instant before = inner.marks->all_since();

    std::vector<WatchEvent> batch;
    for (const auto& [rel, flags] : c.events) {
      const std::string path =
          rel.starts_with("/") ? rel : rel.empty() ? tmp.path() : tmp.path() + "/" + rel;
      batch.push_back({path, flags});
    }
    on_events(inner, batch);

    EXPECT_EQ(wakes, c.wake ? 1 : 0);
    EXPECT_EQ(inner.marks->all_since() != before, c.everything);
    EXPECT_EQ(inner.marks->size(), c.marks.size());
    for (const Mark& m : c.marks) {
      const auto entry = inner.marks->entry(m.path);
      ASSERT_TRUE(entry.has_value()) << "no mark for \"" << m.path << "\"";
      EXPECT_EQ(entry->whole, m.whole) << m.path;
    }
    if (!c.excluded_after.empty()) {
      EXPECT_TRUE(inner.rules.excludes(c.excluded_after, false));
    }
  }
}

TEST(WatchRules, MissingOrUnreadableRulesLeaveNothingOut) {
  TempDir tmp;
  EXPECT_FALSE(load_rules(tmp.path()).excludes("a.log", false));  // no .tovik
  fs::create_directory(tmp / ".tovik");
  EXPECT_FALSE(load_rules(tmp.path()).excludes("a.log", false));  // no file
  fs::create_directory(tmp / ".tovik/ignore");
  EXPECT_FALSE(load_rules(tmp.path()).excludes("a.log", false));  // not a file
  fs::remove(tmp / ".tovik/ignore");
  put(tmp / ".tovik/ignore", "*.log\n");
  EXPECT_TRUE(load_rules(tmp.path()).excludes("a.log", false));
}

// A watched root and the wakes of its watcher.
class WatchRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    root = top / "root";
    fs::create_directories(root + "/.tovik");
  }

  void start(platform::WatchSource::Options options = {}) {
    auto started = watch::start(root, [this] { wakes.fetch_add(1); }, options);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    watching.emplace(std::move(started).take());
  }

  // Waits until the marks hold `path`, marked at or after `since`.
  bool marked(const std::string& path, scope::Instant since = {}) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
      const auto entry = watching->watcher.marks()->entry(path);
      if (entry && entry->at >= since) {
        // The batch that marked it has been handled whole: the watcher's
        // mutex is free again.
        watching->watcher.set_in_motion({});
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits until `n` folders are watched.
  bool watched(std::uint64_t n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (watching->counts().watched != n) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  TempDir top;
  std::string root;
  std::atomic<int> wakes{0};
  std::optional<Watching> watching;
};

TEST_F(WatchRoot, FoldersMadeMovedInAndMovedOutAreMarkedRight) {
  fs::create_directories(top / "outside/p/q");
  fs::create_directories(root + "/leaving/deep");
  start();

  // Made and filled at once: the folder with everything below it.
  fs::create_directories(root + "/made/b/c");
  put(root + "/made/b/c/f", "x");
  ASSERT_TRUE(marked("made"));
  EXPECT_TRUE(watching->watcher.marks()->entry("made")->whole);
  // Its subfolders are watched from then on (once the watch has come down
  // to them: the root, .tovik, leaving, leaving/deep, made, made/b and
  // made/b/c).
  ASSERT_TRUE(watched(7));
  auto now = std::chrono::steady_clock::now();
  put(root + "/made/b/c/g", "x");
  ASSERT_TRUE(marked("made/b/c", now));

  // Moved in: whole, and watched below.
  fs::rename(top / "outside/p", root + "/in");
  ASSERT_TRUE(marked("in"));
  EXPECT_TRUE(watching->watcher.marks()->entry("in")->whole);
  ASSERT_TRUE(watched(9));
  put(root + "/in/q/z", "x");
  ASSERT_TRUE(marked("in/q"));

  // Moved out: marked, and nothing of it afterwards.
  fs::rename(root + "/leaving", top / "left");
  ASSERT_TRUE(marked("leaving"));
  EXPECT_TRUE(watching->watcher.marks()->entry("leaving")->whole);
  put(top / "left/deep/z", "x");
  fs::create_directory(root + "/sentinel");
  ASSERT_TRUE(marked("sentinel"));
  EXPECT_FALSE(watching->watcher.marks()->entry("leaving/deep"));
  EXPECT_FALSE(watching->watcher.marks()->entry("left/deep"));
  EXPECT_GE(wakes.load(), 1);
  // The root, .tovik, made/b/c, in/q and the sentinel.
  EXPECT_EQ(watching->counts().watched, 8u);
}

TEST_F(WatchRoot, ARuleAddedToTheIgnoreFileStopsWakes) {
  fs::create_directory(root + "/sub");
  start();
  put(root + "/.tovik/ignore", "*.log\n");
  // A folder the new rule leaves out: marked, and it closes the rules' own
  // batches.
  fs::create_directory(root + "/barrier.log");
  ASSERT_TRUE(marked("barrier.log"));
  const int woken = wakes.load();
  EXPECT_GE(woken, 1);
  EXPECT_EQ(watching->watcher.marks()->size(), 2u);  // the root and barrier.log

  put(root + "/sub/x.log", "x");
  ASSERT_TRUE(marked("sub"));
  EXPECT_EQ(wakes.load(), woken);

  put(root + "/sub/x.txt", "x");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (wakes.load() == woken && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(wakes.load(), woken);
}

}  // namespace
}  // namespace tovik::watch
