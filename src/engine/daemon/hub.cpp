/*
 * Passes status lines from the daemon to its subscribers, and notes from other threads back to the
 * daemon. publish renders a status once and shares that line among the queues, from which
 * connections draw with Subscription::next. Each queue has a flag for either end, so both sides
 * can leave without waiting for the other.
 */
#include "engine/daemon/hub.h"

#include <utility>

namespace tovik::control {

Line status_line(const DaemonStatus& status) {
  return std::make_shared<const std::string>(local::write_reply(Reply{status}));
}

std::optional<Line> Subscription::next(std::chrono::milliseconds wait, bool& ended) {
  std::unique_lock<std::mutex> lock(mutex_);
  ended = false;
  ready_.wait_for(lock, wait, [&] { return !lines_.empty() || !sending_; });
  // Lines come before the end: a subscriber that was let go still gets what was queued.
  if (!lines_.empty()) {
    Line line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  ended = !sending_;
  return std::nullopt;
}

bool Subscription::let_go() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !sending_;
}

Subscription::Offer Subscription::offer(const Line& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!receiving_) return Offer::Gone;
  if (lines_.size() >= kQueuedLines) return Offer::Full;
  lines_.push_back(line);
  ready_.notify_one();
  return Offer::Taken;
}

void Subscription::end_sending() {
  std::lock_guard<std::mutex> lock(mutex_);
  sending_ = false;
  // Wakes a reader at once, which would otherwise sit out its wait.
  ready_.notify_all();
}

void Subscription::end_receiving() {
  std::lock_guard<std::mutex> lock(mutex_);
  receiving_ = false;
  // Frees the lines now, as the Hub may keep the queue until its next publish.
  lines_.clear();
}

Subscribed::~Subscribed() {
  // The pointer is null after a move, and the emptied object must not end the subscription that
  // moved on.
  if (queue_) queue_->end_receiving();
}

Hub::Hub(const DaemonStatus& initial, std::function<void()> wake)
    : latest_(status_line(initial)), wake_(std::move(wake)) {}

Hub::~Hub() {
  // Connections share the queues and may outlive the Hub; this is how they learn of its end.
  std::lock_guard<std::mutex> lock(subscribers_mutex_);
  for (const auto& queue : subscribers_) queue->end_sending();
}

void Hub::publish(const DaemonStatus& status) {
  Line line = status_line(status);
  bool dropped = false;
  {
    std::lock_guard<std::mutex> latest(latest_mutex_);
    latest_ = line;
    std::lock_guard<std::mutex> subscribers(subscribers_mutex_);
    std::erase_if(subscribers_, [&](const std::shared_ptr<Subscription>& queue) {
      switch (queue->offer(line)) {
        case Subscription::Offer::Taken:
          return false;
        case Subscription::Offer::Full:
          queue->end_sending();
          dropped = true;
          return true;
        case Subscription::Offer::Gone:
          return true;
      }
      return true;
    });
  }
  if (dropped) {
    // Taken after the other two mutexes are released, as the lock order asks, and without note(),
    // which would wake the daemon.
    std::lock_guard<std::mutex> notes(notes_mutex_);
    notes_.emplace_back(kSubscriberDropped);
  }
}

Line Hub::latest() const {
  std::lock_guard<std::mutex> lock(latest_mutex_);
  return latest_;
}

void Hub::note(std::string text) {
  {
    std::lock_guard<std::mutex> lock(notes_mutex_);
    notes_.push_back(std::move(text));
  }
  // Called with the mutex released, so the woken daemon can take the notes at once.
  if (wake_) wake_();
}

std::vector<std::string> Hub::take_notes() {
  std::lock_guard<std::mutex> lock(notes_mutex_);
  return std::exchange(notes_, {});
}

Subscribed Hub::subscribe() {
  auto queue = std::make_shared<Subscription>();
  // Held until the latest line is copied, which keeps a publish from falling between joining the
  // list and that copy; the line would then arrive twice.
  std::lock_guard<std::mutex> latest(latest_mutex_);
  {
    std::lock_guard<std::mutex> subscribers(subscribers_mutex_);
    subscribers_.push_back(queue);
  }
  return Subscribed(std::move(queue), latest_);
}

bool Hub::enter() {
  // Counting first and undoing it keeps two threads from both taking the last place. The 32nd
  // connection sees 31 and enters, the next sees 32 and is refused; a refused one must not call
  // leave.
  if (open_.fetch_add(1) >= kMaxConnections) {
    open_.fetch_sub(1);
    return false;
  }
  return true;
}

void Hub::leave() { open_.fetch_sub(1); }

}  // namespace tovik::control
