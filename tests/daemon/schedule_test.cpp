// When the daemon starts a sync: the schedule driven over made-up timelines,
// what it says it waits for, the back-off after failures, and the channel
// that carries its events.
#include "engine/daemon/schedule.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "engine/daemon/channel.h"
#include "engine/daemon/daemon.h"
#include "engine/daemon/outcome.h"
#include "engine/daemon/feed.h"
#include "engine/daemon/watchdog.h"
#include "engine/fs/progress.h"
#include "engine/state/state.h"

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
    // A wake at the very moment of an event comes first, so that event is not taken. The schedule
    // is a copy, and the caller's stays as it was.
    if (next_wake(s) <= at) return next_wake(s);
    take_event(s, e.event, at, synced_head);
  }
  return next_wake(s);
}

// A schedule after an earlier sync: nothing due for an hour, the earliest
// next start long past.
Schedule quiet() {
  // The earliest start lies 10 minutes before t0; the expected starts of -10min in the table come
  // from here and mean at once.
  Schedule s = Schedule::starting(t0 - 10min);
  s.periodic = t0 + 1h;
  return s;
}

// The moment of the change is separate from the moment its event arrives, which At holds: a change
// of -1 s can be delivered at 0 s.
Event change(Clock::duration when) { return Event::change_at(t0 + when); }

TEST(DaemonSchedule, StartsWhereTheRulesSay) {
  std::vector<At> burst;
  // 101 changes from 0 s to 10 s, so the files are not quiet for 0.3 s before the burst ends. When
  // the event of 3.0 s comes up, quiet would be reached at 3.2 s (the last change at 2.9 s plus
  // 0.3 s), but the limit of 3 s from the first change is due now and ends the run.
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
  // The retry at 30 s lies well after the earliest start at 2 s, so a start at 2 s can come only
  // from the retry being cancelled.
  retrying.retry_at = t0 + 30s;
  retrying.earliest = t0 + 2s;

  // The events run with a synced head of 7. In Event::head the first number is the cursor waited
  // from and the second the head: (5, 7) brings nothing new, (7, 8) is news, and (9, 3) starts a
  // sync although 3 is below 7, because the head fell behind its own cursor. A start of 1h is the
  // periodic sync, which means that the events started nothing.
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
  // 100 is the wall clock's second that belongs to t0; 2.5 s ahead rounds up to 3, hence 103.
  EXPECT_EQ(w->until, 103) << "the seconds ahead rounded up";
  EXPECT_EQ(w->why, "the pause after the last sync, twice the part of it every sync repeats, at most 30 s");

  // The held retry at 9 s is later than the earliest start at 2.5 s, so it decides both the time,
  // 100 + 9, and the reason.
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

// The sequence is fixed at 12, the number the tests look for again as the head in the status and
// in the summary line. A report built here leaves listed unset, which counts as a round that
// listed everything.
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
  // A sync that started at t0 and ended 0.1 s later, at wall clock second 1000, with a retry time
  // of 4 s that also caps the back-off.
  const SyncTimes times{t0, t0 + 100ms, 1000, 4s};
  std::vector<std::string> logged;
  std::vector<Clock::duration> waits;
  for (int i = 0; i < 5; ++i) {
    for (std::string& line : take_outcome(loop, failed("cannot reach the server"), times)) logged.push_back(line);
    waits.push_back(*loop.schedule.retry_at - times.now);
    EXPECT_TRUE(loop.schedule.retry_holds);
  }
  // The wait doubles from 1 s and stops at the retry time: 1, 2, 4, then 4 instead of 8.
  EXPECT_EQ(waits, (std::vector<Clock::duration>{1s, 2s, 4s, 4s, 4s}));
  EXPECT_EQ(logged, std::vector<std::string>{"error: cannot reach the server; trying again"});
  EXPECT_EQ(loop.status.state, "error");
  EXPECT_EQ(loop.status.detail, "cannot reach the server");
  EXPECT_TRUE(loop.whole_tree_due);
  EXPECT_EQ(loop.schedule.earliest, times.now + 1s) << "twice the time taken, at least 1 s";

  EXPECT_EQ(take_outcome(loop, failed("another error"), times).size(), 1u);

  // Another process holds the root: again in 1 s, nothing said or changed.
  EXPECT_TRUE(take_outcome(loop, failed("another tovik is already working on r", ErrorKind::Busy), times).empty());
  // A busy root is not a failure of the sync: the back-off stays at 4 s and the earlier error
  // stays in the status.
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
  // Five equal failures, the other error, the busy attempt and this success: the busy one counts
  // too.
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
  // holds is what keeps a new change from starting a sync before the retry. A fifo skip alone does
  // not set it: on a folder this device writes to there is a retry that lets changes through, on a
  // read-only one there is none.
  struct Case {
    const char* what;
    sync::SyncReport report;
    std::optional<Clock::duration> retry;
    bool holds;
    std::string state;
  } cases[] = {
      {"partial with a skip that must be tried again holds changes back",
       ended(sync::Outcome::partial(), {cannot_apply}), 1s, true, "partial"},
      {"partial on a folder this device writes to retries", ended(sync::Outcome::partial(), {fifo}), 1s, false,
       "partial"},
      {"partial on a read-only folder with nothing transient does not",
       ended(sync::Outcome::partial(), {fifo}, true), std::nullopt, false, "partial"},
      {"paused with a reason retries after --retry-secs", ended(sync::Outcome::paused("most of the tree vanished")),
       60s, false, "paused"},
  };
  for (const Case& c : cases) {
    Loop loop;
    loop.schedule = Schedule::starting(t0);
    take_outcome(loop, c.report, times);
    EXPECT_EQ(loop.schedule.retry_at ? std::optional(*loop.schedule.retry_at - times.now) : std::nullopt, c.retry)
        << c.what;
    EXPECT_EQ(loop.schedule.retry_holds, c.holds) << c.what;
    EXPECT_EQ(loop.status.state, c.state) << c.what;
  }
}

