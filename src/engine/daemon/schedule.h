// When the daemon's next sync may start: the events that reach its loop,
// the loop's timing state, and the rules that turn one into the other.
// Everything here is a pure function of its arguments, the clock readings
// included, so that tests can drive it over any timeline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/local.h"

namespace tovik::daemon {

// Monotonic: never goes backwards, unlike the wall clock.
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// One message on the daemon's channel.
struct Event {
  enum class Kind : std::uint8_t {
    // A change on the disk (or a request to sync now), stamped when sent.
    ChangeAt,
    // The change feed saw the server's head `to` while waiting from the
    // cursor `from`.
    Head,
    // The change feed works again after a failure.
    FeedBack,
    // The change feed has failed; the loop reports it.
    FeedDown,
    // Look again at the notes, the pause state and the replaced flag.
    Wake,
  };
  Kind kind = Kind::Wake;
  Instant at{};
  std::uint64_t from = 0;
  std::uint64_t to = 0;

  static Event change_at(Instant at) { return {Kind::ChangeAt, at, 0, 0}; }
  static Event head(std::uint64_t from, std::uint64_t to) { return {Kind::Head, {}, from, to}; }
  static Event feed_back() { return {Kind::FeedBack, {}, 0, 0}; }
  static Event feed_down() { return {Kind::FeedDown, {}, 0, 0}; }
  static Event wake() { return {Kind::Wake, {}, 0, 0}; }
};

// The loop's timing state.
struct Schedule {
  // The next periodic sync, which looks at the whole tree.
  Instant periodic{};
  // No sync starts before this, after the previous one.
  Instant earliest{};
  // The current back-off; zero while nothing fails.
  Clock::duration backoff{};
  // When the loop received the first and the latest pending change.
  std::optional<Instant> first_change;
  std::optional<Instant> last_change;
  // When the next attempt is due after a sync that failed, ended partial or
  // ended paused.
  std::optional<Instant> retry_at;
  // The start of what the last successful sync covered; changes stamped
  // earlier are already synced.
  std::optional<Instant> covered_since;
  // A sync is wanted without a change on the disk (server news).
  bool wanted = false;
  // retry_at also holds back syncs that changes would start.
  bool retry_holds = false;

  // A schedule whose first sync is due at `start`.
  static Schedule starting(Instant start);
};

// A sync starts once the files have been quiet for this long...
inline constexpr Clock::duration kQuiet = std::chrono::milliseconds(300);
// ...or this long after the first change of a burst.
inline constexpr Clock::duration kBurst = std::chrono::seconds(3);

// The instant at which the loop should next wake to start a sync.
Instant next_wake(const Schedule& schedule);

// Takes one event into the schedule; `now` is when the loop received it and
// `synced_head` the sequence the last successful sync reached.
void take_event(Schedule& schedule, const Event& event, Instant now, std::uint64_t synced_head);

// What the daemon says it waits for while no sync is due: none unless a
// change is pending or a sync is wanted and the next wake is more than 2 s
// after `now`. `unix_now` is the wall clock in whole seconds.
std::optional<local::Waiting> waiting(const Schedule& schedule, Instant now, std::int64_t unix_now);

// One step of the back-off: twice the last, at least 1 s and at most
// `retry`; the next attempt is due that long after `now`.
void backoff_step(Schedule& schedule, Instant now, Clock::duration retry);

// The earliest next start after a sync that took `took`: twice that, at
// least 1 s and at most 30 s, after `now`.
Instant earliest_after(Instant now, Clock::duration took);

}  // namespace tovik::daemon
