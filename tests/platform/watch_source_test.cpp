/*
 * Tests the inotify watch source, first the translation of event masks by itself, then a running
 * source on a temporary tree. The source hands batches of events to a Collector, which stores them
 * under a lock while the test thread makes changes and waits. Since events come in order, a test
 * creates a marker file and waits for its event; everything the earlier changes caused has then
 * arrived, and the watch counts can be compared. One test blocks a delivery on purpose to make the
 * kernel's queue overflow.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/watch_source.h"
#include "testutil/file_text.h"
#include "testutil/temp_dir.h"
#include "testutil/watch_limit.h"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;
using testutil::put;
using testutil::TempDir;
using testutil::limited_add_watch;
using testutil::watches_left;

constexpr std::uint32_t kDir = kWatchItemIsDir;

TEST(WatchTranslate, InotifyMasksBecomeItemFlags) {
  struct Case {
    const char* what;
    std::uint32_t mask;
    bool root;
    Translated want;
  };
  // Both halves of a move carry the same renamed flag. A change of contents or attributes is
  // delivered with no flag but the folder bit, so flags of 0 do not mean that there is nothing to
  // report. A subfolder's own IN_DELETE_SELF is dropped, since the watch on its parent reports the
  // removal as IN_DELETE.
  const Case cases[] = {
      {"file made", IN_CREATE, false, {true, kWatchItemCreated}},
      {"folder made", IN_CREATE | IN_ISDIR, false, {true, kWatchItemCreated | kDir}},
      {"file removed", IN_DELETE, false, {true, kWatchItemRemoved}},
      {"folder removed", IN_DELETE | IN_ISDIR, false, {true, kWatchItemRemoved | kDir}},
      {"moved away", IN_MOVED_FROM, false, {true, kWatchItemRenamed}},
      {"moved here", IN_MOVED_TO | IN_ISDIR, false, {true, kWatchItemRenamed | kDir}},
      {"contents written", IN_MODIFY, false, {true, 0}},
      {"attributes changed", IN_ATTRIB, false, {true, 0}},
      {"folder attributes", IN_ATTRIB | IN_ISDIR, false, {true, kDir}},
      {"events lost", IN_Q_OVERFLOW, false, {true, kWatchMustScanSubDirs | kWatchKernelDropped}},
      {"unmounted", IN_UNMOUNT, false, {true, kWatchUnmount}},
      {"root removed", IN_DELETE_SELF, true, {true, kWatchRootChanged}},
      {"root moved", IN_MOVE_SELF, true, {true, kWatchRootChanged}},
      {"subfolder removed, seen from itself", IN_DELETE_SELF, false, {false, 0}},
      {"watch gone", IN_IGNORED, false, {false, 0}},
  };
  for (const Case& c : cases) {
    const Translated got = translate_mask(c.mask, c.root);
    EXPECT_EQ(got.deliver, c.want.deliver) << c.what;
    EXPECT_EQ(got.flags, c.want.flags) << c.what;
  }
}

// Gathers what a source delivers.
class Collector {
 public:
  // The returned function keeps a pointer to this collector, so the collector must live as long as
  // the source that calls it.
  WatchSource::Deliver deliver() {
    return [this](const std::vector<WatchEvent>& batch) {
      std::unique_lock lock(mu_);
      // The batch is counted before the wait, and the waiters are woken, so that held() can see a
      // delivery that is blocked. The wait gives up the lock, which lets the test call held() and
      // release() meanwhile. The events are stored only once the hold is over.
      ++batches_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !holding_; });
      events_.insert(events_.end(), batch.begin(), batch.end());
      cv_.notify_all();
    };
  }

  // Holds the next delivery back until released.
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
    // Remembering the count makes held() answer only to a delivery that began after this call, not
    // to an earlier one.
    held_at_ = batches_;
  }
  // Waits until a delivery is held.
  bool held() {
    std::unique_lock lock(mu_);
    // Gives false if no delivery begins within 20 s.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return batches_ > held_at_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    cv_.notify_all();
  }

  // Waits for an event naming `path`; gives (and forgets) every event
  // delivered up to and including it, or nothing after 20 s.
  std::optional<std::vector<WatchEvent>> until(const std::string& path) {
    std::unique_lock lock(mu_);
    std::optional<std::vector<WatchEvent>> out;
    // The predicate does the taking as well as the looking, all under the lock. With events a, b,
    // mark, c, a wait for mark returns a, b, mark and leaves c for the next call. After a timeout
    // the result is empty and the stored events stay.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (std::size_t i = 0; i < events_.size(); ++i) {
        if (events_[i].path != path) continue;
        out.emplace(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return true;
      }
      return false;
    });
    return out;
  }

 private:
  std::mutex mu_;
  // Serves both sides, the delivery waiting for release and the test waiting for events, hence
  // notify_all throughout.
  std::condition_variable cv_;
  std::vector<WatchEvent> events_;
  bool holding_ = false;
  int batches_ = 0;
  int held_at_ = 0;
};

// The flags must match exactly: an event with an extra flag does not count.
bool has(const std::vector<WatchEvent>& events, const std::string& path, std::uint32_t flags) {
  for (const WatchEvent& e : events) {
    if (e.path == path && e.flags == flags) return true;
  }
  return false;
}

// Looks for a piece of a path, whatever the flags; used to show that no event came from a place
// that should be silent.
bool mentions(const std::vector<WatchEvent>& events, const std::string& part) {
  for (const WatchEvent& e : events) {
    if (e.path.find(part) != std::string::npos) return true;
  }
  return false;
}

class WatchSourceTest : public ::testing::Test {
 protected:
  // The root is a folder inside the temporary one, so tests can move things into and out of the
  // watched tree with a plain rename on one file system.
  void SetUp() override { root = top / "root"; fs::create_directory(root); }

  void start(WatchSource::Options options = {}) {
    auto started = WatchSource::start(root, ".tovik", events.deliver(), options);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    source = std::move(started).take();
  }

  // Everything delivered until now: a new file's event closes the list,
  // since events come in order.
  std::vector<WatchEvent> settle() {
    // Every call uses a new name, because removing the marker causes an event of its own that
    // turns up in the next list and would otherwise end that wait too early.
    const std::string mark = root + "/.settle-" + std::to_string(++settles);
    put(mark, "");
    auto got = events.until(mark);
    EXPECT_TRUE(got.has_value()) << "no event for " << mark;
    fs::remove(mark);
    return got.value_or(std::vector<WatchEvent>{});
  }

  TempDir top;
  std::string root;
  int settles = 0;
  Collector events;  // outlives the source
  // Declared last and so destroyed first, while the collector it delivers to and the folder it
  // watches still exist.
  std::unique_ptr<WatchSource> source;
};

TEST_F(WatchSourceTest, FileChangesComeWithTheirFlags) {
  start();
  const std::string f = root + "/f.txt";
  put(f, "one");
  ::chmod(f.c_str(), 0600);
  fs::rename(f, root + "/g.txt");
  fs::remove(root + "/g.txt");
  const auto got = settle();
  EXPECT_TRUE(has(got, f, kWatchItemCreated));
  EXPECT_TRUE(has(got, f, 0));  // written, and its mode changed
  EXPECT_TRUE(has(got, f, kWatchItemRenamed));
  EXPECT_TRUE(has(got, root + "/g.txt", kWatchItemRenamed));
  EXPECT_TRUE(has(got, root + "/g.txt", kWatchItemRemoved));
  // Just the root: files are seen through the watch on their folder and need none of their own.
  EXPECT_EQ(source->counts().watched, 1u);
}

TEST_F(WatchSourceTest, FolderMadeAndFilledAtOnceIsWatchedThroughout) {
  start();
  // The inner folders may exist before a watch on their parent is in place, in which case no event
  // tells of them. The source has to look inside a new folder to find them.
  fs::create_directories(root + "/a/b/c");
  put(root + "/a/b/c/early", "x");
  auto got = settle();
  EXPECT_TRUE(has(got, root + "/a", kWatchItemCreated | kDir));
  // The root, a, a/b and a/b/c.
  EXPECT_EQ(source->counts().watched, 4u);
  put(root + "/a/b/c/later", "x");
  got = settle();
  EXPECT_TRUE(has(got, root + "/a/b/c/later", kWatchItemCreated));
}

TEST_F(WatchSourceTest, FoldersMovedInWithinAndOutKeepTheirWatchesRight) {
  fs::create_directories(root + "/a/b");
  fs::create_directories(top / "outside/p/q");
  start();
  EXPECT_EQ(source->counts().watched, 3u);

  // In from outside: watched, with everything below it.
  fs::rename(top / "outside/p", root + "/m");
  auto got = settle();
  EXPECT_TRUE(has(got, root + "/m", kWatchItemRenamed | kDir));
  put(root + "/m/q/z", "x");
  got = settle();
  EXPECT_TRUE(has(got, root + "/m/q/z", kWatchItemCreated));
  // The root, a, a/b, m and m/q.
  EXPECT_EQ(source->counts().watched, 5u);

  // Within: the changes below it come under the new name.
  fs::rename(root + "/a", root + "/c");
  put(root + "/c/b/y", "x");
  got = settle();
  EXPECT_TRUE(has(got, root + "/a", kWatchItemRenamed | kDir));
  EXPECT_TRUE(has(got, root + "/c", kWatchItemRenamed | kDir));
  EXPECT_TRUE(has(got, root + "/c/b/y", kWatchItemCreated));
  // The closing slash lets the rename event of /a itself pass and catches only paths below it.
  EXPECT_FALSE(mentions(got, root + "/a/"));

  // Out of the tree: nothing below it is reported any more.
  fs::rename(root + "/c", top / "gone");
  got = settle();
  EXPECT_TRUE(has(got, root + "/c", kWatchItemRenamed | kDir));
  // The folder still exists outside the root, so a watch left on it would go on reporting.
  // Dropping it and its subfolder brings the count from 5 to 3.
  put(top / "gone/b/w", "x");
  got = settle();
  EXPECT_FALSE(mentions(got, "/w"));
  EXPECT_EQ(source->counts().watched, 3u);

  // Removed: its watch goes.
  fs::remove_all(root + "/m");
  got = settle();
  EXPECT_TRUE(has(got, root + "/m", kWatchItemRemoved | kDir));
  EXPECT_EQ(source->counts().watched, 1u);
}

TEST_F(WatchSourceTest, LinksAreNotFollowedAndStateSubfoldersNotWatched) {
  fs::create_directories(top / "target");
  fs::create_directory_symlink(top / "target", root + "/link");
  fs::create_directories(root + "/.tovik/tmp");
  start();
  EXPECT_EQ(source->counts().watched, 2u);  // the root and .tovik
  put(top / "target/z", "x");
  put(root + "/.tovik/tmp/z", "x");
  // The state folder itself is watched, so a file directly in it is reported, while one in its tmp
  // subfolder is not.
  put(root + "/.tovik/ignore", "*.log\n");
  const auto got = settle();
  EXPECT_FALSE(mentions(got, "/z"));
  EXPECT_TRUE(has(got, root + "/.tovik/ignore", kWatchItemCreated));
}

TEST_F(WatchSourceTest, TheRootMovedOrRemovedIsReported) {
  start();
  fs::rename(root, top / "moved");
  // The event names the root by the path given at the start, even though the folder is now called
  // something else. The second wait, after the removal under the new name, relies on the same.
  auto got = events.until(root);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->back().flags, kWatchRootChanged);
  fs::remove(top / "moved");
  got = events.until(root);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->back().flags, kWatchRootChanged);
}

TEST_F(WatchSourceTest, LostEventsAreReportedAndTheTreeWatchedAgain) {
  fs::create_directories(root + "/leaving/below");
  start();
  // While the thread is held in a delivery, more changes than the system
  // queues: the folder made and the one moved out are lost with them.
  events.hold();
  put(root + "/a", "");
  put(root + "/b", "");
  // The flood may begin only once the thread is stuck; before that it could still empty the queue
  // as fast as it fills.
  ASSERT_TRUE(events.held());
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  // This value stands if the limit file cannot be opened.
  int queued = 16384;
  limit >> queued;
  for (int i = 0; i <= queued; ++i) {
    // Inotify merges an event into the last queued one when the two are equal, so the changes
    // alternate between two files. The modes run 0600, 0600, 0644, 0644, which gives each file a
    // different mode every time it comes up.
    ASSERT_EQ(::chmod((root + (i % 2 ? "/a" : "/b")).c_str(), i % 4 < 2 ? 0600 : 0644), 0);
  }
  fs::create_directories(root + "/late/deeper");
  fs::rename(root + "/leaving", top / "left");
  events.release();

  auto got = events.until(root);
  ASSERT_TRUE(got.has_value());
  // The overflow is reported as an event on the root, telling the receiver to scan everything
  // below it.
  EXPECT_EQ(got->back().flags, kWatchMustScanSubDirs | kWatchKernelDropped);
  put(root + "/late/deeper/x", "x");
  put(top / "left/below/y", "y");
  const auto after = settle();
  EXPECT_TRUE(has(after, root + "/late/deeper/x", kWatchItemCreated));
  EXPECT_FALSE(mentions(after, "/y"));
  // The root, late and late/deeper: the new folders were found without their events, and the two
  // that left were let go.
  EXPECT_EQ(source->counts().watched, 3u);
}

TEST_F(WatchSourceTest, FoldersPastTheLimitAreCounted) {
  fs::create_directories(root + "/a/b");
  fs::create_directories(root + "/c/d/e");
  // The allowance is shared by the tests that use limited_add_watch, so each sets it before it
  // starts a source.
  watches_left = 2;
  start({.add_watch = &limited_add_watch});
  const WatchCounts c = source->counts();
  // The tree has six folders, the root, a, b, c, d and e. Two get watches and the other four are
  // counted as unwatched; the start still succeeds.
  EXPECT_EQ(c.watched, 2u);
  EXPECT_EQ(c.unwatched, 4u);
  EXPECT_TRUE(c.limit_reached);

  // A folder made later, past the limit, counts too.
  fs::create_directory(root + "/f");
  settle();
  EXPECT_EQ(source->counts().unwatched, 5u);
}

TEST_F(WatchSourceTest, ARootThatCannotBeWatchedIsAnError) {
  // Folders below the root may go unwatched, but without a watch on the root the start fails.
  // ENOSPC is the errno inotify gives when the limit on watches is reached.
  watches_left = 0;
  auto started = WatchSource::start(root, ".tovik", events.deliver(), {.add_watch = &limited_add_watch});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code(), ENOSPC);
  auto missing = WatchSource::start(root + "/nothing", ".tovik", events.deliver());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ENOENT);
}

}  // namespace
}  // namespace tovik::platform