// The lines a run of syncs logs, each sync's lines in turn.
std::vector<std::vector<std::string>> run(Loop& loop, const std::vector<sync::SyncReport>& reports,
                                          const SyncTimes& times, const OutcomeWorld& world = {}) {
  std::vector<std::vector<std::string>> logged;
  // All reports go through one loop, so what an earlier one logged decides what a later one still
  // has to say.
  for (const sync::SyncReport& r : reports) logged.push_back(take_outcome(loop, r, times, world));
  return logged;
}

std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}

TEST(DaemonOutcome, LogsEachOutcomeLineOnceWhileItStaysTrue) {
  const SyncTimes times{t0, t0 + 100ms, 1000, 60s, 86400s};
  const Skip fifo{"a/p", SkipKind::Fifo, std::nullopt};
  const Skip sock{"b/s", SkipKind::Socket, std::nullopt};
  const sync::SyncReport both = ended(sync::Outcome::partial(), {fifo, sock});
  const sync::SyncReport one = ended(sync::Outcome::partial(), {fifo});
  Loop loop;
  // Four syncs in a row: the third report lacks sock, which drops it from what was told, so the
  // fourth logs sock again but not fifo, which was there throughout.
  const auto logged = run(loop, {both, both, one, both}, times);
  EXPECT_EQ(logged[0], (std::vector<std::string>{"skipped: " + fifo.display(), "skipped: " + sock.display()}))
      << "in byte order";
  EXPECT_TRUE(logged[1].empty()) << "the same skips again";
  EXPECT_TRUE(logged[2].empty()) << "one gone";
  EXPECT_EQ(logged[3], std::vector<std::string>{"skipped: " + sock.display()}) << "gone and back";
  EXPECT_EQ(loop.status.skips, (std::vector<std::string>{fifo.display(), sock.display()}));

  // A sync paused by the guard against a mass deletion: said once, retried
  // after --retry-secs, and the next sync looks at the whole tree.
  const sync::SyncReport paused = ended(sync::Outcome::paused("most of the tree vanished"));
  Loop p;
  const auto said = run(p, {paused, paused}, times);
  EXPECT_EQ(said[0], std::vector<std::string>{"paused: most of the tree vanished"});
  EXPECT_TRUE(said[1].empty());
  EXPECT_EQ(*p.schedule.retry_at, times.now + 60s);
  EXPECT_TRUE(p.whole_tree_due);
  EXPECT_EQ(p.status.detail, "most of the tree vanished");

  // After a failure the outcome lines start over; a busy root keeps them.
  Loop f;
  run(f, {one}, times);
  // A busy attempt leaves the memory of logged lines alone, so the next sync has nothing new to
  // say; the real failure after it clears that memory and the same skip is logged again.
  EXPECT_TRUE(take_outcome(f, failed("busy", ErrorKind::Busy), times).empty());
  EXPECT_TRUE(run(f, {one}, times)[0].empty());
  take_outcome(f, failed("no server"), times);
  EXPECT_EQ(run(f, {one}, times)[0], std::vector<std::string>{"skipped: " + fifo.display()});
}

