#include "engine/update/worker.h"

#include <thread>

#include "engine/update/exe.h"
#include "engine/update/update.h"

namespace tovik::update {
namespace {

// Waits for a nudge at most one tick. False once the daemon dropped its
// worker; `nudged` says whether a nudge came.
bool wait_for_nudge(Worker::Nudges& n, bool& nudged) {
  std::unique_lock<std::mutex> lock(n.mu);
  n.cv.wait_for(lock, kWorkerTick, [&] { return n.pending > 0 || n.closed; });
  if (n.closed) return false;
  nudged = n.pending > 0;
  n.pending = 0;
  return true;
}

// Whether the file the program was started from is now another file.
bool executable_replaced() {
  const std::optional<FileStamp>& ran = exe_stamp();
  const std::optional<std::string>& path = exe_path();
  if (!ran || !path) return false;
  const std::optional<FileStamp> now = file_stamp(*path);
  return now && *now != *ran;
}

void work(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Worker::Nudges>& nudges,
          const Worker::Wake& wake) {
  for (;;) {
    bool nudged = false;
    if (!wait_for_nudge(*nudges, nudged)) return;
    if (shared->replaced.load()) continue;
    if (executable_replaced()) {
      shared->replaced.store(true);
      wake();
      continue;
    }
    // The checks of the release feed take their turn here.
    Result<Status> read = update::status();
    if (!read) continue;
    bool stored = false;
    {
      std::lock_guard<std::mutex> lock(shared->status_mu);
      if (!shared->status || *shared->status != *read) {
        shared->status = std::move(*read);
        stored = true;
      }
    }
    if (stored) wake();
  }
}

}  // namespace

Worker::Worker(std::shared_ptr<Shared> shared, std::shared_ptr<Nudges> nudges)
    : started(std::chrono::steady_clock::now()), shared_(std::move(shared)), nudges_(std::move(nudges)) {}

std::unique_ptr<Worker> Worker::start(std::shared_ptr<Shared> shared, Wake wake) {
  auto nudges = std::make_shared<Nudges>();
  std::unique_ptr<Worker> worker(new Worker(shared, nudges));
  std::thread(work, std::move(shared), std::move(nudges), std::move(wake)).detach();
  return worker;
}

Worker::~Worker() {
  {
    std::lock_guard<std::mutex> lock(nudges_->mu);
    nudges_->closed = true;
  }
  nudges_->cv.notify_all();
}

void Worker::nudge() {
  {
    std::lock_guard<std::mutex> lock(nudges_->mu);
    ++nudges_->pending;
  }
  nudges_->cv.notify_all();
}

std::optional<protocol::update::Status> Worker::status() const {
  std::lock_guard<std::mutex> lock(shared_->status_mu);
  return shared_->status;
}

std::vector<std::string> Worker::take_notes() {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(shared_->notes_mu);
  out.swap(shared_->notes);
  return out;
}

void Worker::store_note(std::string line) {
  std::lock_guard<std::mutex> lock(shared_->notes_mu);
  shared_->notes.push_back(std::move(line));
}

}  // namespace tovik::update
