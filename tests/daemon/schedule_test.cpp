// When the daemon starts a sync: the schedule driven over made-up timelines,
// what it says it waits for, the back-off after failures, and the channel
// that carries its events.
#include "engine/daemon/schedule.h"

#include <thread>

#include <gtest/gtest.h>

#include "engine/daemon/channel.h"
#include "engine/daemon/daemon.h"
#include "engine/daemon/outcome.h"

namespace tovik::daemon {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 1000h;

// An event at a moment of the timeline.
struct At {
  Clock::duration when;
  Event event;
};

// The instant the loop starts a sync: the events are taken in turn while
// the next wake lies after each, as the loop does; the first wake that
// comes before the next event (or after the last) is the start.
Instant first_start(Schedule s, const std::vector<At>& events, std::uint64_t synced_head = 0) {
  for (const At& e : events) {
    const Instant at = t0 + e.when;
    if (next_wake(s) <= at) return next_wake(s);
    take_event(s, e.event, at, synced_head);
  }
  return next_wake(s);
}

// A schedule after an earlier sync: nothing due for an hour, the earliest
// next start long past.
Schedule quiet() {
  Schedule s = Schedule::starting(t0 - 10min);
  s.periodic = t0 + 1h;
  return s;
}

Event change(Clock::duration when) { return Event::change_at(t0 + when); }

TEST(DaemonSchedule, StartsWhereTheRulesSay) {
  std::vector<At> burst;
  for (int i = 0; i <= 100; ++i) burst.push_back({i * 100ms, change(i * 100ms)});

  Schedule later_earliest = quiet();
  later_earliest.earliest = t0 + 5s;
  Schedule covered = quiet();
  covered.covered_since = t0;
  Schedule holding = quiet();
  holding.retry_at = t0 + 10s;
  holding.retry_holds = true;
  Schedule not_holding = holding;
  not_holding.retry_holds = false;
  Schedule periodic_soon = holding;
  periodic_soon.periodic = t0 + 1s;
  periodic_soon.earliest = t0 + 20s;
  Schedule retrying = holding;
  retrying.retry_at = t0 + 30s;
  retrying.earliest = t0 + 2s;

  struct Case {
    const char* what;
    Schedule schedule;
    std::vector<At> events;
    Clock::duration start;
  } cases[] = {
      {"a burst 0.1 s apart for 10 s starts 3 s after its first change", quiet(), burst, 3s},
      {"one change starts once the files were quiet for 0.3 s", quiet(), {{0s, change(0s)}}, 300ms},
      {"...but not before the earliest next start", later_earliest, {{0s, change(0s)}}, 5s},
      {"a change from before what the last sync covered starts nothing", covered, {{0s, change(-1s)}}, 1h},
      {"a head the last sync reached starts nothing", quiet(), {{0s, Event::head(5, 7)}}, 1h},
      {"a head beyond it starts a sync at the earliest next start", quiet(), {{0s, Event::head(7, 8)}}, -10min},
      {"a head below the cursor waited from starts one", quiet(), {{0s, Event::head(9, 3)}}, -10min},
      {"a held retry holds a change back", holding, {{0s, change(0s)}}, 10s},
      {"a retry that does not hold lets a change through", not_holding, {{0s, change(0s)}}, 300ms},
      {"the periodic sync is never postponed", periodic_soon, {{0s, change(0s)}}, 1s},
      {"the feed's return cancels the retry and starts one at the earliest", retrying, {{0s, Event::feed_back()}}, 2s},
      {"a wake-up or the feed going down starts nothing", quiet(), {{0s, Event::wake()}, {1s, Event::feed_down()}}, 1h},
      {"a retry is due by itself", holding, {}, 10s},
  };
  for (const Case& c : cases)
    EXPECT_EQ(first_start(c.schedule, c.events, 7) - t0, c.start) << c.what;
}

TEST(DaemonSchedule, SaysWhatItWaitsForOnlyBeyondTwoSeconds) {
  Schedule s = quiet();
  EXPECT_EQ(waiting(s, t0, 100), std::nullopt) << "nothing pending";

  s.wanted = true;
  s.earliest = t0 + 2s;
  EXPECT_EQ(waiting(s, t0, 100), std::nullopt) << "exactly 2 s ahead";
  s.earliest = t0 + 2500ms;
  std::optional<local::Waiting> w = waiting(s, t0, 100);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->until, 103) << "the seconds ahead rounded up";
  EXPECT_EQ(w->why, "the pause after the last sync, twice the part of it every sync repeats, at most 30 s");

