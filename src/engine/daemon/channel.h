// An unbounded first-in, first-out channel with one receiver and any number
// of senders. It never blocks a sender; the receiver waits for the next
// message, at most until a deadline, and learns when every sender is gone
// and nothing is left to read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovik::daemon {

template <class T>
class Fifo {
  struct Core {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;
    std::size_t senders = 0;
  };

 public:
  // One sending end; copies are further senders. Sending on a moved-from
  // sender does nothing.
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) { add(); }
    Sender(const Sender& o) : core_(o.core_) { add(); }
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(core_, o.core_);
      return *this;
    }
    ~Sender() { drop(); }

    void send(T value) const {
      if (!core_) return;
      {
        std::lock_guard<std::mutex> lock(core_->mu);
        core_->queue.push_back(std::move(value));
      }
      core_->cv.notify_one();
    }

   private:
    void add() {
      if (!core_) return;
      std::lock_guard<std::mutex> lock(core_->mu);
      ++core_->senders;
    }
    void drop() {
      if (!core_) return;
      bool last;
      {
        std::lock_guard<std::mutex> lock(core_->mu);
        last = --core_->senders == 0;
      }
      if (last) core_->cv.notify_all();
      core_.reset();
    }
    std::shared_ptr<Core> core_;
  };

  // What a wait for a message ended with.
  enum class Got : unsigned char { Message, TimedOut, Closed };

  Fifo() : core_(std::make_shared<Core>()) {}

  Sender sender() const { return Sender(core_); }

  // Waits for the next message until `deadline` (none: for as long as it
  // takes). Closed only once every sender is gone and the queue is empty.
  template <class Clock, class Duration>
  Got receive(std::optional<std::chrono::time_point<Clock, Duration>> deadline, T& out) {
    std::unique_lock<std::mutex> lock(core_->mu);
    auto ready = [&] { return !core_->queue.empty() || core_->senders == 0; };
    if (deadline) {
      if (!core_->cv.wait_until(lock, *deadline, ready)) return Got::TimedOut;
    } else {
      core_->cv.wait(lock, ready);
    }
    if (core_->queue.empty()) return Got::Closed;
    out = std::move(core_->queue.front());
    core_->queue.pop_front();
    return Got::Message;
  }

  // The next message when one is queued; never waits.
  std::optional<T> try_receive() {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->queue.empty()) return std::nullopt;
    T out = std::move(core_->queue.front());
    core_->queue.pop_front();
    return out;
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tovik::daemon
