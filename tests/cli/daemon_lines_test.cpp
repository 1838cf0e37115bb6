// The "daemon: " lines of a daemon's status: each line under its
// condition, in its order.
#include "cli/daemon_lines.h"

#include <gtest/gtest.h>

namespace tovik::cli {
namespace {

// Passed in as the present time, so the expected lines can hold literal times and never depend on
// the clock.
constexpr std::int64_t kNow = 1700000000;  // 2023-11-14 22:13:20Z

// The base that most cases change by a field or two. Both sync times are a minute before kNow,
// which gives the 22:12:20 in the expected lines.
DaemonStatus synced() {
  DaemonStatus s;
  s.pid = 31;
  s.state = "synced";
  s.last_sync = kNow - 60;
  s.last_synced = kNow - 60;
  s.watched = 1;
  return s;
}

// What synced() yields unchanged. Cases that leave its fields alone expect this line first, with
// the lines for their own conditions after it.
const std::string kSyncedLine =
    "daemon: running as process 31, synced; last sync 2023-11-14 22:12:20Z, last fully synced "
    "2023-11-14 22:12:20Z; 1 folders watched";

std::vector<std::string> skips(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("s" + std::to_string(i));
  return out;
}

TEST(DaemonLines, EachLineUnderItsCondition) {
  struct Case {
    const char* what;
    DaemonStatus status;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases;

  {
    // With no state and no last sync, a running sync is called the first one. The detail is set to
    // show that it stays out of the line, and the missing progress gives the plain "a sync is
    // running now".
    DaemonStatus s;
    s.pid = 9;
    s.syncing = true;
    s.detail = "not shown while the first sync runs";
    cases.push_back({"its first sync, no progress yet", s,
                     {"daemon: running as process 9, syncing now, its first sync; last sync none yet, last fully "
                      "synced never; 0 folders watched",
                      "daemon: a sync is running now"}});
  }
  {
    // While syncing, the earlier state is not lost: it moves into "after a sync that ended error",
    // with the detail in parentheses.
    DaemonStatus s = synced();
    s.state = "error";
    s.detail = "the server is down";
    s.syncing = true;
    local::Progress p;
    p.started = kNow - 5;
    p.phase_since = kNow - 5;
    p.moved = kNow;
    s.progress = p;
    // The progress text comes from describe() itself, so this case fixes the prefix and the place
    // of the line, not the wording of the progress.
    cases.push_back({"syncing after a failed sync, with progress", s,
                     {"daemon: running as process 31, syncing now, after a sync that ended error (the server is "
                      "down); last sync 2023-11-14 22:12:20Z, last fully synced 2023-11-14 22:12:20Z; 1 folders "
                      "watched",
                      "daemon: syncing " + p.describe(kNow)}});
  }
  {
    // Progress alone adds no line: it shows only while `syncing` is set.
    DaemonStatus s = synced();
    s.progress = local::Progress{};
    cases.push_back({"progress while not syncing", s, {kSyncedLine}});
  }
  {
    // An empty state without a running sync reads as "starting", and a time of 0 reads as "none
    // yet" or "never", not as a date in 1970.
    DaemonStatus s = synced();
    s.state.clear();
    s.last_sync = 0;
    s.last_synced = 0;
    cases.push_back({"starting", s,
                     {"daemon: running as process 31, starting; last sync none yet, last fully synced never; 1 "
                      "folders watched"}});
  }
  {
    DaemonStatus s = synced();
    s.unwatched = 3;
    s.feed_down = "connection refused";
    cases.push_back({"unwatched folders and the feed down", s,
                     {kSyncedLine, "daemon: 3 folders are not watched, so changes in them wait for a full sync",
                      "daemon: the change feed is down: connection refused"}});
    // The same status goes on with its 3 unwatched folders, so the limit only lengthens that line
    // with the advice, and the feed's line goes away with its reason.
    s.feed_down.reset();
    s.watch_limit_reached = true;
    cases.push_back({"the watch limit", s,
                     {kSyncedLine,
                      "daemon: 3 folders are not watched, so changes in them wait for a full sync: raise "
                      "fs.inotify.max_user_watches"}});
  }
  {
    // Each entry carries the time since when it has failed: kNow - 3600 gives 21:13:20. The lines
    // keep the order of the list.
    DaemonStatus s = synced();
    s.not_applied = {{"a", "a: in the way", kNow - 3600}, {"b", "b: read-only", kNow}};
    s.not_applied_count = 2;
    const std::vector<std::string> listed = {kSyncedLine,
                                             "daemon: not applied here since 2023-11-14 21:13:20Z: a: in the way",
                                             "daemon: not applied here since 2023-11-14 22:13:20Z: b: read-only"};
    cases.push_back({"not applied, all listed", s, listed});
    // The count is kept apart from the list, which may hold fewer entries: 7 counted less 2 listed
    // leaves "5 more". When they are equal, as above, no such line appears.
    s.not_applied_count = 7;
    std::vector<std::string> more = listed;
    more.push_back("daemon: and 5 more not applied here");
    cases.push_back({"not applied, more than listed", s, more});
  }
  {
    // Twenty is the most that are listed one by one. At exactly 20 there is no closing line; at 25
    // the first 20 stay and the last line counts the other 5.
    DaemonStatus s = synced();
    s.skips = skips(20);
    std::vector<std::string> twenty = {kSyncedLine};
    for (int i = 0; i < 20; ++i) twenty.push_back("daemon: skipped: s" + std::to_string(i));
    cases.push_back({"20 skips", s, twenty});
    s.skips = skips(25);
    std::vector<std::string> more = twenty;
    more.push_back("daemon: and 5 more skipped: the daemon's log has them all");
    cases.push_back({"25 skips", s, more});
  }
  {
    DaemonStatus s = synced();
    // A wait that ends exactly now is over and gives no line; the end has to be later than the
    // time passed in.
    s.waiting = local::Waiting{kNow, "the files keep changing"};
    cases.push_back({"waiting until now", s, {kSyncedLine}});
    // 90 seconds past kNow is 22:14:50, and 7200 before it is 20:13:20. With both set, the wait
    // comes before the pause.
    s.waiting->until = kNow + 90;
    s.paused_since = kNow - 7200;
    cases.push_back({"waiting until later, and paused", s,
                     {kSyncedLine,
                      "daemon: changes wait until 2023-11-14 22:14:50Z, 90 s from now: the files keep changing",
                      "daemon: paused by request since 2023-11-14 20:13:20Z: `tovik resume` resumes it"}});
  }

  // Whole lists are compared, so a line too many, missing or out of order fails the case named by
  // `what`.
  for (const Case& c : cases) EXPECT_EQ(daemon_status_lines(c.status, kNow), c.lines) << c.what;
}

}  // namespace
}  // namespace tovik::cli
