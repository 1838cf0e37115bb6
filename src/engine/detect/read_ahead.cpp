/*
 * Hands file reads to a fixed set of threads and lets the submitting thread collect or give up
 * each one. A job goes from Queued to Running to Done under one mutex, and whoever takes it off
 * the queue, a reader or the collecting thread, does the read. The queue holds bare pointers, so a
 * job must stay in place until it is taken or dropped.
 */
#include "engine/detect/read_ahead.h"

#include <algorithm>

#include "engine/fs/progress.h"

namespace tovik::scan::detail {

Readers::Readers(unsigned count, ReadContext cx) : cx_(cx), progress_(progress::handle()) {
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
}

Readers::~Readers() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Readers::submit(ReadJob& job) {
  {
    std::lock_guard lock(mu_);
    job.state = ReadJob::State::Queued;
    queue_.push_back(&job);
  }
  wake_.notify_one();
}

void Readers::unqueue(ReadJob& job) {
  auto it = std::find(queue_.begin(), queue_.end(), &job);
  if (it != queue_.end()) queue_.erase(it);
}

ReadOutcome Readers::take(ReadJob& job) {
  std::unique_lock lock(mu_);
  if (job.state == ReadJob::State::Queued) {
    unqueue(job);
    job.state = ReadJob::State::Taken;
    // The read runs without the lock, or the readers could neither start nor finish a job
    // meanwhile.
    lock.unlock();
    return read_file(cx_, *job.dir, job.name, job.stat, job.shown);
  }
  done_.wait(lock, [&] { return job.state == ReadJob::State::Done; });
  job.state = ReadJob::State::Taken;
  if (job.failure) std::rethrow_exception(std::exchange(job.failure, nullptr));
  return std::move(job.outcome);
}

void Readers::drop(ReadJob& job) {
  std::unique_lock lock(mu_);
  if (job.state == ReadJob::State::Queued) unqueue(job);
  // A job just unqueued still says Queued and passes at once; only a running read is waited for,
  // as the reader will yet write to the job.
  done_.wait(lock, [&] { return job.state != ReadJob::State::Running; });
  job.state = ReadJob::State::Idle;
  job.outcome = ReadOutcome{};
  job.failure = nullptr;
}

void Readers::work() {
  std::optional<progress::Installed> installed;
  if (progress_) installed.emplace(progress::install(progress_));
  for (;;) {
    ReadJob* job = nullptr;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // stopping_ alone does not end a thread: jobs still queued are run first.
      if (queue_.empty()) return;
      job = queue_.front();
      queue_.pop_front();
      job->state = ReadJob::State::Running;
    }
    ReadOutcome outcome;
    std::exception_ptr failure;
    try {
      outcome = read_file(cx_, *job->dir, job->name, job->stat, job->shown);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(mu_);
      job->outcome = std::move(outcome);
      job->failure = failure;
      job->state = ReadJob::State::Done;
    }
    done_.notify_all();
  }
}

}  // namespace tovik::scan::detail
