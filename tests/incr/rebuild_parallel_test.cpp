// The rebuild's workers: order of delivery, failures, and how far the reader
// may run ahead.

#include "engine/incr/rebuild_parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tovik::rebuild {
namespace {

using Work = std::function<Result<int>(int&)>;
using Sink = std::function<Result<void>(int&&)>;

// Feeds the batches 0 .. n-1, then returns `end`.
Producer<int> counting(int n, Result<void> end = ok()) {
  // Both values are captured by copy, since the producer runs after counting() has returned.
  return [n, end](const Feed<int>& feed) -> Result<void> {
    // A failed feed ends the producer at once with that failure, and the remaining batches are not
    // sent. int(k) makes a temporary, so the loop's own counter isn't handed over.
    for (int k = 0; k < n; ++k) TOVIK_TRY(feed(int(k)));
    return end;
  };
}

// The vector is held by reference and must outlive the sink. It is filled without a lock, which
// relies on results being delivered by one thread at a time.
Sink recording(std::vector<int>& seen) {
  return [&seen](int&& v) -> Result<void> {
    seen.push_back(v);
    return ok();
  };
}

TEST(RebuildInParallel, NoBatchNeverCallsTheSink) {
  std::vector<int> seen;
  auto r = in_parallel<int, int>(counting(0), [](int& b) -> Result<int> { return b; }, recording(seen), 4);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(seen.empty());
}

TEST(RebuildInParallel, DeliversInBatchOrderWhateverOrderWorkersFinish) {
  // Three workers hold one batch each; they finish 2, then 0, then 1.
  const std::vector<int> finish_order{2, 0, 1};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t turn = 0;
  std::vector<int> finished;
  // Each worker sleeps until its batch has its turn. All three batches must be in hand at once:
  // with two workers, 0 and 1 would wait for a batch 2 that nobody could take.
  const Work work = [&](int& b) -> Result<int> {
    std::unique_lock lock(mu);
    // The index stays in range: turn reaches 3 only when the last batch is through, and then
    // nobody waits.
    cv.wait(lock, [&] { return finish_order[turn] == b; });
    finished.push_back(b);
    ++turn;
    cv.notify_all();
    // Results are ten times the batch, so the check below tells delivered results from batch
    // numbers.
    return b * 10;
  };
  std::vector<int> seen;
  auto r = in_parallel<int, int>(counting(3), work, recording(seen), 3);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(finished, finish_order);
  EXPECT_EQ(seen, (std::vector<int>{0, 10, 20}));
}

TEST(RebuildInParallel, FailuresEndTheCall) {
  struct Case {
    const char* what;
    // Batches run from 0 to 4, so -1 matches none of them.
    int fail_work_at;  // -1: never
    int fail_sink_at;
    bool producer_fails;
    std::vector<int> delivered;
    const char* error;
  };
  // The sink records a value before it fails on it, so its case expects 1 among the delivered. The
  // worker's failing batch 3 yields no result, so that list ends at 2.
  const std::vector<Case> cases{
      {"a worker fails on batch 3 of 5", 3, -1, false, {0, 1, 2}, "batch 3 does not decode"},
      {"the sink fails on batch 1", -1, 1, false, {0, 1}, "the sink is full"},
      {"the producer fails after its batches", -1, -1, true, {0, 1, 2, 3, 4}, "the state is gone"},
  };
  for (const Case& c : cases) {
    // One processor gives one worker and four give four. What is delivered before a failure must
    // not depend on that.
    for (unsigned processors : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.what) + " on " + std::to_string(processors) + " processors");
      const Work work = [&](int& b) -> Result<int> {
        if (b == c.fail_work_at) return Error::decode("batch " + std::to_string(b) + " does not decode");
        return b;
      };
      std::vector<int> seen;
      const Sink sink = [&](int&& v) -> Result<void> {
        seen.push_back(v);
        if (v == c.fail_sink_at) return Error::other("the sink is full");
        return ok();
      };
      auto r = in_parallel<int, int>(counting(5, c.producer_fails ? Result<void>(Error::other("the state is gone")) : ok()),
                                     work, sink, processors);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
      // The producer's own failure may come before every result is delivered;
      // the others deliver exactly the batches before the failing one.
      if (c.producer_fails) {
        // Whatever was delivered must still be an unbroken run from batch 0.
        EXPECT_LE(seen.size(), c.delivered.size());
        for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], c.delivered[i]);
      } else {
        EXPECT_EQ(seen, c.delivered);
      }
    }
  }
}

