// The flush queue: a single file is flushed by the caller alone; slow
// flushes bring in the pool (63 threads beside the caller, never more), and
// results come back in submission order whatever order they finish in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "engine/apply/flush.h"
#include "fs/fsops_testutil.h"

namespace tovik::apply {
namespace {

// A clock that moves by `step` nanoseconds at every reading.
std::function<std::int64_t()> ticking(std::int64_t step) {
  auto t = std::make_shared<std::atomic<std::int64_t>>(0);
  return [t, step] { return t->fetch_add(step); };
}

std::vector<fsops::File> open_files(const testutil::TempDir& tmp, std::size_t n) {
  std::vector<fsops::File> files;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string p = tmp / ("f" + std::to_string(i));
    files.emplace_back(::open(p.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  }
  return files;
}

TEST(Flushers, OneFileIsFlushedOnTheCallingThreadOnly) {
  testutil::TempDir tmp;
  Flushers f;
  std::set<pthread_t> seen;
  f.queue().flush = [&](int fd) -> Result<void> {
    seen.insert(::pthread_self());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // slow, yet alone
    return fsops::full_flush(fd);
  };
  f.queue().now = ticking(1'000'000);
  auto files = open_files(tmp, 1);
  const int fd = files[0].fd();
  auto results = f.submit(std::move(files));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].file.fd(), fd);
  EXPECT_FALSE(results[0].error.has_value());
  EXPECT_EQ(seen, std::set<pthread_t>{::pthread_self()});
  EXPECT_EQ(f.threads(), 0u);
  // A slow flush marks the run for threads, but one file never needs one.
  EXPECT_TRUE(f.parallel());
  auto again = f.submit(open_files(tmp, 1));
  EXPECT_EQ(f.threads(), 0u);
}

TEST(Flushers, SlowFlushesStartThreadsAndFinishInOrder) {
  testutil::TempDir tmp;
  Flushers f;
  std::mutex mu;
  std::set<pthread_t> threads;
  std::atomic<int> in_flight{0}, most{0};
  f.queue().flush = [&](int fd) -> Result<void> {
    {
      std::lock_guard<std::mutex> l(mu);
      threads.insert(::pthread_self());
    }
    const int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Later files finish first: a reversed finishing order.
    std::this_thread::sleep_for(std::chrono::microseconds(300 + (fd % 7) * 200));
    --in_flight;
    if (fd % 10 == 3) return Error::os(EIO);
    return ok();
  };
  f.queue().now = ticking(200'000);
  auto files = open_files(tmp, 100);
  std::vector<int> fds;
  for (const auto& file : files) fds.push_back(file.fd());
  auto results = f.submit(std::move(files));
  ASSERT_EQ(results.size(), 100u);
  for (std::size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(results[i].index, i);
    EXPECT_EQ(results[i].file.fd(), fds[i]);
    EXPECT_EQ(results[i].error.has_value(), fds[i] % 10 == 3) << i;
  }
  EXPECT_TRUE(f.parallel());
  EXPECT_EQ(f.threads(), 63u);
  EXPECT_GT(most.load(), 1);
  EXPECT_LE(threads.size(), 64u);
  EXPECT_GT(threads.size(), 1u);
  // A second batch reuses the pool and never grows it past 63.
  auto second = f.submit(open_files(tmp, 100));
  EXPECT_EQ(second.size(), 100u);
  EXPECT_EQ(f.threads(), 63u);
}

TEST(Flushers, FastFlushesStayOnTheCaller) {
  testutil::TempDir tmp;
  Flushers f;
  f.queue().flush = [](int) -> Result<void> { return ok(); };
  f.queue().now = ticking(199'999);
  auto results = f.submit(open_files(tmp, 50));
  EXPECT_EQ(results.size(), 50u);
  EXPECT_FALSE(f.parallel());
  EXPECT_EQ(f.threads(), 0u);
}

TEST(Flushers, AThrowingFlushIsItsFileFailure) {
  testutil::TempDir tmp;
  Flushers f;
  f.queue().flush = [](int fd) -> Result<void> {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    if (fd % 2 == 0) throw std::runtime_error("flush threw");
    return ok();
  };
  f.queue().now = ticking(1'000'000);
  auto results = f.submit(open_files(tmp, 20));
  ASSERT_EQ(results.size(), 20u);
  for (const Flushed& r : results) EXPECT_EQ(r.error.has_value(), r.file.fd() % 2 == 0);
}

TEST(Flushers, IdleThreadsAreJoinedPromptly) {
  testutil::TempDir tmp;
  auto started = std::chrono::steady_clock::now();
  {
    Flushers f;
    f.start(10);
    EXPECT_EQ(f.threads(), 9u);
    f.start(4);
    EXPECT_EQ(f.threads(), 9u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tovik::apply