  s.retry_at = t0 + 9s;
  s.retry_holds = true;
  w = waiting(s, t0, 100);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->until, 109);
  EXPECT_EQ(w->why, "the wait after a failure, before trying again");

  s.wanted = false;
  EXPECT_EQ(waiting(s, t0, 100), std::nullopt) << "a retry alone is nothing pending";
}

// A failed sync's error.
Result<sync::SyncReport> failed(std::string text, ErrorKind kind = ErrorKind::Other) { return Error(kind, std::move(text)); }

sync::SyncReport ended(sync::Outcome outcome, std::vector<Skip> skips = {}, bool read_only = false) {
  sync::SyncReport r;
  r.outcome = std::move(outcome);
  r.skips = std::move(skips);
  r.read_only = read_only;
  r.sequence = 12;
  return r;
}

TEST(DaemonOutcome, BacksOffAfterFailuresAndTellsEachErrorOnce) {
  Loop loop;
  loop.schedule = Schedule::starting(t0);
  const SyncTimes times{t0, t0 + 100ms, 1000, 4s};
  std::vector<std::string> logged;
  std::vector<Clock::duration> waits;
  for (int i = 0; i < 5; ++i) {
    for (std::string& line : take_outcome(loop, failed("cannot reach the server"), times)) logged.push_back(line);
    waits.push_back(*loop.schedule.retry_at - times.now);
    EXPECT_TRUE(loop.schedule.retry_holds);
  }
  EXPECT_EQ(waits, (std::vector<Clock::duration>{1s, 2s, 4s, 4s, 4s}));
  EXPECT_EQ(logged, std::vector<std::string>{"error: cannot reach the server; trying again"});
  EXPECT_EQ(loop.status.state, "error");
  EXPECT_EQ(loop.status.detail, "cannot reach the server");
  EXPECT_TRUE(loop.whole_tree_due);
  EXPECT_EQ(loop.schedule.earliest, times.now + 1s) << "twice the time taken, at least 1 s";

  EXPECT_EQ(take_outcome(loop, failed("another error"), times).size(), 1u);

  // Another process holds the root: again in 1 s, nothing said or changed.
  EXPECT_TRUE(take_outcome(loop, failed("another tovik is already working on r", ErrorKind::Busy), times).empty());
  EXPECT_EQ(*loop.schedule.retry_at, times.now + 1s);
  EXPECT_EQ(loop.status.state, "error");
  EXPECT_EQ(loop.schedule.backoff, 4s);

  EXPECT_TRUE(take_outcome(loop, ended(sync::Outcome::synced()), times).empty());
  EXPECT_EQ(loop.schedule.backoff, Clock::duration::zero());
  EXPECT_EQ(loop.schedule.retry_at, std::nullopt);
  EXPECT_EQ(loop.status.state, "synced");
  EXPECT_EQ(loop.status.detail, std::nullopt);
  EXPECT_EQ(loop.status.last_synced, 1000);
  EXPECT_EQ(loop.status.head, 12u);
  EXPECT_EQ(loop.status.syncs, 8u);
  EXPECT_FALSE(loop.whole_tree_due);

  // After a success the same error is told again.
  EXPECT_EQ(take_outcome(loop, failed("another error"), times).size(), 1u);
  EXPECT_EQ(*loop.schedule.retry_at, times.now + 1s) << "the back-off starts again";
}

