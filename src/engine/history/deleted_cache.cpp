/*
 * Keeps one index in memory for many requests, all under a single mutex that is held through the
 * client's creation, the update and the operation, so requests run one at a time. The use that
 * fills the cache also starts a detached thread, which later drops the idle index under the same
 * lock.
 */
#include "engine/history/deleted_cache.h"

#include <system_error>
#include <thread>

#include "engine/client/client.h"
#include "engine/state/config.h"

namespace tovik::deleted {

std::shared_ptr<Cache> Cache::make(Timing timing) {
  return std::shared_ptr<Cache>(new Cache(std::move(timing)));
}

Result<void> Cache::with(const Config& config, const Operation& operation) {
  return with([&config] { return client::Client::create(config, client::RetryMode::Short); }, operation);
}

Result<void> Cache::with(const MakeClient& make_client, const Operation& operation) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool was_empty = !index_;
  if (was_empty) index_.emplace();
  last_use_ = timing_.now();
  Result<void> out = [&]() -> Result<void> {
    const client::Client client = TOVIK_TRY(make_client());
    if (Result<void> updated = index_->update(client); !updated) {
      // A failed update may have applied part of the journal, so the next use starts over from an
      // empty index.
      index_.reset();
      return updated;
    }
    return operation(client, *index_);
  }();
  if (was_empty && index_) {
    // Without a thread the index would stay for the daemon's life; the
    // next use that finds the cache empty tries again.
    try {
      std::thread(expire, weak_from_this(), timing_.check).detach();
    } catch (const std::system_error&) {
      index_.reset();
    }
  }
  return out;
}

bool Cache::holds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_.has_value();
}

void Cache::expire(std::weak_ptr<Cache> weak, std::chrono::milliseconds check) {
  for (;;) {
    std::this_thread::sleep_for(check);
    const std::shared_ptr<Cache> cache = weak.lock();
    if (!cache) return;
    // Declared after the shared pointer, so the mutex is unlocked before what may be the last
    // reference goes.
    std::lock_guard<std::mutex> lock(cache->mutex_);
    if (!cache->index_) return;
    if (cache->timing_.now() - cache->last_use_ >= cache->timing_.idle) {
      cache->index_.reset();
      return;
    }
  }
}

}  // namespace tovik::deleted