TEST(DaemonOutcome, AnIncrementalRoundKeepsTheSkipsOfFoldersItDidNotList) {
  const SyncTimes times{t0, t0 + 100ms, 1000, 60s, 86400s};
  const Skip in_a{"A/p", SkipKind::Fifo, std::nullopt};
  const Skip in_c{"C/p", SkipKind::Fifo, std::nullopt};
  const Skip in_c_transient{"C/q", SkipKind::PermissionDenied, std::nullopt};
  const Skip at_top{"t", SkipKind::Socket, std::nullopt};
  Loop loop;
  run(loop, {ended(sync::Outcome::partial(), {in_a, in_c, in_c_transient, at_top})}, times);
  sync::SyncReport incremental = ended(sync::Outcome::partial());
  // The round listed A and B and reported no skips, so in_a is gone, because its folder was looked
  // at. in_c and at_top lie in folders that were not listed and stay.
  incremental.listed = std::vector<std::string>{"A", "B"};
  const auto logged = run(loop, {incremental}, times);
  EXPECT_EQ(loop.kept_skips, (std::vector<Skip>{in_c, at_top}))
      << "A was listed again; C's transient skip needs a new look";
  EXPECT_TRUE(logged[0].empty());
  EXPECT_EQ(loop.status.skips, (std::vector<std::string>{in_c.display(), at_top.display()}));
  // The empty string names the top folder itself and not all below it: at_top goes, C/p stays.
  incremental.listed = std::vector<std::string>{""};
  run(loop, {incremental}, times);
  EXPECT_EQ(loop.kept_skips, std::vector<Skip>{in_c}) << "the top folder listed";
  run(loop, {ended(sync::Outcome::synced())}, times);
  EXPECT_TRUE(loop.kept_skips.empty()) << "a round that lists everything keeps nothing";
}

TEST(DaemonOutcome, KeepsRecentAndNotAppliedWithinTheirBounds) {
  const SyncTimes times{t0, t0 + 100ms, 1000, 60s, 86400s};
  Loop loop;
  sync::SyncReport r = ended(sync::Outcome::synced());
  // 70 entries from each of two syncs make 140, which is over the bound of 100: the later sync
  // fills places 0 to 69 and 30 of the earlier one's follow from place 70, each block starting
  // with its f69.
  for (int i = 0; i < 70; ++i) r.activity.push_back({i, local::Direction::Down, local::ActivityChange::Added, "f" + std::to_string(i), std::nullopt});
  for (int i = 0; i < 150; ++i) r.warnings.push_back({"w" + std::to_string(i), SkipKind::CannotApply, std::nullopt});
  std::set<std::string> gone;
  OutcomeWorld world;
  world.exists = [&](const std::string& path) { return !gone.contains(path); };
  const auto first = run(loop, {r}, times, world);
  EXPECT_EQ(with_prefix(first[0], "not applied here: ").size(), 150u);
  run(loop, {r}, SyncTimes{t0, t0 + 100ms, 2000, 60s, 86400s}, world);
  ASSERT_EQ(loop.status.recent.size(), 100u);
  EXPECT_EQ(loop.status.recent.front().path, "f69") << "newest first";
  EXPECT_EQ(loop.status.recent[70].path, "f69") << "the older sync's follow";
  EXPECT_EQ(loop.status.not_applied_count, 150u) << "the same texts again are the same entries";
  EXPECT_EQ(loop.status.not_applied.front().since, 1000) << "first seen";

  sync::SyncReport more = ended(sync::Outcome::synced());
  for (int i = 150; i < 300; ++i) more.warnings.push_back({"w" + std::to_string(i), SkipKind::CannotApply, std::nullopt});
  more.meta_applied = {"w0"};
  gone = {"w1"};
  // The backslash is a real character here: the string is the escaped form of a path, not its
  // bytes, so looking it up tells nothing even with the name in gone.
  more.warnings.push_back({"odd\\xff", SkipKind::CannotApply, std::nullopt});
  gone.insert("odd\\xff");
  run(loop, {more, more}, times, world);
  // Of w0 to w149, w0 was applied and w1 vanished, which leaves 148; w150 to w299 and the odd path
  // add 151. Taking the report twice adds nothing. The count is 299, while the list itself stops
  // at 200.
  EXPECT_EQ(loop.status.not_applied_count, 148u + 151u) << "applied and vanished ones leave; a path with a byte "
                                                           "that is not UTF-8 cannot be looked up and stays";
  ASSERT_EQ(loop.status.not_applied.size(), 200u);
  EXPECT_EQ(loop.status.not_applied.front().path, "w2") << "oldest first";
}

