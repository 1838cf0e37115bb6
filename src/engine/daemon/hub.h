// The Hub: what the daemon shares with its local API. It holds the latest
// status line (answered to "status" without reaching the daemon's loop),
// the subscribers' queues, the notes that the API's threads leave for the
// daemon's log, and the count of open connections.
//
// Lock order: the latest line's mutex before the subscribers' mutex; the
// notes' mutex is taken with neither held. publish never waits for a
// subscriber: a line is offered to each queue without blocking.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/daemon/daemon_files.h"
#include "protocol/local.h"

namespace tovik::control {

// A line of the local API, line feed included, shared and never changed.
using Line = std::shared_ptr<const std::string>;

// The most connections open at once, subscribers included.
inline constexpr int kMaxConnections = 32;
// The most status lines queued for one subscriber.
inline constexpr std::size_t kQueuedLines = 16;

// The note of a subscriber dropped because it stopped reading.
inline constexpr std::string_view kSubscriberDropped =
    "a program watching this daemon stopped reading its status, so it was dropped";

// The line of a "status" reply for the status.
Line status_line(const DaemonStatus& status);

// The queue of one subscriber, bounded at kQueuedLines. The Hub holds its
// sending end, the subscribed connection its receiving end.
class Subscription {
 public:
  // The next line, waiting up to `wait`: a line; none after the wait; or,
  // once the Hub has let go of this subscriber and the queue is empty,
  // `ended` set and none.
  std::optional<Line> next(std::chrono::milliseconds wait, bool& ended);
  // Whether the Hub has let go of this subscriber (it dropped it, or the
  // Hub is gone).
  bool let_go();

 private:
  friend class Hub;
  friend class Subscribed;
  enum class Offer { Taken, Full, Gone };
  Offer offer(const Line& line);
  void end_sending();
  void end_receiving();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Line> lines_;
  bool sending_ = true;
  bool receiving_ = true;
};

// The receiving end of a subscription: dropping it tells the Hub, which
// then removes the subscriber quietly at the next publish.
class Subscribed {
 public:
  Subscribed(std::shared_ptr<Subscription> queue, Line first) : queue_(std::move(queue)), first_(std::move(first)) {}
  ~Subscribed();
  Subscribed(Subscribed&&) = default;
  Subscribed& operator=(Subscribed&&) = delete;
  Subscribed(const Subscribed&) = delete;

  // The latest line when the subscription began.
  const Line& first() const { return first_; }
  Subscription& queue() { return *queue_; }

 private:
  std::shared_ptr<Subscription> queue_;
  Line first_;
};

class Hub final : public daemon::Publisher {
 public:
  // `wake` sends the wake event on the daemon's channel; it is called after
  // each note.
  Hub(const DaemonStatus& initial, std::function<void()> wake);
  ~Hub() override;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Makes the status the latest line and offers it to every subscriber. A
  // subscriber whose kQueuedLines lines are all unread is dropped, with the
  // note kSubscriberDropped (the daemon is not woken for it); one that has
  // gone is removed quietly.
  void publish(const DaemonStatus& status) override;
  // The latest status line, shared, not copied.
  Line latest() const;

  // Queues one line for the daemon's log, then wakes the daemon.
  void note(std::string text);
  // The queued lines, oldest first; the queue is left empty.
  std::vector<std::string> take_notes();

  // A new subscriber: it receives the latest line and then every line
  // published after it, none twice.
  Subscribed subscribe();

  // Counts an accepted connection in, unless kMaxConnections are already
  // open; then nothing is counted and the answer is false.
  bool enter();
  // Counts a connection's end.
  void leave();
  int open_connections() const { return open_.load(); }

 private:
  mutable std::mutex latest_mutex_;
  Line latest_;
  std::mutex subscribers_mutex_;
  std::vector<std::shared_ptr<Subscription>> subscribers_;
  std::mutex notes_mutex_;
  std::vector<std::string> notes_;
  std::atomic<int> open_{0};
  std::function<void()> wake_;
};

}  // namespace tovik::control
