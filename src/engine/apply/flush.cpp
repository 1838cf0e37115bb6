/*
 * Flushes a batch of files and hands back each descriptor with its outcome. The submitter queues
 * the descriptors and takes them one by one; a slow flush makes it start threads that take from
 * the same queue, and it then waits until there is a result for each file. One mutex guards the
 * queue, the results and the flags, and is released while a flush runs.
 */
#include "engine/apply/flush.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <exception>

namespace tovik::apply {
namespace {

void flusher_body(FlushQueue& q) {
  std::unique_lock<std::mutex> lock(q.mu);
  for (;;) {
    if (q.active) {
      if (flush_step(lock, q)) continue;
    }
    // Reached when the queue is empty or not active, so a thread in an active batch drains the
    // queue before it obeys `stop`.
    if (q.stop) break;
    q.work.wait(lock);
  }
}

void* flusher_main(void* arg) {
  // The thread's own reference to the queue.
  std::unique_ptr<std::shared_ptr<FlushQueue>> held(static_cast<std::shared_ptr<FlushQueue>*>(arg));
  try {
    flusher_body(**held);
  } catch (...) {
    // Nothing may leave a thread body; what was not flushed stays queued for
    // the submitter, which flushes alongside.
  }
  return nullptr;
}

}  // namespace

std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool flush_step(std::unique_lock<std::mutex>& lock, FlushQueue& q) {
  if (q.queue.empty()) return false;
  const auto [index, fd] = q.queue.front();
  q.queue.pop_front();
  // Wakes are passed along: each taker wakes one more flusher while work remains, so the submitter
  // need not wake them all.
  if (!q.queue.empty() && q.active) q.work.notify_one();
  lock.unlock();
  std::optional<Error> error;
  try {
    auto flushed = q.flush(fd);
    if (!flushed.ok()) error = std::move(flushed).error();
  } catch (const std::exception& e) {
    // An exception becomes this file's error. Were it to escape, the file would have no result and
    // the submitter would wait for it forever.
    error = Error::other(e.what());
  }
  lock.lock();
  // The descriptor gets an owner again here, also when its flush failed.
  q.results.push_back(Flushed{index, fsops::File(fd), std::move(error)});
  q.done.notify_all();
  return true;
}

Flushers::Flushers() : queue_(std::make_shared<FlushQueue>()) {}

Flushers::~Flushers() {
  {
    std::lock_guard<std::mutex> lock(queue_->mu);
    queue_->stop = true;
  }
  queue_->work.notify_all();
  for (pthread_t t : threads_) ::pthread_join(t, nullptr);
}

void Flushers::start(std::size_t wanted) {
  const std::size_t target = std::min(wanted, kMaxFlushThreads);
  // The submitter counts as one of the flushers: 10 wanted files need 9 threads, and 100 are
  // capped at 64, so 63 threads.
  const std::size_t threads = target == 0 ? 0 : target - 1;
  while (threads_.size() < threads) {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return;
    (void)::pthread_attr_setstacksize(&attr, kFlusherStack);
    auto* ref = new std::shared_ptr<FlushQueue>(queue_);
    pthread_t t{};
    const int rc = ::pthread_create(&t, &attr, flusher_main, ref);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
      // No thread took over the reference, so it is freed here; the threads already running stay
      // in use.
      delete ref;
      return;
    }
    (void)::pthread_setname_np(t, "tovik-flush");
    threads_.push_back(t);
  }
}

std::vector<Flushed> Flushers::submit(std::vector<fsops::File> files) {
  const std::size_t n = files.size();
  FlushQueue& q = *queue_;
  if (parallel_) start(n);
  // Start the writeback of every file at once, so that each flush below
  // mostly waits for the journal rather than for its own data.
  if (n > 1) {
    for (const fsops::File& f : files) (void)::sync_file_range(f.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  std::unique_lock<std::mutex> lock(q.mu);
  // Ownership leaves the File objects: the queue holds bare descriptors until flush_step wraps
  // each one again. The index is what restores the order at the end.
  for (std::size_t i = 0; i < n; ++i) q.queue.emplace_back(i, files[i].release());
  q.active = parallel_;
  if (q.active) q.work.notify_one();
  for (;;) {
    const bool alone = !q.active;
    const std::int64_t began = q.now();
    if (!flush_step(lock, q)) break;
    if (alone) {
      const std::int64_t took = q.now() - began;
      if (took >= kSlowFlushNs) parallel_ = true;
    }
    // Turns the threads on in the middle of a batch. If the first of 3 files takes 300 µs, two
    // remain queued and start(3) brings up 2 threads. The lock is dropped meanwhile because new
    // threads take it at once.
    if (parallel_ && !q.queue.empty() && (!q.active || threads_.size() + 1 < std::min(n, kMaxFlushThreads))) {
      lock.unlock();
      start(n);
      lock.lock();
      q.active = true;
      q.work.notify_one();
    }
  }
  // An empty queue does not mean the work is over, since flushers may still hold descriptors they
  // took.
  q.done.wait(lock, [&] { return q.results.size() >= n; });
  q.active = false;
  std::vector<Flushed> results = std::move(q.results);
  q.results.clear();
  lock.unlock();
  std::sort(results.begin(), results.end(), [](const Flushed& a, const Flushed& b) { return a.index < b.index; });
  return results;
}

}  // namespace tovik::apply
