// A daemon's deleted-items index kept between requests: brought up to date
// at every use, so a request costs only the changes since the last one, and
// dropped some time after its last use by a thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/history/deleted.h"

namespace tovik::deleted {

// The cache's clock and the expiry thread's pace; tests put in their own.
struct CacheTiming {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // How often the expiry thread looks, and how long after its last use
  // the index is dropped.
  std::chrono::milliseconds check = std::chrono::seconds(30);
  std::chrono::seconds idle = std::chrono::seconds(600);
};

class Cache : public std::enable_shared_from_this<Cache> {
 public:
  using Clock = std::chrono::steady_clock;
  using Timing = CacheTiming;
  // What runs on the index under the cache's lock, with the client that
  // brought it up to date.
  using Operation = std::function<Result<void>(const client::Client&, Index&)>;
  using MakeClient = std::function<Result<client::Client>()>;

  // Always held by a shared_ptr: the expiry thread keeps a weak one.
  static std::shared_ptr<Cache> make(Timing timing = {});

  // Under the lock: an index made when there is none, the use stamped, a
  // client made (a failure keeps the index) and the index brought up to
  // date (a failure drops it), then the operation. The use that fills an
  // empty cache starts the expiry thread.
  Result<void> with(const Config& config, const Operation& operation);
  Result<void> with(const MakeClient& make_client, const Operation& operation);

  bool holds() const;

 private:
  explicit Cache(Timing timing) : timing_(std::move(timing)) {}
  static void expire(std::weak_ptr<Cache> cache, std::chrono::milliseconds check);

  const Timing timing_;
  mutable std::mutex mutex_;
  std::optional<Index> index_;
  Clock::time_point last_use_{};
};

}  // namespace tovik::deleted
