// The daemon's update worker: a thread that wakes at least every 10 s,
// notices when the running executable has been replaced on disk, keeps the
// updater's status fresh for the daemon to publish, and queues lines for
// the daemon's log. The daemon learns that something changed through the
// wake function it hands to start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/update.h"

namespace tovik::update {

// What the worker and the daemon share. Each mutex guards its own field
// only, held just to copy, append or swap.
struct Shared {
  std::mutex status_mu;
  // The last status read; none while none could be read.
  std::optional<protocol::update::Status> status;
  std::mutex notes_mu;
  // Lines for the daemon's log, oldest first.
  std::vector<std::string> notes;
  // Set once, when the running executable was replaced on disk.
  std::atomic<bool> replaced{false};
};

class Worker {
 public:
  // How the worker tells the daemon to look at the shared record.
  using Wake = std::function<void()>;

  // Starts the worker thread (detached); `started` is now, `proven` clear.
  static std::unique_ptr<Worker> start(std::shared_ptr<Shared> shared, Wake wake);

  // Dropping the worker ends its thread at its next wake-up.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Wakes the worker for a check now.
  void nudge();
  // A copy of the shared status.
  std::optional<protocol::update::Status> status() const;
  // The queued lines, leaving none.
  std::vector<std::string> take_notes();
  // Queues one line for the daemon's log.
  void store_note(std::string line);
  bool replaced() const { return shared_->replaced.load(); }

  // When the worker was started, by the monotonic clock.
  const std::chrono::steady_clock::time_point started;
  // Set by the daemon, with one exchange, when it has called proven().
  std::atomic<bool> proven{false};

  // The nudges between the daemon and the thread.
  struct Nudges {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t pending = 0;
    bool closed = false;
  };

 private:
  Worker(std::shared_ptr<Shared> shared, std::shared_ptr<Nudges> nudges);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Nudges> nudges_;
};

// The worker thread's longest wait between two looks.
inline constexpr std::chrono::seconds kWorkerTick{10};

}  // namespace tovik::update