TEST(DaemonOutcome, OffersTheNameOnceAndSumsUpOnlyASyncThatDidSomethingOrTookLong) {
  Loop loop;
  int offers = 0;
  OutcomeWorld world;
  world.offer_name = [&] {
    ++offers;
    return std::optional<std::string>("the server keeps its own name for this folder");
  };
  const SyncTimes quick{t0, t0 + 100ms, 1000, 60s, 86400s};
  sync::SyncReport quiet = ended(sync::Outcome::synced());
  EXPECT_EQ(run(loop, {quiet, quiet}, quick, world),
            (std::vector<std::vector<std::string>>{{"the server keeps its own name for this folder"}, {}}));
  EXPECT_EQ(offers, 1);

  sync::SyncReport busy = quiet;
  // The fields set here turn up in the log lines below, rounded for reading: 1250 ms is printed as
  // 1.2 s, 1536 bytes as 1.5 KiB, and the 0.1 s the sync took as 0 s.
  busy.steps_applied = 3;
  busy.bytes_uploaded = 10;
  busy.passes = 1;
  busy.scan_time = 1250ms;
  busy.looked = std::pair<std::uint64_t, std::uint64_t>{5, 50};
  busy.listed = std::vector<std::string>{"a"};
  busy.files_read = 2;
  busy.bytes_read = 1536;
  busy.retries = 2;
  busy.ledger_check = sync::LedgerCheck::Passed;
  EXPECT_EQ(take_outcome(loop, busy, quick, world),
            (std::vector<std::string>{
                "tried requests again after the network failed them: 2 time(s)",
                "checked the ledger against the state, as every 86400 seconds: it agrees",
                "synced to sequence 12: 3 steps applied here, 0 commits pushed, 10 bytes uploaded, 0 conflict(s), "
                "looked at 5 of 50 entries, listed 1 folder(s), in 1 round(s), scans 1.2 s, read 2 file(s), 1.5 KiB, "
                "to hash them, took 0 s"}));
  // The quiet report did nothing worth a line, and at 0.1 s it got none; 61 s alone is enough for
  // the summary.
  const SyncTimes slow{t0, t0 + 61s, 1000, 60s, 86400s};
  EXPECT_EQ(with_prefix(take_outcome(loop, quiet, slow, world), "synced to sequence").size(), 1u)
      << "a minute or more";
}

TEST(DaemonOutcome, TellsACompactionTroubleOncePerKey) {
  Loop loop;
  // What was told last is remembered by a key, and the folder is part of it: no room in /r/.tovik
  // and no room in /tmp are two troubles.
  state::Compaction no_room;
  no_room.kind = state::Compaction::Kind::NoRoom;
  no_room.folder = "/r/.tovik";
  state::Compaction other = no_room;
  other.folder = "/tmp";
  state::Compaction not_due;
  const Result<state::Compaction> failed_once = Error::other("disk I/O error");
  const Result<state::Compaction> busy = Error(ErrorKind::Busy, "held");
  EXPECT_TRUE(take_compaction(loop, no_room));
  EXPECT_FALSE(take_compaction(loop, no_room));
  EXPECT_FALSE(take_compaction(loop, busy)) << "nothing said and the key stays";
  EXPECT_FALSE(take_compaction(loop, no_room));
  EXPECT_TRUE(take_compaction(loop, other));
  EXPECT_EQ(take_compaction(loop, failed_once), "the state was not compacted, and stays as it was: disk I/O error");
  EXPECT_FALSE(take_compaction(loop, failed_once));
  // A compaction that was not due says nothing but clears the key, which is why the same failure
  // is told again next.
  EXPECT_FALSE(take_compaction(loop, not_due));
  EXPECT_TRUE(take_compaction(loop, failed_once)) << "told again after a compaction went well";
}

