// The rebuild's workers: the calling thread reads the state a batch at a time
// (a connection is used by one thread only) and hands each batch to a few
// worker threads; the results come back to a sink on the calling thread in
// exactly the order the batches were read, whatever the order the workers
// finish them in.
//
// The batch queue holds at most as many batches as there are workers, so the
// reader is never more than twice the workers' count of batches ahead of the
// sink (plus what waits for its turn in the reorder buffer). A failure of the
// worker function comes back as its error when its batch's turn comes; a
// failure of the sink or of the producer ends the call at once. Every worker
// is joined before the call returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/error.h"

namespace tovik::scan {
unsigned online_processors();
}

namespace tovik::rebuild {

inline constexpr std::string_view kWorkersStopped = "the rebuild's workers stopped";
inline constexpr std::string_view kLostBatch = "the rebuild lost a batch of the state";

// Workers for a count of online processors (0: unknown): at most 4, at least 1.
inline unsigned workers_for(unsigned processors) {
  if (processors == 0) return 1;
  return processors < 4 ? processors : 4;
}

template <class Batch>
using Feed = std::function<Result<void>(Batch&&)>;
// Runs on the calling thread, calling the feed once per batch in order and
// stopping at the feed's first error, which it returns.
template <class Batch>
using Producer = std::function<Result<void>(const Feed<Batch>&)>;

namespace detail {

// What the workers and the calling thread share: the two queues, each under
// a lock of its own.
template <class Batch, class Out>
struct Lanes {
  // The batch queue.
  std::mutex mu;
  std::condition_variable batch_ready;  // a batch is waiting, or the queue closed
  std::condition_variable room;         // the batch queue has room, or no worker is left
  std::deque<std::pair<std::uint64_t, Batch>> batches;
  std::size_t capacity = 1;
  bool closed = false;
  unsigned running = 0;
  // The result queue.
  std::mutex out_mu;
  std::condition_variable result_ready;  // a result is waiting, or a worker stopped
  std::deque<std::pair<std::uint64_t, Result<Out>>> results;
  // The calling thread no longer takes results.
  bool deaf = false;
  unsigned delivering = 0;
};

template <class Batch, class Out>
void worker_loop(Lanes<Batch, Out>& lanes, const std::function<Result<Out>(Batch&)>& work) {
  for (;;) {
    std::pair<std::uint64_t, Batch> next;
    {
      std::unique_lock lock(lanes.mu);
      lanes.batch_ready.wait(lock, [&] { return !lanes.batches.empty() || lanes.closed; });
      if (lanes.batches.empty()) break;
      next = std::move(lanes.batches.front());
      lanes.batches.pop_front();
    }
    lanes.room.notify_one();
    std::optional<Result<Out>> outcome;
    try {
      outcome.emplace(work(next.second));
    } catch (const std::exception& e) {
      outcome.emplace(Error::other(std::string("a rebuild worker failed: ") + e.what()));
    } catch (...) {
      outcome.emplace(Error::other("a rebuild worker failed"));
    }
    {
      std::lock_guard lock(lanes.out_mu);
      if (lanes.deaf) break;
      lanes.results.emplace_back(next.first, std::move(*outcome));
    }
    lanes.result_ready.notify_one();
  }
  {
    std::lock_guard lock(lanes.mu);
    --lanes.running;
  }
  lanes.room.notify_all();
  {
    std::lock_guard lock(lanes.out_mu);
    --lanes.delivering;
  }
  lanes.result_ready.notify_all();
}

}  // namespace detail

// Reads batches with `producer` on the calling thread, turns each into a
// result with `work` on workers_for(processors) threads, and hands the
// results to `sink` on the calling thread in batch order.
template <class Batch, class Out>
Result<void> in_parallel(const Producer<Batch>& producer, const std::function<Result<Out>(Batch&)>& work,
                         const std::function<Result<void>(Out&&)>& sink, unsigned processors) {
  using Lanes = detail::Lanes<Batch, Out>;
  Lanes lanes;
  const unsigned wanted = workers_for(processors);
  lanes.capacity = wanted;

  std::vector<std::thread> threads;
  threads.reserve(wanted);
  for (unsigned k = 0; k < wanted; ++k) {
    {
      std::scoped_lock lock(lanes.mu, lanes.out_mu);
      ++lanes.running;
      ++lanes.delivering;
    }
    try {
      threads.emplace_back([&lanes, &work] { detail::worker_loop(lanes, work); });
    } catch (...) {
      // Fewer workers than wanted; none at all fails the first batch sent.
      std::scoped_lock lock(lanes.mu, lanes.out_mu);
      --lanes.running;
      --lanes.delivering;
      break;
    }
  }
  // Whatever ends the call stops the workers and joins them first.
  struct Joiner {
    Lanes& lanes;
    std::vector<std::thread>& threads;
    ~Joiner() {
      {
        std::scoped_lock lock(lanes.mu, lanes.out_mu);
        lanes.closed = true;
        lanes.deaf = true;
        lanes.batches.clear();
      }
      lanes.batch_ready.notify_all();
      for (std::thread& t : threads) t.join();
    }
  } joiner{lanes, threads};

  std::uint64_t sent = 0;
  std::uint64_t next = 0;
  std::map<std::uint64_t, Result<Out>> early;

  // Moves the waiting results into the reorder buffer (waiting for one first
  // when asked, while a worker may still bring one) and delivers what is due;
  // `drained` tells that no worker is left and nothing was waiting.
  auto collect = [&](bool wait, bool& drained) -> Result<void> {
    std::deque<std::pair<std::uint64_t, Result<Out>>> taken;
    {
      std::unique_lock lock(lanes.out_mu);
      if (wait) lanes.result_ready.wait(lock, [&] { return !lanes.results.empty() || lanes.delivering == 0; });
      taken.swap(lanes.results);
      drained = taken.empty() && lanes.delivering == 0;
    }
    for (auto& [number, outcome] : taken) early.emplace(number, std::move(outcome));
    for (auto it = early.find(next); it != early.end(); it = early.find(next)) {
      Result<Out> outcome = std::move(it->second);
      early.erase(it);
      if (!outcome.ok()) return std::move(outcome).error();
      TOVIK_TRY(sink(std::move(outcome).value()));
      ++next;
    }
    return ok();
  };

  const Feed<Batch> feed = [&](Batch&& batch) -> Result<void> {
    {
      std::unique_lock lock(lanes.mu);
      lanes.room.wait(lock, [&] { return lanes.batches.size() < lanes.capacity || lanes.running == 0; });
      if (lanes.running == 0) return Error::other(std::string(kWorkersStopped));
      lanes.batches.emplace_back(sent, std::move(batch));
    }
    lanes.batch_ready.notify_one();
    ++sent;
    bool drained = false;
    return collect(false, drained);
  };

  TOVIK_TRY(producer(feed));
  {
    std::lock_guard lock(lanes.mu);
    lanes.closed = true;
  }
  lanes.batch_ready.notify_all();
  for (bool drained = false; !drained && next < sent;) TOVIK_TRY(collect(true, drained));
  if (next != sent) return Error::other(std::string(kLostBatch));
  return ok();
}

// The same on the system's processors.
template <class Batch, class Out>
Result<void> in_parallel(const Producer<Batch>& producer, const std::function<Result<Out>(Batch&)>& work,
                         const std::function<Result<void>(Out&&)>& sink) {
  return in_parallel<Batch, Out>(producer, work, sink, scan::online_processors());
}

}  // namespace tovik::rebuild
