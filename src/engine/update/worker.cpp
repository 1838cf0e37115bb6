/*
 * Runs update checks on a detached thread and passes what they find back to the daemon. The thread
 * loops: it waits for a nudge or a tick, takes one turn, and calls the wake function when that
 * turn asks for it. Nudges travel to the thread in one shared object; the status, the notes and
 * the replaced flag come back in another. Both sides hold these by shared pointer, so neither
 * depends on the other's lifetime, and closing the nudges ends the loop.
 */
#include "engine/update/worker.h"

#include <random>
#include <thread>

#include "engine/update/exe.h"
#include "engine/update/update.h"
#include "protocol/clock.h"

namespace tovik::update {
namespace {

// Waits for a nudge at most one tick. False once the daemon dropped its
// worker; `nudged` says whether a nudge came.
bool wait_for_nudge(Worker::Nudges& n, bool& nudged) {
  // The count is tested before sleeping, so a nudge sent during a turn starts the next one at
  // once.
  std::unique_lock<std::mutex> lock(n.mu);
  n.cv.wait_for(lock, kWorkerTick, [&] { return n.pending > 0 || n.closed; });
  // Tested before the count: a nudge still queued when the worker is dropped starts no check.
  if (n.closed) return false;
  nudged = n.pending > 0;
  // Three nudges that arrive during one turn become a single check.
  n.pending = 0;
  return true;
}

// Whether the file the program was started from is now another file.
bool executable_replaced() {
  const std::optional<FileStamp>& ran = exe_stamp();
  const std::optional<std::string>& path = exe_path();
  // Without the first stamp or the path there is nothing to compare, which counts as not replaced.
  if (!ran || !path) return false;
  const std::optional<FileStamp> now = file_stamp(*path);
  return now && *now != *ran;
}

// A worker dropped during a turn does not stop that turn, so `wake` may still be called once
// afterwards; what it captures must still be alive then.
void work(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Worker::Nudges>& nudges,
          const Worker::Wake& wake, WorkerWorld world) {
  Turns turns(shared, std::move(world));
  for (;;) {
    bool nudged = false;
    if (!wait_for_nudge(*nudges, nudged)) return;
    if (turns.turn(nudged)) wake();
  }
}

}  // namespace

WorkerWorld WorkerWorld::real(RunContext context) {
  WorkerWorld w;
  w.now = [] { return std::chrono::steady_clock::now(); };
  w.wall = [] { return clock::now_seconds(); };
  w.spread = [](std::uint32_t max) {
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<std::uint32_t>(0, max)(generator);
  };
  w.run = [context = std::move(context)](const Options& options, const Notes& notes) {
    return update::run(options, notes, context);
  };
  w.status = [] { return update::status(); };
  w.settings = [] { return update::settings(); };
  w.replaced = executable_replaced;
  return w;
}

Turns::Turns(std::shared_ptr<Shared> shared, WorkerWorld world)
    : shared_(std::move(shared)), world_(std::move(world)) {
  // With a spread of 10 the check falls due after 118 s and runs at the first turn from then on.
  next_ = world_.now() + kFirstCheck + std::chrono::seconds(world_.spread(kFirstSpread));
}

void Turns::note(std::string line) {
  std::lock_guard<std::mutex> lock(shared_->notes_mu);
  shared_->notes.push_back("update: " + std::move(line));
}

bool Turns::turn(bool nudged) {
  // A replaced worker only waits for its end.
  if (shared_->replaced.load()) return false;
  if (world_.replaced()) {
    // True is returned only this once; the test at the top ends later turns before any check or
    // status read.
    shared_->replaced.store(true);
    return true;
  }
  const WorkerWorld::Instant now = world_.now();
  bool ran = false;
  if (nudged || now >= next_) {
    // Moved on before the skip is decided, so a skipped or failed check also waits the full
    // interval: a spread of 600 gives 3840 s.
    next_ = now + kCheckEvery + std::chrono::seconds(world_.spread(kLaterSpread));
    bool skip = false;
    if (!nudged) {
      // Off: the feed is not asked on the worker's own schedule. A check by
      // anyone that found nothing and failed in nothing lasts its hour.
      if (Result<Settings> settings = world_.settings(); settings && settings->policy == Policy::Off) {
        skip = true;
      } else if (Result<Status> st = world_.status(); st && !st->error && !st->available) {
        // A check made 3000 s ago makes this turn skip; one made 3240 s ago does not.
        const std::int64_t wall = world_.wall();
        skip = wall < st->checked || wall - st->checked < kCheckEvery.count();
      }
    }
    if (!skip) {
      check(nudged);
      ran = true;
    }
  }
  bool stored = false;
  // Read after the check, so its result is published in the same turn. A failed read keeps the
  // last status.
  if (Result<Status> read = world_.status()) {
    std::lock_guard<std::mutex> lock(shared_->status_mu);
    if (!shared_->status || *shared_->status != *read) {
      shared_->status = std::move(*read);
      stored = true;
    }
  }
  // A check that ran wakes the daemon even with an unchanged status, since it may have queued
  // notes.
  return stored || ran;
}

void Turns::check(bool nudged) {
  Options options;
  options.asked = nudged;
  options.install = true;
  Result<Outcome> got = world_.run(options, [this](const std::string& line) { note(line); });
  if (!got) {
    const std::string text = got.error().to_string();
    // A failure that repeats with the same text is logged once; a different text, or the same one
    // after a success, is logged again.
    if (last_failure_ != text) {
      note(text);
      last_failure_ = text;
    }
    return;
  }
  last_failure_.reset();
  const Status& st = got->status;
  const std::string answered = st.answered.value_or("another");
  if (st.unanswered && st.unanswered != last_unanswered_)
    note(*st.unanswered + "; " + answered + " answered instead");
  else if (!st.unanswered && last_unanswered_)
    note(answered + " answers again");
  // Kept for the next check, so that only a change is logged, whether to another text or back to
  // none.
  last_unanswered_ = st.unanswered;
  switch (got->kind) {
    case Outcome::Kind::InstalledNow:
      note("installed " + got->version + "; restarting into it between syncs");
      break;
    case Outcome::Kind::HeldBack:
      // A version held back by several checks in a row is announced by the first alone.
      if (last_announced_ != got->version) {
        note(got->version + " is out; " + st.waits.value_or("not installed"));
        last_announced_ = got->version;
      }
      break;
    default: break;
  }
}

Worker::Worker(std::shared_ptr<Shared> shared, std::shared_ptr<Nudges> nudges)
    : started(std::chrono::steady_clock::now()), shared_(std::move(shared)), nudges_(std::move(nudges)) {}

std::unique_ptr<Worker> Worker::start(std::shared_ptr<Shared> shared, Wake wake, WorkerWorld world) {
  auto nudges = std::make_shared<Nudges>();
  // Copies both pointers, so this must come before they are moved into the thread.
  std::unique_ptr<Worker> worker(new Worker(shared, nudges));
  std::thread(work, std::move(shared), std::move(nudges), std::move(wake), std::move(world)).detach();
  return worker;
}

Worker::~Worker() {
  {
    // Changing the flag under the mutex keeps the thread from missing it between its test and its
    // sleep. The destructor does not wait for the thread to end.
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
