/*
 * Keeps one Progress handle per thread in a thread-local slot and lets working code update it
 * through free functions. install swaps a new handle in and returns a guard that holds the old
 * one, so nested guards have to be dropped in reverse order for the slot to unwind correctly. The
 * phase and the file being read are guarded by the mutex, which snapshot takes as well; the
 * counters are not.
 */
#include "engine/fs/progress.h"

#include <utility>

#include "protocol/clock.h"

namespace tovik::progress {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

thread_local std::shared_ptr<Progress> t_slot;

}  // namespace

Progress::Progress() : started(clock::now_seconds()), phase_since_(started) {}

void Progress::set_phase(local::Phase phase) {
  {
    std::lock_guard lock(mu_);
    if (phase != phase_) {
      phase_ = phase;
      phase_since_ = clock::now_seconds();
      reading_.reset();
      done.store(0, kRelaxed);
      total.store(0, kRelaxed);
    }
  }
  changes.fetch_add(1, kRelaxed);
}

local::Progress Progress::snapshot(std::int64_t moved) const {
  local::Progress out;
  {
    std::lock_guard lock(mu_);
    out.reading = reading_;
    out.reading_size = reading_ ? reading_size_ : 0;
    out.phase = phase_;
    out.phase_since = phase_since_;
  }
  // The lock is already released here, so a phase change in between can pair the old phase with
  // done and total back at zero.
  out.started = started;
  out.round = round.load(kRelaxed);
  out.entries = entries.load(kRelaxed);
  out.entries_known = entries_known.load(kRelaxed);
  out.files_read = files_read.load(kRelaxed);
  out.bytes_read = bytes_read.load(kRelaxed);
  out.done = done.load(kRelaxed);
  out.total = total.load(kRelaxed);
  out.downloaded = downloaded.load(kRelaxed);
  out.to_download = to_download.load(kRelaxed);
  out.uploaded = uploaded.load(kRelaxed);
  out.to_upload = to_upload.load(kRelaxed);
  out.moved = moved;
  return out;
}

Installed::~Installed() {
  // A guard that was moved from has an emptied previous_ and must not write it into the slot.
  if (!armed_) return;
  // Swap first so that the handle being dropped is released after the slot
  // holds the previous one again.
  std::shared_ptr<Progress> dropped = std::exchange(t_slot, std::move(previous_));
}

Installed install(std::shared_ptr<Progress> progress) {
  return Installed(std::exchange(t_slot, std::move(progress)));
}

Progress* current() { return t_slot.get(); }

// Shares ownership, unlike the raw pointer from current(), which is good only while something
// still holds the handle.
std::shared_ptr<Progress> handle() { return t_slot; }

void phase(local::Phase p) {
  if (Progress* pr = current()) pr->set_phase(p);
}

void total(std::uint64_t n) {
  if (Progress* pr = current()) {
    pr->total.store(n, kRelaxed);
    pr->changes.fetch_add(1, kRelaxed);
  }
}

void set_done(std::uint64_t n) {
  if (Progress* pr = current()) {
    pr->done.store(n, kRelaxed);
    pr->changes.fetch_add(1, kRelaxed);
  }
}

void done(std::uint64_t n) {
  if (Progress* pr = current()) pr->add(pr->done, n);
}

void reading(std::string_view path, std::uint64_t size) {
  Progress* pr = current();
  if (!pr) return;
  // The string is built before the lock is taken, and the swapped-out one is freed after its
  // release, so the mutex is held only briefly.
  std::optional<std::string> text(std::in_place, path);
  {
    std::lock_guard lock(pr->mu_);
    pr->reading_.swap(text);
    pr->reading_size_ = size;
  }
  pr->add(pr->files_read, 1);
}

void read_done() {
  Progress* pr = current();
  if (!pr) return;
  // Does not move `changes`: finishing a file is not counted as an update.
  std::lock_guard lock(pr->mu_);
  pr->reading_.reset();
}

}  // namespace tovik::progress
