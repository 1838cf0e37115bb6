// The update worker's turns over an injected clock and a scripted run:
// when it checks, when it skips, what it logs once, and its thread's end.
#include "engine/update/worker.h"

#include <deque>
#include <thread>

#include <gtest/gtest.h>

namespace tovik::update {
namespace {

using namespace std::chrono_literals;
using Instant = WorkerWorld::Instant;

// A world the test moves by hand.
struct Fake {
  // Declared before now, whose initializer copies it; members are initialized in declaration
  // order.
  Instant start = Instant{} + 1000h;
  Instant now = start;
  // Wall time in seconds, kept apart from the instant clock: status.checked is set against this
  // one, while run times are measured on now.
  std::int64_t wall = 1800000000;
  std::deque<std::uint32_t> spreads;  // drawn in order; 0 once used up
  Status status;
  Policy policy = Policy::Auto;
  bool replaced = false;
  // The runs: when (seconds since start) and with which options.
  std::vector<std::pair<std::int64_t, Options>> runs;
  // The next runs' results, oldest first; UpToDate once used up.
  std::deque<std::function<Result<Outcome>(const Notes&)>> results;
  int status_reads = 0;

  // The callbacks hold this and read the fields at each call, so a test can change policy, status
  // or replaced between turns. The Fake must therefore stay in place and outlive whatever uses the
  // world.
  WorkerWorld world() {
    WorkerWorld w;
    w.now = [this] { return now; };
    w.wall = [this] { return wall; };
    w.spread = [this](std::uint32_t max) {
      std::uint32_t v = 0;
      if (!spreads.empty()) v = spreads.front(), spreads.pop_front();
      // Checks the script against the range the caller asked for: a scripted 24 or 720 fails the
      // test if the worker allows less.
      EXPECT_LE(v, max);
      return v;
    };
    w.run = [this](const Options& o, const Notes& notes) -> Result<Outcome> {
      // Recorded before a result is picked, so runs that end in an error count too.
      runs.emplace_back(std::chrono::duration_cast<std::chrono::seconds>(now - start).count(), o);
      if (results.empty()) return Outcome{};
      auto next = std::move(results.front());
      results.pop_front();
      return next(notes);
    };
    w.status = [this]() -> Result<Status> {
      ++status_reads;
      return status;
    };
    w.settings = [this]() -> Result<Settings> {
      Settings s;
      s.policy = policy;
      return s;
    };
    w.replaced = [this] { return replaced; };
    return w;
  }
};

std::vector<std::int64_t> run_times(const Fake& f) {
  std::vector<std::int64_t> out;
  for (const auto& [at, o] : f.runs) out.push_back(at);
  return out;
}

// Wakes every 10 s without a nudge until `until` seconds after the start.
void tick_until(Fake& f, Turns& turns, std::int64_t until) {
  // Both clocks move together, one second per turn, so a run is pinned to its exact second and
  // 8000 seconds make 8000 turns.
  while (f.now - f.start < std::chrono::seconds(until)) {
    f.now += 1s;
    f.wall += 1;
    turns.turn(false);
  }
}

// With zero spreads the first check falls at 108 s and the next ones 3240 s apart: 108, 3348,
// 6588. The first draw adds up to 24 s to the first wait and later draws up to 720 s to the
// interval, so the largest give 132 and 4092, and the next, at 8052, lies beyond the 8000 s
// watched. The fake's runs leave status.checked alone, so a recent check is whatever the setup
// wrote.
TEST(WorkerTurns, WhenItChecksAndWhenItSkips) {
  struct Case {
    const char* what;
    std::deque<std::uint32_t> spreads;
    std::function<void(Fake&)> setup;
    std::vector<std::int64_t> runs;  // seconds after the start, within the first 8000
  };
  const Case cases[] = {
      {"no spread", {0, 0, 0}, nullptr, {108, 3348, 6588}},
      {"the largest spreads", {24, 720, 720}, nullptr, {132, 132 + 3960}},
      {"a check by anyone ten minutes ago", {0, 0, 0},
       [](Fake& f) { f.status.checked = f.wall + 108 - 600; }, {3348, 6588}},
      {"a recent check that found a release", {0, 0, 0},
       [](Fake& f) {
         // Only 108 s old at the first due time, yet the run is not skipped, because a release is
         // waiting.
         f.status.checked = f.wall;
         f.status.available = "0.1.22";
       },
       {108, 3348, 6588}},
      {"a recent check that failed", {0, 0, 0},
       [](Fake& f) {
         // A stored error likewise keeps a recent check from counting.
         f.status.checked = f.wall;
         f.status.error = "down";
       },
       {108, 3348, 6588}},
      {"a check exactly 3240 s ago is not recent", {0, 0, 0},
       [](Fake& f) { f.status.checked = f.wall + 108 - 3240; }, {108, 3348, 6588}},
      {"a clock before the last check", {0, 0, 0}, [](Fake& f) { f.status.checked = f.wall + 100000; }, {}},
      {"policy off", {0, 0, 0}, [](Fake& f) { f.policy = Policy::Off; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fake f;
    f.spreads = c.spreads;
    if (c.setup) c.setup(f);
    auto shared = std::make_shared<Shared>();
    Turns turns(shared, f.world());
    tick_until(f, turns, 8000);
    EXPECT_EQ(run_times(f), c.runs);
    // Runs that come from the timer are unasked, may install, and carry no override of feed, keys
    // or protocol.
    for (const auto& [at, o] : f.runs) {
      EXPECT_FALSE(o.asked);
      EXPECT_TRUE(o.install);
      EXPECT_FALSE(o.any_protocol);
      EXPECT_FALSE(o.feed.has_value());
      EXPECT_TRUE(o.keys.empty());
    }
    // At least one read per turn, in the cases that never run as well.
    EXPECT_EQ(f.status_reads >= 8000, true) << "the status is read at every wake-up";
  }
}

TEST(WorkerTurns, ANudgeChecksAskedEvenWhenRecentOrOff) {
  for (const Policy policy : {Policy::Off, Policy::Auto}) {
    Fake f;
    f.policy = policy;
    // Ten seconds old, which would hold back a timed check. The clock does not move either, so the
    // nudge also skips the first wait of 108 s.
    f.status.checked = f.wall - 10;
    Turns turns(std::make_shared<Shared>(), f.world());
    EXPECT_TRUE(turns.turn(true)) << "a run always wakes the daemon";
    ASSERT_EQ(f.runs.size(), 1u);
    EXPECT_TRUE(f.runs[0].second.asked);
    EXPECT_TRUE(f.runs[0].second.install);
  }
}

// The clock stands still, so no check falls due and the return value depends on the status alone:
// true when it differs from what was last shared, false when it is the same.
TEST(WorkerTurns, TheStatusIsSharedWhenItChangesAndThePolicyOffStillRefreshesIt) {
  Fake f;
  f.policy = Policy::Off;
  auto shared = std::make_shared<Shared>();
  Turns turns(shared, f.world());
  EXPECT_TRUE(turns.turn(false)) << "the first status read is news";
  EXPECT_FALSE(turns.turn(false));
  f.status.latest = "0.1.22";
  EXPECT_TRUE(turns.turn(false));
  std::lock_guard<std::mutex> lock(shared->status_mu);
  EXPECT_EQ(shared->status->latest, "0.1.22");
}

Result<Outcome> outcome(Outcome::Kind kind, std::string version, std::optional<std::string> unanswered = {},
                        std::optional<std::string> answered = "https://a/u.json",
                        std::optional<std::string> waits = {}) {
  Outcome o;
  o.kind = kind;
  o.version = std::move(version);
  o.status.unanswered = std::move(unanswered);
  o.status.answered = std::move(answered);
  o.status.waits = std::move(waits);
  return o;
}

TEST(WorkerTurns, WhatItLogsAndHowOften) {
  using K = Outcome::Kind;
  const std::string b = "https://b/u.json";
  struct Step {
    std::function<Result<Outcome>(const Notes&)> result;
    std::vector<std::string> notes;
  };
  auto fails = [](std::string text) {
    // Captures the text by value, since the callable runs long after fails has returned.
    return [text](const Notes&) -> Result<Outcome> { return Error::other(text); };
  };
  auto gives = [](Result<Outcome> o) { return [o](const Notes&) { return o; }; };
  // The steps share one Turns, so their order matters: each expectation depends on what was logged
  // before. A repeated message is silent and a changed one is logged. The 404 is told a second
  // time because a good answer came in between. A held-back version is told once, until the
  // version changes.
  const Step steps[] = {
      {fails("a: cannot be reached"), {"update: a: cannot be reached"}},
      {fails("a: cannot be reached"), {}},
      {fails("a: answered 404"), {"update: a: answered 404"}},
      {gives(outcome(K::UpToDate, "0.1.21", "a: down", b)), {"update: a: down; " + b + " answered instead"}},
      {gives(outcome(K::UpToDate, "0.1.21", "a: down", b)), {}},
      {gives(outcome(K::UpToDate, "0.1.21", "a: gone", std::nullopt)), {"update: a: gone; another answered instead"}},
      {gives(outcome(K::UpToDate, "0.1.21", std::nullopt, "a")), {"update: a answers again"}},
      {gives(outcome(K::UpToDate, "0.1.21", std::nullopt, "a")), {}},
      {fails("a: answered 404"), {"update: a: answered 404"}},
      {gives(outcome(K::HeldBack, "0.1.22", {}, "a", "updates here are set to notify")),
       {"update: 0.1.22 is out; updates here are set to notify"}},
      {gives(outcome(K::HeldBack, "0.1.22", {}, "a", "updates here are set to notify")), {}},
      {gives(outcome(K::HeldBack, "0.1.23", {}, "a")), {"update: 0.1.23 is out; not installed"}},
      {gives(outcome(K::LockedOut, "")), {}},
      {[](const Notes& notes) -> Result<Outcome> {
         // What a run notes along the way gets the same prefix and comes before the closing line.
         notes("tovik 0.1.21 -> 0.1.23: /usr/local/bin/tovik");
         return outcome(K::InstalledNow, "0.1.23", {}, "a");
       },
       {"update: tovik 0.1.21 -> 0.1.23: /usr/local/bin/tovik",
        "update: installed 0.1.23; restarting into it between syncs"}},
  };
  Fake f;
  auto shared = std::make_shared<Shared>();
  Turns turns(shared, f.world());
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    f.results.push_back(s.result);
    // True even for failures and for steps that log nothing.
    EXPECT_TRUE(turns.turn(true));
    // Released at the end of each pass, before the next turn adds its notes.
    std::lock_guard<std::mutex> lock(shared->notes_mu);
    EXPECT_EQ(shared->notes, s.notes);
    // Leaves the next step with its own notes only.
    shared->notes.clear();
  }
}

TEST(WorkerTurns, AReplacedExecutableIsToldOnceAndEndsTheChecks) {
  Fake f;
  auto shared = std::make_shared<Shared>();
  Turns turns(shared, f.world());
  f.replaced = true;
  EXPECT_TRUE(turns.turn(false));
  EXPECT_TRUE(shared->replaced.load());
  // Taken after the first turn, so the test asks only that later turns read nothing, even when
  // nudged.
  const int reads = f.status_reads;
  EXPECT_FALSE(turns.turn(true));
  EXPECT_TRUE(f.runs.empty());
  EXPECT_EQ(f.status_reads, reads);
}

TEST(Worker, ADroppedWorkerEndsItsThreadWithinATick) {
  Fake f;
  auto shared = std::make_shared<Shared>();
  std::unique_ptr<Worker> worker = Worker::start(shared, [] {}, f.world());
  worker->nudge();
  // Dropped straight after the nudge, so the thread has to end even with a wake-up just requested.
  worker.reset();
  // Real time here, unlike the other tests: the count falls to 1 once only the test's own pointer
  // is left.
  const auto until = std::chrono::steady_clock::now() + kWorkerTick;
  while (shared.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(shared.use_count(), 1) << "the thread let go of what it shared";
}

}  // namespace
}  // namespace tovik::update
