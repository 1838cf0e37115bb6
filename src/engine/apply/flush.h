// Flushing a batch of new files: the submitting thread flushes them one
// after another while each flush is quick; once one takes 200 µs or more, a
// pool of flusher threads (at most 63 beside the submitter) flushes with it,
// and stays for the rest of the applier's run. Results come back in the
// order the files were submitted.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/fs/fsops.h"
#include "protocol/error.h"

namespace tovik::apply {

// The most threads that flush one batch, the submitter included.
inline constexpr std::size_t kMaxFlushThreads = 64;
// A flush that takes this long turns the flusher threads on.
inline constexpr std::int64_t kSlowFlushNs = 200'000;
inline constexpr std::size_t kFlusherStack = 256 * 1024;

// One flushed file: its descriptor back, and the flush's error, if any.
struct Flushed {
  std::uint64_t index = 0;
  fsops::File file;
  std::optional<Error> error;
};

std::int64_t monotonic_ns();

// Shared by the submitter and the flusher threads; one mutex guards it all.
struct FlushQueue {
  std::mutex mu;
  std::condition_variable work;  // flushers wait here for work
  std::condition_variable done;  // the submitter waits here for results
  std::deque<std::pair<std::uint64_t, int>> queue;
  std::vector<Flushed> results;
  bool active = false;
  bool stop = false;
  // The durable flush of one descriptor, and the monotonic clock in
  // nanoseconds that times it; tests put their own in.
  std::function<Result<void>(int)> flush = fsops::full_flush;
  std::function<std::int64_t()> now = monotonic_ns;
};

// One unit of work, entered and left with the queue's lock held: flushes the
// next descriptor (without the lock) and files its result. False when there
// was nothing to flush.
bool flush_step(std::unique_lock<std::mutex>& lock, FlushQueue& q);

class Flushers {
 public:
  Flushers();
  // Stops the threads and joins them.
  ~Flushers();
  Flushers(const Flushers&) = delete;
  Flushers& operator=(const Flushers&) = delete;

  // Brings the threads to min(wanted, 64) - 1. A thread that cannot be
  // started only leaves fewer.
  void start(std::size_t wanted);

  // Flushes every file, alongside the threads once flushing proved slow, and
  // waits for all of them; the results are in submission order.
  std::vector<Flushed> submit(std::vector<fsops::File> files);

  bool parallel() const { return parallel_; }
  std::size_t threads() const { return threads_.size(); }
  FlushQueue& queue() { return *queue_; }

 private:
  std::shared_ptr<FlushQueue> queue_;
  std::vector<pthread_t> threads_;
  bool parallel_ = false;
};

}  // namespace tovik::apply
