// The watchdog follows the sync in progress: every 2 s it publishes the
// status with fresh progress to the local API's subscribers, says the sync
// is still going after its first minute and then every five minutes, and
// reports a sync in which nothing has moved for ten minutes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/daemon/daemon.h"
#include "engine/daemon/daemon_files.h"
#include "engine/daemon/schedule.h"
#include "protocol/local.h"

namespace tovik::progress {
class Progress;
}

namespace tovik::daemon {

// How often the watchdog publishes a running sync's progress.
inline constexpr Clock::duration kWatchEvery = std::chrono::seconds(2);

// The sync in progress as the watchdog sees it.
struct Current {
  // The daemon's status as the sync started.
  DaemonStatus status;
  std::shared_ptr<progress::Progress> progress;
  // When the sync last moved, monotonic and in Unix seconds.
  Instant moved_at{};
  std::int64_t moved_unix = 0;
  // When the next "still syncing" line is due.
  Instant report_at{};
  // The progress's change count when last read.
  std::uint64_t seen = 0;
  // Reported as possibly stuck, and not seen moving since.
  bool stuck = false;

  // A sync that starts now.
  static Current starting(DaemonStatus status, std::shared_ptr<progress::Progress> progress, Instant now,
                          std::int64_t unix_now);
};

// One look at the sync: takes in whether it moved, returns the status to
// publish and appends the lines to log (none when `logs` is false).
DaemonStatus watch_step(Current& current, Instant now, std::int64_t unix_now, bool logs,
                        std::vector<std::string>& lines);

// The sync in progress, shared by the loop and the watchdog.
class Live {
 public:
  // Puts a sync in and wakes the watchdog; `publish` runs under the lock, so
  // that the watchdog's first copy comes after it.
  void start(Current current, Publisher& publisher);
  // Takes the sync out.
  void end();
  // The watchdog's thread: runs until `stop`.
  void watch(Publisher& publisher, const LogSink& log);
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Current> current_;
  bool stopping_ = false;
};

}  // namespace tovik::daemon
