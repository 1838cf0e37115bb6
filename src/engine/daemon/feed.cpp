/*
 * Keeps asking the server for a newer head and turns the answers into events on the daemon's
 * channel. start_feed repeats Feed::pass on a detached thread; a pass connects if needed, polls
 * once, and then sends news, sleeps or backs off. The slot is shared between threads:
 * set_feed_error fills it from the feed, and feed_notice compares it with what was last logged.
 */
#include "engine/daemon/feed.h"

#include <thread>

#include "engine/client/client.h"
#include "engine/state/root.h"

namespace tovik::daemon {
namespace {

using namespace std::chrono_literals;

// The wait that polls begin with; pass lowers it when a poll is cut off early.
constexpr std::chrono::seconds kLongestWait{25};
// A lowered wait goes back up after this long.
constexpr Clock::duration kWaitKept = 3600s;
constexpr std::chrono::seconds kLongestPause{60};

}  // namespace

void set_feed_error(FeedSlot& slot, const Fifo<Event>::Sender& sender, std::optional<std::string> error) {
  std::lock_guard<std::mutex> lock(slot.mu);
  if (!slot.error) {
    const bool down = error.has_value();
    // The slot is filled before the event is sent, and the mutex is held across both, so whoever
    // the event wakes finds the error in place.
    slot.error = std::move(error);
    if (down) sender.send(Event::feed_down());
    return;
  }
  slot.error = std::move(error);
}

bool feed_notice(FeedSlot& slot, std::optional<std::string>& noted, const LogSink& log) {
  std::optional<std::string> now;
  {
    // Only the copy is made under the mutex, so a slow log does not hold up the feed's thread.
    std::lock_guard<std::mutex> lock(slot.mu);
    now = slot.error;
  }
  if (!now) {
    if (!noted) return false;
    log("the change feed is back");
    noted.reset();
    return true;
  }
  // An error with the same text is logged once; a new text is logged although the feed was down
  // already.
  if (noted == now) return false;
  log("the change feed is down: " + *now + "; changes on the server wait for it or for a full sync");
  noted = std::move(now);
  return true;
}

// The clock is read from world_, not from the parameter, which has been moved from by then; world_
// is declared first and so is ready.
Feed::Feed(FeedWorld world, Fifo<Event>::Sender sender, std::shared_ptr<const std::atomic<std::uint64_t>> synced_head,
           std::shared_ptr<FeedSlot> slot)
    : world_(std::move(world)),
      sender_(std::move(sender)),
      synced_head_(std::move(synced_head)),
      slot_(std::move(slot)),
      wait_(kLongestWait),
      wait_set_at_(world_.now()) {}

bool Feed::back_off() {
  if (!world_.sleep(pause_)) return false;
  // The pauses run 1, 2, 4, 8, 16, 32 and then 60 s: capping at 30 before doubling keeps them at
  // 60.
  pause_ = 2 * std::min(pause_, std::chrono::seconds(30));
  return true;
}

bool Feed::pass() {
  if (world_.now() - wait_set_at_ >= kWaitKept) wait_ = kLongestWait;
  if (!connected_) {
    if (Result<void> made = world_.connect(); !made) {
      set_feed_error(*slot_, sender_, made.error().to_string());
      was_down_ = true;
      return back_off();
    }
    connected_ = true;
  }
  // The head already announced counts too, as the sync for it may not be done. With 40 synced and
  // 42 announced the poll asks past 42; asking past 40 would bring the same news again.
  const std::uint64_t cursor = std::max(synced_head_->load(), last_);
  const Instant asked = world_.now();
  const Result<std::uint64_t> head = world_.poll(cursor, wait_);
  const Instant answered = world_.now();
  const std::int64_t took = std::chrono::duration_cast<std::chrono::seconds>(answered - asked).count();
  if (!head) {
    set_feed_error(*slot_, sender_, head.error().to_string());
    // Something between here and the server cuts a poll that waits this
    // long: the next ones wait less.
    if (took >= 2 && took < wait_.count()) {
      // A poll cut after 20 s of 25 makes the next ones wait 15 s. Failures in under 2 s do not
      // count, as they tell nothing about how long a poll may last.
      wait_ = std::chrono::seconds(std::max<std::int64_t>(took * 3 / 4, 1));
      wait_set_at_ = answered;
    }
    // Without a client the next pass connects anew, which also reads the root's configuration
    // again.
    world_.disconnect();
    connected_ = false;
    was_down_ = true;
    return back_off();
  }
  // The slot is emptied before the event goes out, so the receiver finds no old error.
  set_feed_error(*slot_, sender_, std::nullopt);
  if (was_down_) sender_.send(Event::feed_back());
  was_down_ = false;
  pause_ = 1s;
  if (*head != cursor) {
    sender_.send(Event::head(cursor, *head));
    last_ = *head;
    return true;
  }
  // With a wait of 25 s, an answer without news in under 12 s (whole seconds) is followed by a
  // sleep of a quarter of the wait, about 6 s.
  last_ = cursor;
  // A server that answers at once without news is not asked again at once.
  if (answered - asked < wait_ / 2)
    return world_.sleep(std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(wait_) / 4, 1s));
  return true;
}

void start_feed(const std::string& root, Fifo<Event>::Sender sender,
                std::shared_ptr<const std::atomic<std::uint64_t>> synced_head, std::shared_ptr<FeedSlot> slot,
                std::shared_ptr<std::atomic<bool>> stop) {
  // The thread is detached and outlives this call, so it owns or shares all that it uses.
  std::thread([root, sender = std::move(sender), synced_head = std::move(synced_head), slot = std::move(slot),
               stop = std::move(stop)]() mutable {
    // Three closures work on the one client, and std::function needs them copyable, hence the
    // shared pointer.
    auto client = std::make_shared<std::optional<client::Client>>();
    FeedWorld world;
    world.connect = [root, client]() -> Result<void> {
      const Config config = TOVIK_TRY(root::read_config(root));
      client->emplace(TOVIK_TRY(client::Client::create(config, client::RetryMode::Never)));
      return Result<void>();
    };
    world.disconnect = [client] { client->reset(); };
    // The client is there only after a successful connect; pass keeps that order through
    // connected_.
    world.poll = [client](std::uint64_t after, std::chrono::seconds wait) {
      return (*client)->wait_for_head(after, wait);
    };
    world.now = [] { return Clock::now(); };
    world.sleep = [stop](Clock::duration d) {
      // Sleeps in slices of at most 200 ms, so that a stop is noticed soon even in a long pause.
      const Instant until = Clock::now() + d;
      while (!stop->load()) {
        const Instant now = Clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, 200ms));
      }
      return false;
    };
    Feed feed(std::move(world), std::move(sender), std::move(synced_head), std::move(slot));
    while (!stop->load() && feed.pass()) {
    }
  }).detach();
}

}  // namespace tovik::daemon