TEST(DaemonWatchdog, SaysASyncStillRunsAndReportsEachStallOnce) {
  auto progress = progress::Progress::create();
  DaemonStatus st;
  st.state = "synced";
  Current c = Current::starting(st, progress, t0, 5000);
  std::vector<std::pair<int, std::string>> logged;  // (second, line)
  auto run_for = [&](int from, int to, bool moving) {
    for (int sec = from; sec <= to; sec += 2) {
      if (moving) progress->add(progress->entries, 1);
      std::vector<std::string> lines;
      const DaemonStatus copy = watch_step(c, t0 + std::chrono::seconds(sec), 5000 + sec, true, lines);
      ASSERT_TRUE(copy.syncing);
      ASSERT_TRUE(copy.progress);
      for (std::string& l : lines) logged.push_back({sec, std::move(l)});
    }
  };
  // From 2 s to 420 s: the first line comes after 60 s and the next 300 s later, at 360 s; a third
  // would be due at 660 s.
  run_for(2, 7 * 60, true);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].first, 60);
  EXPECT_EQ(logged[1].first, 360);
  EXPECT_TRUE(logged[0].second.starts_with("still syncing, ")) << logged[0].second;
  logged.clear();

  // Ten minutes without a move: reported once; its end says how long.
  run_for(7 * 60 + 2, 7 * 60 + 700, false);
  // A single step at 1122 s: 1122 - 420 = 702 s, the 11 min 42 s in the message. It also resets
  // the watch, so the run after it stalls a second time, at 1722 s.
  run_for(7 * 60 + 702, 7 * 60 + 702, true);
  run_for(7 * 60 + 704, 7 * 60 + 1400, false);
  std::vector<std::string> stalls;
  for (auto& [sec, line] : logged)
    if (!line.starts_with("still syncing")) stalls.push_back(line);
  ASSERT_EQ(stalls.size(), 3u);
  EXPECT_TRUE(stalls[0].starts_with("nothing in this sync has moved for 10 min 0 s, so it may be stuck; it has run "))
      << stalls[0];
  EXPECT_EQ(stalls[1], "the sync moves again, after 11 min 42 s in which nothing did");
  EXPECT_TRUE(stalls[2].starts_with("nothing in this sync has moved for 10 min 0 s")) << "a second stall";

  std::vector<std::string> quiet;
  watch_step(c, t0 + 3000s, 8000, false, quiet);
  EXPECT_TRUE(quiet.empty()) << "no log function, no lines";
}

// A feed driven over a made-up clock, against a scripted server.
struct FeedRig {
  // Moves only when the feed sleeps or a test adds to it, so the long waits take no real time.
  Instant now = t0;
  std::vector<std::string> said;  // "sleep N", "poll after/wait", events
  std::function<Result<std::uint64_t>(std::uint64_t, std::chrono::seconds)> server;
  bool connects = true;
  Fifo<Event> channel;
  std::shared_ptr<std::atomic<std::uint64_t>> synced = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<FeedSlot> slot = std::make_shared<FeedSlot>();

