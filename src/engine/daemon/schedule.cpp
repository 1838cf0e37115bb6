/*
 * Keeps the daemon's timing as plain instants: take_event folds events into the schedule,
 * next_wake reduces it to the nearest start, and waiting puts that wake into words. backoff_step
 * and earliest_after give the bounds that hold a start back after a failure or a finished sync.
 */
#include "engine/daemon/schedule.h"

#include <algorithm>

namespace tovik::daemon {
namespace {

constexpr std::string_view kWhyRetry = "the wait after a failure, before trying again";
constexpr std::string_view kWhyEarliest =
    "the pause after the last sync, twice the part of it every sync repeats, at most 30 s";
constexpr std::string_view kWhyQuiet = "for the files to be quiet";

// `q` held back to `earliest`, and to `retry_at` while that holds changes.
Instant held(const Schedule& s, Instant q) {
  q = std::max(q, s.earliest);
  if (s.retry_at && s.retry_holds) q = std::max(q, *s.retry_at);
  return q;
}

}  // namespace

Schedule Schedule::starting(Instant start) {
  Schedule s;
  s.periodic = start;
  s.earliest = start;
  return s;
}

Instant next_wake(const Schedule& s) {
  // Only starts caused by changes or by a wanted sync go through held; the periodic sync and a due
  // retry are not held back to `earliest`.
  Instant t = s.periodic;
  if (s.retry_at) t = std::min(t, *s.retry_at);
  if (s.first_change && s.last_change) {
    // With changes at 0 s and 2.9 s, quiet would come at 3.2 s, but the burst limit makes it 3 s.
    const Instant q = std::min(*s.last_change + kQuiet, *s.first_change + kBurst);
    t = std::min(t, held(s, q));
  } else if (s.wanted) {
    t = std::min(t, held(s, s.earliest));
  }
  return t;
}

void take_event(Schedule& s, const Event& e, Instant now, std::uint64_t synced_head) {
  switch (e.kind) {
    case Event::Kind::ChangeAt:
      if (s.covered_since && e.at < *s.covered_since) return;
      if (!s.first_change) s.first_change = now;
      s.last_change = now;
      return;
    case Event::Kind::Head:
      // A head behind the cursor also asks for a sync, even when synced_head is already past it.
      if (e.to > synced_head || e.to < e.from) s.wanted = true;
      return;
    case Event::Kind::FeedBack:
      s.retry_at.reset();
      s.wanted = true;
      return;
    case Event::Kind::FeedDown:
    case Event::Kind::Wake:
      return;
  }
}

std::optional<local::Waiting> waiting(const Schedule& s, Instant now, std::int64_t unix_now) {
  const bool pending = (s.first_change && s.last_change) || s.wanted;
  if (!pending) return std::nullopt;
  const Instant wake = next_wake(s);
  if (wake - now <= std::chrono::seconds(2)) return std::nullopt;
  local::Waiting w;
  if (s.retry_holds && s.retry_at && wake == *s.retry_at)
    w.why = kWhyRetry;
  else if (wake == s.earliest)
    w.why = kWhyEarliest;
  else
    w.why = kWhyQuiet;
  const auto ahead = std::chrono::ceil<std::chrono::seconds>(wake - now);
  w.until = std::max<std::int64_t>(unix_now, 0) + ahead.count();
  return w;
}

void backoff_step(Schedule& s, Instant now, Clock::duration retry) {
  // From zero the doubling is lifted to 1 s, then gives 2 s, 4 s and so on up to `retry`. A
  // `retry` below 1 s is raised to it, since clamp needs its bounds in order.
  s.backoff = std::clamp<Clock::duration>(s.backoff * 2, std::chrono::seconds(1),
                                          std::max<Clock::duration>(retry, std::chrono::seconds(1)));
  s.retry_at = now + s.backoff;
}

Instant earliest_after(Instant now, Clock::duration took) {
  return now + std::clamp<Clock::duration>(took * 2, std::chrono::seconds(1), std::chrono::seconds(30));
}

}  // namespace tovik::daemon