TEST(DaemonOutcome, PartialAndPausedSyncsRetryByTheirKind) {
  const SyncTimes times{t0, t0 + 100ms, 1000, 60s};
  const Skip cannot_apply{"a", SkipKind::CannotApply, std::nullopt};
  const Skip fifo{"p", SkipKind::Fifo, std::nullopt};
  struct Case {
    const char* what;
    sync::SyncReport report;
    std::optional<Clock::duration> retry;
    bool holds;
    std::string state;
  } cases[] = {
      {"partial with a skip that must be tried again holds changes back",
       ended(sync::Outcome::not_fully(), {cannot_apply}), 1s, true, "partial"},
      {"partial on a folder this device writes to retries", ended(sync::Outcome::not_fully(), {fifo}), 1s, false,
       "partial"},
      {"partial on a read-only folder with nothing transient does not",
       ended(sync::Outcome::not_fully(), {fifo}, true), std::nullopt, false, "partial"},
      {"paused with a reason retries after --retry-secs", ended(sync::Outcome::paused("most of the tree vanished")),
       60s, false, "paused"},
  };
  for (const Case& c : cases) {
    Loop loop;
    loop.schedule = Schedule::starting(t0);
    EXPECT_TRUE(take_outcome(loop, c.report, times).empty()) << c.what;
    EXPECT_EQ(loop.schedule.retry_at ? std::optional(*loop.schedule.retry_at - times.now) : std::nullopt, c.retry)
        << c.what;
    EXPECT_EQ(loop.schedule.retry_holds, c.holds) << c.what;
    EXPECT_EQ(loop.status.state, c.state) << c.what;
  }
}

TEST(DaemonOptions, WholeSecondsOfZeroAreOneAndNoneOverflowsTheClock) {
  const Options zero = Options::of_seconds(0, 0, 0);
  EXPECT_EQ(zero.reconcile, 1s);
  EXPECT_EQ(zero.full_sync, 1s);
  EXPECT_EQ(zero.retry, 1s);
  const Options huge = Options::of_seconds(UINT64_MAX, UINT64_MAX, UINT64_MAX);
  EXPECT_GE(huge.reconcile, std::chrono::seconds(100LL * 365 * 24 * 3600)) << "longer than any daemon runs";
  EXPECT_GT(Clock::now() + Clock::duration(huge.reconcile), Clock::now()) << "an instant that far ahead exists";
  Loop loop;
  loop.schedule = Schedule::starting(Clock::now());
  take_outcome(loop, failed("no"), {Clock::now(), Clock::now(), 0, huge.retry});
  EXPECT_EQ(loop.schedule.backoff, 1s);
}

TEST(DaemonChannel, KeepsOrderWaitsAndClosesWhenEverySenderIsGone) {
  Fifo<int> channel;
  int got = 0;
  {
    Fifo<int>::Sender a = channel.sender();
    EXPECT_EQ(channel.receive(std::optional(Clock::now() + 20ms), got), Fifo<int>::Got::TimedOut);
    Fifo<int>::Sender b = a;
    std::thread sender([b = std::move(b)] {
      std::this_thread::sleep_for(20ms);
      for (int i = 1; i <= 1000; ++i) b.send(i);
    });
    for (int want = 1; want <= 1000; ++want) {
      ASSERT_EQ(channel.receive(std::optional<Instant>(), got), Fifo<int>::Got::Message);
      ASSERT_EQ(got, want);
    }
    sender.join();
    a.send(-1);
  }
  // What was sent before the last sender went is still read, then closed.
  EXPECT_EQ(channel.receive(std::optional<Instant>(), got), Fifo<int>::Got::Message);
  EXPECT_EQ(got, -1);
  EXPECT_EQ(channel.receive(std::optional<Instant>(), got), Fifo<int>::Got::Closed);
  EXPECT_EQ(channel.try_receive(), std::nullopt);
}

}  // namespace
}  // namespace tovik::daemon