  // The functions hold a pointer to this rig, so it must stay in place and outlive the feed made
  // here.
  Feed make() {
    FeedWorld w;
    w.connect = [this]() -> Result<void> {
      if (connects) return Result<void>();
      return Error::other("cannot reach the server");
    };
    w.disconnect = [] {};
    w.poll = [this](std::uint64_t after, std::chrono::seconds wait) {
      said.push_back("poll " + std::to_string(after) + "/" + std::to_string(wait.count()));
      return server(after, wait);
    };
    w.now = [this] { return now; };
    w.sleep = [this](Clock::duration d) {
      said.push_back("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
      now += d;
      return true;
    };
    return Feed(std::move(w), channel.sender(), synced, slot);
  }
  std::vector<Event::Kind> events() {
    std::vector<Event::Kind> out;
    while (std::optional<Event> e = channel.try_receive()) out.push_back(e->kind);
    return out;
  }
};

TEST(DaemonFeed, BacksOffWhileDownAndTellsTheLoopWhenItIsBack) {
  FeedRig rig;
  rig.connects = false;
  Feed feed = rig.make();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(feed.pass());
  // Doubles from 1 s; after 32 s the next step would be 64 s and is cut to 60 s.
  EXPECT_EQ(rig.said, (std::vector<std::string>{"sleep 1000", "sleep 2000", "sleep 4000", "sleep 8000", "sleep 16000",
                                                "sleep 32000", "sleep 60000", "sleep 60000"}));
  EXPECT_EQ(rig.events(), std::vector<Event::Kind>{Event::Kind::FeedDown}) << "once per run of failures";
  std::optional<std::string> noted;
  std::vector<std::string> log;
  const LogSink sink = [&](const std::string& l) { log.push_back(l); };
  // noted carries what was last told from call to call: the first call logs that the feed is down
  // and the second finds nothing new.
  EXPECT_TRUE(feed_notice(*rig.slot, noted, sink));
  EXPECT_FALSE(feed_notice(*rig.slot, noted, sink));

  rig.connects = true;
  rig.said.clear();
  rig.server = [&](std::uint64_t, std::chrono::seconds) -> Result<std::uint64_t> { return 7; };
  ASSERT_TRUE(feed.pass());
  EXPECT_EQ(rig.events(), (std::vector<Event::Kind>{Event::Kind::FeedBack, Event::Kind::Head}));
  EXPECT_TRUE(feed_notice(*rig.slot, noted, sink));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "the change feed is down: cannot reach the server; changes on the server wait for it or for a "
                     "full sync",
                     "the change feed is back"}));
  ASSERT_TRUE(feed.pass());
  // The first answer, 7, was news and led straight to the next poll. The second answer is 7 again,
  // at once, so the feed sleeps 25 s / 4 = 6.25 s instead of asking in a tight loop.
  EXPECT_EQ(rig.said.back(), "sleep 6250") << "an answer at once without news waits a quarter of the wait";
  EXPECT_EQ(rig.said[1], "poll 7/25") << "asks from the head it saw";
}

TEST(DaemonFeed, WaitsLessAfterSomethingCutsItsPolls) {
  FeedRig rig;
  // Acts like a network that cuts connections after 20 s: a longer poll fails at that point, a
  // shorter one runs its full wait and returns the head it was asked from.
  rig.server = [&](std::uint64_t after, std::chrono::seconds wait) -> Result<std::uint64_t> {
    if (wait > 20s) {
      rig.now += 20s;
      return Error::other("the connection was reset");
    }
    rig.now += wait;
    return after;
  };
  Feed feed = rig.make();
  ASSERT_TRUE(feed.pass());
  // The poll of 25 s was cut at 20 s, and 15 s fits below that; the next three polls at 15 s go
  // through, so the wait stays.
  EXPECT_EQ(feed.wait(), 15s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(feed.pass());
  EXPECT_EQ(rig.said.back(), "poll 0/15");
  rig.now += 3600s;
  ASSERT_TRUE(feed.pass());
  EXPECT_EQ(feed.wait(), 15s) << "the cut again lowers it again";
  EXPECT_EQ(rig.said[rig.said.size() - 2], "poll 0/25") << "an hour later the full wait is tried again";
}

TEST(DaemonOptions, WholeSecondsOfZeroAreOneAndNoneOverflowsTheClock) {
  // An interval of zero would be due again at once, without end.
  const Options zero = Options::of_seconds(0, 0, 0);
  EXPECT_EQ(zero.reconcile, 1s);
  EXPECT_EQ(zero.full_sync, 1s);
  EXPECT_EQ(zero.retry, 1s);
  const Options huge = Options::of_seconds(UINT64_MAX, UINT64_MAX, UINT64_MAX);
  EXPECT_GE(huge.reconcile, std::chrono::seconds(100LL * 365 * 24 * 3600)) << "longer than any daemon runs";
  // The count has to be cut down before it becomes a signed duration: with a clock in nanoseconds
  // 64 bits hold about 292 years, so the bound lies above 100 years yet leaves room for now().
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
    // a is alive and nothing was sent, so the deadline runs out; without a sender the answer would
    // be Closed.
    EXPECT_EQ(channel.receive(std::optional(Clock::now() + 20ms), got), Fifo<int>::Got::TimedOut);
    Fifo<int>::Sender b = a;
    // The copy moves into the thread's function, so it goes away with the thread and leaves a as
    // the last sender.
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
