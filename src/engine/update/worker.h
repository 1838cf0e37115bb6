// The daemon's update worker: a thread that wakes at least every 10 s,
// notices when the running executable has been replaced on disk, keeps the
// updater's status fresh for the daemon to publish, and queues lines for
// the daemon's log. The daemon learns that something changed through the
// wake function it hands to start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/update/run.h"
#include "protocol/update.h"

namespace tovik::update {

// What the worker reads of the world and does to it. The daemon's worker
// uses the real ones (real()); tests give their own clock and run.
struct WorkerWorld {
  using Instant = std::chrono::steady_clock::time_point;
  std::function<Instant()> now;                             // the monotonic clock
  std::function<std::int64_t()> wall;                       // seconds since the Unix epoch
  std::function<std::uint32_t(std::uint32_t max)> spread;   // a whole number from 0 to max, uniform
  std::function<Result<Outcome>(const Options&, const Notes&)> run;
  std::function<Result<Status>()> status;
  std::function<Result<Settings>()> settings;
  std::function<bool()> replaced;                           // the executable on disk is another file now

  // The system's clocks, a randomly seeded generator, update::run with
  // `context`, the updater's files and the running executable's stamp.
  static WorkerWorld real(RunContext context);
};

// When the worker checks: the first time 108 s after its start plus up to
// 24 s, then 3240 s after each turn plus up to 720 s; a check by anyone
// less than 3240 s ago makes a turn skip.
inline constexpr std::chrono::seconds kFirstCheck{108};
inline constexpr std::uint32_t kFirstSpread = 24;
inline constexpr std::chrono::seconds kCheckEvery{3240};
inline constexpr std::uint32_t kLaterSpread = 720;

struct Shared;

// What one wake-up of the worker does, apart from its thread and waiting:
// notice a replaced executable, check the feed when due or nudged, queue
// the notes worth logging once, and refresh the shared status.
class Turns {
 public:
  Turns(std::shared_ptr<Shared> shared, WorkerWorld world);
  // One wake-up, nudged or not. True when the daemon is to be woken.
  bool turn(bool nudged);

 private:
  void check(bool nudged);
  void note(std::string line);

  std::shared_ptr<Shared> shared_;
  WorkerWorld world_;
  WorkerWorld::Instant next_;
  std::optional<std::string> last_failure_;
  std::optional<std::string> last_unanswered_;
  std::optional<std::string> last_announced_;
};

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
  static std::unique_ptr<Worker> start(std::shared_ptr<Shared> shared, Wake wake, WorkerWorld world);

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
