/*
 * Follows a running sync from a thread of its own. Live holds at most one Current under its mutex:
 * start publishes a first status and puts it in, end takes it out, and watch looks at it after
 * each wait through watch_step, which decides from the instants it is given and takes no lock.
 * Movement is seen only as a change in the progress's count.
 */
#include "engine/daemon/watchdog.h"

#include "engine/fs/progress.h"
#include "protocol/clock.h"
#include "protocol/text.h"

namespace tovik::daemon {
namespace {

using namespace std::chrono_literals;

constexpr Clock::duration kFirstReport = 60s;
constexpr Clock::duration kReportEvery = 300s;
constexpr Clock::duration kStuckAfter = 600s;

std::int64_t whole_secs(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

Current Current::starting(DaemonStatus status, std::shared_ptr<progress::Progress> progress, Instant now,
                          std::int64_t unix_now) {
  Current c;
  c.status = std::move(status);
  c.seen = progress ? progress->change_count() : 0;
  c.progress = std::move(progress);
  c.moved_at = now;
  c.moved_unix = unix_now;
  c.report_at = now + kFirstReport;
  return c;
}

DaemonStatus watch_step(Current& c, Instant now, std::int64_t unix_now, bool logs, std::vector<std::string>& lines) {
  const std::uint64_t count = c.progress ? c.progress->change_count() : c.seen;
  if (count != c.seen) {
    c.seen = count;
    // `stuck` is set only further down, past the test of `logs`, so a caller that never logs gets
    // no line here. The span is taken before moved_at is reset.
    if (c.stuck) {
      c.stuck = false;
      lines.push_back("the sync moves again, after " + local::span(whole_secs(now - c.moved_at)) +
                      " in which nothing did");
    }
    c.moved_at = now;
    c.moved_unix = unix_now;
  }
  DaemonStatus copy = c.status;
  copy.syncing = true;
  if (c.progress) copy.progress = c.progress->snapshot(c.moved_unix);
  if (!logs || !copy.progress) return copy;
  if (now >= c.report_at) {
    lines.push_back("still syncing, " + copy.progress->describe(unix_now));
    // Counted from now and not from the missed due time, so a late look does not bring several
    // lines in a row.
    c.report_at = now + kReportEvery;
  }
  if (!c.stuck && now - c.moved_at >= kStuckAfter) {
    c.stuck = true;
    lines.push_back("nothing in this sync has moved for " + local::span(whole_secs(now - c.moved_at)) +
                    ", so it may be stuck; it has run " + copy.progress->describe(unix_now));
  }
  return copy;
}

void Live::start(Current current, Publisher& publisher) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    DaemonStatus first = current.status;
    first.syncing = true;
    if (current.progress) first.progress = current.progress->snapshot(current.moved_unix);
    publisher.publish(first);
    current_ = std::move(current);
  }
  cv_.notify_all();
}

void Live::end() {
  std::lock_guard<std::mutex> lock(mu_);
  current_.reset();
}

void Live::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void Live::watch(Publisher& publisher, const LogSink& log) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stopping_) return;
    if (!current_) {
      cv_.wait(lock);
      continue;
    }
    cv_.wait_for(lock, kWatchEvery);
    if (stopping_) return;
    // The sync may have ended during the wait, which gives up the lock.
    if (!current_) continue;
    std::vector<std::string> lines;
    const DaemonStatus copy = watch_step(*current_, Clock::now(), clock::now_seconds(), static_cast<bool>(log), lines);
    publisher.publish(copy);
    // The sink runs under the lock, so it must not call start, end or stop; other threads that
    // call them wait until it returns.
    for (const std::string& line : lines) log(line);
  }
}

}  // namespace tovik::daemon
