// The counters of one running sync. The code that does the work never gets a
// progress object: it calls the free functions below, which act on the handle
// installed for the calling thread and do nothing when none is. The daemon
// keeps a reference and reads snapshots from other threads.
//
// Counters are relaxed atomics, updated without a lock; only the text of the
// file being read and the phase sit behind the mutex. `changes` grows with
// every update so that a watchdog can tell a sync that moves from one that is
// stuck.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/local.h"

namespace tovik::progress {

class Progress {
 public:
  // Phase loading, started and phase_since now, every counter zero.
  Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  static std::shared_ptr<Progress> create() { return std::make_shared<Progress>(); }

  // A new phase resets done, total and the file being read, and restamps
  // phase_since; the current phase again changes none of them. Either way
  // `changes` moves.
  void set_phase(local::Phase phase);

  // The counters as the local API shows them; `moved` is when the caller last
  // saw `changes` move. Counters are read one by one, not as one instant.
  local::Progress snapshot(std::int64_t moved) const;

  // Read by the caller that sets up the snapshot's `moved`.
  std::uint64_t change_count() const { return changes.load(std::memory_order_relaxed); }

  // Adds n to a counter and moves `changes`: the form every worker update
  // takes.
  void add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    counter.fetch_add(n, std::memory_order_relaxed);
    changes.fetch_add(1, std::memory_order_relaxed);
  }

  const std::int64_t started;
  std::atomic<std::uint32_t> round{0};
  std::atomic<std::uint64_t> entries{0};
  std::atomic<std::uint64_t> entries_known{0};
  std::atomic<std::uint64_t> files_read{0};
  std::atomic<std::uint64_t> bytes_read{0};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> downloaded{0};
  std::atomic<std::uint64_t> to_download{0};
  std::atomic<std::uint64_t> uploaded{0};
  std::atomic<std::uint64_t> to_upload{0};
  std::atomic<std::uint64_t> changes{0};

 private:
  friend void reading(std::string_view, std::uint64_t);
  friend void read_done();

  mutable std::mutex mu_;
  std::optional<std::string> reading_;
  std::uint64_t reading_size_ = 0;
  std::int64_t phase_since_;
  local::Phase phase_ = local::Phase::Loading;
};

// Puts a handle back when dropped: the one the thread had before install.
class [[nodiscard]] Installed {
 public:
  Installed(Installed&& other) noexcept : previous_(std::move(other.previous_)), armed_(other.armed_) {
    other.armed_ = false;
  }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
  Installed& operator=(Installed&&) = delete;
  ~Installed();

 private:
  friend Installed install(std::shared_ptr<Progress> progress);
  explicit Installed(std::shared_ptr<Progress> previous) : previous_(std::move(previous)) {}

  std::shared_ptr<Progress> previous_;
  bool armed_ = true;
};

// Makes `progress` the calling thread's handle until the guard is dropped.
// Installations nest.
Installed install(std::shared_ptr<Progress> progress);

// The calling thread's handle, or null. Workers update counters through it:
//   if (auto* p = progress::current()) p->add(p->bytes_read, n);
Progress* current();
// The calling thread's handle itself, for threads that work for it.
std::shared_ptr<Progress> handle();

// Each of these acts on the calling thread's handle and does nothing without
// one.
void phase(local::Phase phase);                      // set_phase
void total(std::uint64_t n);                         // total := n
void set_done(std::uint64_t n);                      // done := n
void done(std::uint64_t n);                          // done += n
void reading(std::string_view path, std::uint64_t size);  // now reading this file
void read_done();                                    // no file being read

}  // namespace tovik::progress
