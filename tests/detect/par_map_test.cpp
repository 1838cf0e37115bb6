/*
 * Checks how par_map splits a span among threads and joins the pieces. squares runs it over 0 to
 * n-1 and records chunk sizes and thread ids under a mutex; the first two tests compare those
 * records and the joined output. The last test makes chosen chunks fail and checks which error
 * comes back, and when.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "engine/detect/par_map.h"

namespace tovik::scan {
namespace {

struct Mapped {
  std::vector<int> out;
  std::vector<std::size_t> chunks;  // chunk sizes, in the order their threads ran
  std::set<std::thread::id> threads;
};

Mapped squares(std::size_t n, unsigned processors) {
  std::vector<int> items(n);
  std::iota(items.begin(), items.end(), 0);
  Mapped run;
  std::mutex mu;
  auto r = par_map<int>(
      std::span<const int>(items),
      [&](std::span<const int> chunk) -> Result<std::vector<int>> {
        {
          // Callbacks run concurrently, so both records need the lock; its scope ends before the
          // squaring, which touches only local data.
          std::lock_guard lock(mu);
          run.chunks.push_back(chunk.size());
          run.threads.insert(std::this_thread::get_id());
        }
        std::vector<int> out;
        for (int v : chunk) out.push_back(v * v);
        return out;
      },
      processors);
  EXPECT_TRUE(r.ok());
  run.out = std::move(r).take();
  // Threads reach the lock in no fixed order; sorting largest first makes the sizes comparable
  // with the expected lists.
  std::sort(run.chunks.begin(), run.chunks.end(), std::greater<>());
  return run;
}

TEST(ParMap, ChunksAreEqualAndConsecutiveAndResultsInOrder) {
  struct Case {
    std::size_t n;
    unsigned processors;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {0, 8, {}},
      {3, 8, {1, 1, 1}},
      {10, 4, {3, 3, 3, 1}},
      {100, 16, {13, 13, 13, 13, 13, 13, 13, 9}},
      {100, 8, {13, 13, 13, 13, 13, 13, 13, 9}},
      {100, 1, {100}},
      {5, 0, {5}},  // the count unknown: one worker
  };
  for (const Case& c : cases) {
    Mapped run = squares(c.n, c.processors);
    // Stops here on a wrong size, before the loop indexes past the end.
    ASSERT_EQ(run.out.size(), c.n);
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(run.out[i], static_cast<int>(i * i));
    EXPECT_EQ(run.chunks, c.chunks) << c.n << " items on " << c.processors;
    // Every chunk on a thread of its own, never the caller's.
    EXPECT_EQ(run.threads.size(), c.chunks.size());
    EXPECT_FALSE(run.threads.contains(std::this_thread::get_id()));
  }
  EXPECT_EQ(workers_for(0), 1u);
  EXPECT_EQ(workers_for(3), 3u);
  EXPECT_EQ(workers_for(64), 8u);
  // Even with no items the chunk size stays at least 1.
  EXPECT_EQ(chunk_for(0, 8), 1u);
}

TEST(ParMap, TheSameResultOnAnyNumberOfProcessors) {
  const auto one = squares(1000, 1).out;
  // 4 processors make chunks of 250; 8 and 16 both make chunks of 125.
  for (unsigned p : {4u, 8u, 16u}) EXPECT_EQ(squares(1000, p).out, one);
}

TEST(ParMap, AFailedChunkFailsTheCallAfterEveryThreadEnded) {
  std::vector<int> items(40);
  std::iota(items.begin(), items.end(), 0);
  std::atomic<int> finished{0};
  auto r = par_map<int>(
      std::span<const int>(items),
      [&](std::span<const int> chunk) -> Result<std::vector<int>> {
        // 40 items on 4 workers start chunks at 0, 10, 20 and 30, so the second and fourth fail.
        if (chunk.front() == 10) return Error::other("chunk at 10 failed");
        if (chunk.front() == 30) return Error::other("chunk at 30 failed");
        // The delay lets the failures come first, so a call returning early would leave the count
        // below 2.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished.fetch_add(1);
        return std::vector<int>(chunk.begin(), chunk.end());
      },
      4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "chunk at 10 failed");  // the earliest chunk's failure
  EXPECT_EQ(finished.load(), 2);                        // the others ran to their end
}

}  // namespace
}  // namespace tovik::scan