TEST(RebuildInParallel, AWorkerThatThrowsFailsTheCallAfterTheJoin) {
  const Work work = [](int& b) -> Result<int> {
    // An exception that leaves a std::thread's function ends the process, so the call has to catch
    // it and turn it into an error that keeps its text.
    if (b == 1) throw std::runtime_error("out of memory");
    return b;
  };
  std::vector<int> seen;
  auto r = in_parallel<int, int>(counting(4), work, recording(seen), 2);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("out of memory"), std::string::npos);
  // Batches 2 and 3 may have been worked on, but they lie behind the failed batch 1 and are not
  // delivered.
  EXPECT_EQ(seen, std::vector<int>{0});
}

TEST(RebuildInParallel, WorkersFollowTheProcessorsUpToFour) {
  // Zero is what std::thread::hardware_concurrency gives when the count is unknown. There must
  // still be one worker, or no batch would be worked on.
  EXPECT_EQ(workers_for(0), 1u);
  for (const auto& [processors, workers] : std::vector<std::pair<unsigned, int>>{{1, 1}, {16, 4}}) {
    SCOPED_TRACE(processors);
    // Each batch waits until as many as the workers are busy at once, so the
    // most that ever run together is the number of workers.
    std::mutex mu;
    std::condition_variable cv;
    int active = 0;
    int most = 0;
    std::set<std::thread::id> threads;
    const Work work = [&](int& b) -> Result<int> {
      std::unique_lock lock(mu);
      threads.insert(std::this_thread::get_id());
      ++active;
      most = std::max(most, active);
      cv.notify_all();
      // The wait looks at `most`, which only grows, and not at `active`, which falls as workers
      // leave; a late waker would otherwise miss the moment. The timeout turns too few workers
      // into a failed expectation instead of a hang.
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return most >= workers; });
      --active;
      return b;
    };
    std::vector<int> seen;
    auto r = in_parallel<int, int>(counting(12), work, recording(seen), processors);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(most, workers);
    EXPECT_EQ(static_cast<int>(threads.size()), workers);
    EXPECT_EQ(seen.size(), 12u);
    // The calling thread does none of the work itself, even with a single worker.
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  }
}

TEST(RebuildInParallel, TheReaderStaysWithinTwiceTheWorkersAhead) {
  // Two workers held at a gate: two batches in their hands and two in the
  // queue, and the fifth waits for room.
  constexpr unsigned kWorkers = 2;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> sent{0};
  std::atomic<int> finished{0};
  int most_ahead = 0;
  const Work work = [&](int& b) -> Result<int> {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
    }
    // Counted before the worker can take its next batch. A fifth batch thus finds room only after
    // one is finished, and 5 sent less 1 finished is again 4.
    ++finished;
    return b;
  };
  const Producer<int> producer = [&](const Feed<int>& feed) -> Result<void> {
    for (int k = 0; k < 20; ++k) {
      TOVIK_TRY(feed(int(k)));
      // Counts only after feed returns, so a batch still waiting for room is not yet ahead.
      ++sent;
      most_ahead = std::max(most_ahead, sent.load() - finished.load());
    }
    return ok();
  };
  std::thread opener([&] {
    while (sent.load() < 2 * static_cast<int>(kWorkers)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // With four batches sent, a reader that did not wait for room would use this pause to send a
    // fifth while none is finished, and most_ahead would reach 5.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The flag changes under the lock, so a worker between testing it and going to sleep can't
    // miss the wake-up.
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  });
  std::vector<int> seen;
  auto r = in_parallel<int, int>(producer, work, recording(seen), kWorkers);
  // Joined before the first ASSERT, which may leave the function: destroying a thread that is
  // still joinable ends the process.
  opener.join();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Equality checks both sides: the reader does fill the queue, and it goes no further.
  EXPECT_EQ(most_ahead, 2 * static_cast<int>(kWorkers));
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace tovik::rebuild
