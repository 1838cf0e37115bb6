// The change feed: one long poll kept open on the server, asking whether
// its journal's head has moved, so that the daemon hears of changes there
// within seconds. It keeps the feed's health for the loop to report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/daemon/channel.h"
#include "engine/daemon/daemon.h"
#include "engine/daemon/schedule.h"
#include "protocol/error.h"

namespace tovik::daemon {

// The feed's last error, or none while it works.
struct FeedSlot {
  std::mutex mu;
  std::optional<std::string> error;
};

// Stores the feed's health: the first error of a run of failures sends
// FeedDown; a later error replaces the text; none empties the slot.
void set_feed_error(FeedSlot& slot, const Fifo<Event>::Sender& sender, std::optional<std::string> error);

// Logs a change of the feed's health since `noted` (the error last logged,
// or none); true when `noted` changed.
bool feed_notice(FeedSlot& slot, std::optional<std::string>& noted, const LogSink& log);

// What the feed does outside itself, so that tests can drive it.
struct FeedWorld {
  // Builds the server client from the root's configuration.
  std::function<Result<void>()> connect;
  // Forgets the client.
  std::function<void()> disconnect;
  // Long-polls for a head past `after`, for at most `wait`.
  std::function<Result<std::uint64_t>(std::uint64_t after, std::chrono::seconds wait)> poll;
  std::function<Instant()> now;
  // Sleeps; false when the feed must end.
  std::function<bool(Clock::duration)> sleep;
};

// The feed's own state and its passes.
class Feed {
 public:
  Feed(FeedWorld world, Fifo<Event>::Sender sender, std::shared_ptr<const std::atomic<std::uint64_t>> synced_head,
       std::shared_ptr<FeedSlot> slot);

  // One attempt: false when the feed must end.
  bool pass();

  std::chrono::seconds wait() const { return wait_; }

 private:
  bool back_off();

  FeedWorld world_;
  Fifo<Event>::Sender sender_;
  std::shared_ptr<const std::atomic<std::uint64_t>> synced_head_;
  std::shared_ptr<FeedSlot> slot_;
  bool connected_ = false;
  std::chrono::seconds wait_;
  Instant wait_set_at_;
  std::uint64_t last_ = 0;
  std::chrono::seconds pause_{1};
  bool was_down_ = false;
};

// Runs the change feed of the root on a thread of its own until `stop` is
// set (checked between polls and during its sleeps).
void start_feed(const std::string& root, Fifo<Event>::Sender sender,
                std::shared_ptr<const std::atomic<std::uint64_t>> synced_head, std::shared_ptr<FeedSlot> slot,
                std::shared_ptr<std::atomic<bool>> stop);

}  // namespace tovik::daemon
