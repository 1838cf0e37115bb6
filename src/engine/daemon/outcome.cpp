#include "engine/daemon/outcome.h"

#include <algorithm>

namespace tovik::daemon {
namespace {

bool transient(SkipKind kind) {
  switch (kind) {
    case SkipKind::PermissionDenied:
    case SkipKind::KeepsChanging:
    case SkipKind::VanishedDuringScan:
    case SkipKind::CannotApply:
    case SkipKind::ExcludedInTheWay:
    case SkipKind::ReadError:
      return true;
    default:
      return false;
  }
}

bool any_skip(const std::vector<Skip>& skips, bool (*of_kind)(SkipKind)) {
  return std::any_of(skips.begin(), skips.end(), [&](const Skip& s) { return of_kind(s.kind); });
}

void take_report(Loop& loop, const sync::SyncReport& report, const SyncTimes& t) {
  Schedule& s = loop.schedule;
  DaemonStatus& st = loop.status;
  s.earliest = earliest_after(t.now, report.decide_time);
  s.covered_since.reset();
  st.syncs += 1;
  st.last_sync = std::max<std::int64_t>(t.unix_now, 0);
  loop.last_error.reset();
  st.head = report.sequence;
  st.skips.clear();
  for (const Skip& skip : report.skips) st.skips.push_back(skip.display());
  switch (report.outcome.kind) {
    case sync::Outcome::Kind::Synced:
      s.backoff = {};
      s.retry_at.reset();
      st.state = "synced";
      st.detail.reset();
      st.last_synced = st.last_sync;
      loop.whole_tree_due = false;
      break;
    case sync::Outcome::Kind::NotFully:
      if (any_skip(report.skips, [](SkipKind k) { return k == SkipKind::CannotApply || k == SkipKind::ExcludedInTheWay; })) {
        backoff_step(s, t.now, t.retry);
        s.retry_holds = true;
      } else if (!report.read_only || any_skip(report.skips, transient)) {
        backoff_step(s, t.now, t.retry);
        s.retry_holds = false;
      } else {
        s.backoff = {};
        s.retry_at.reset();
      }
      st.state = "partial";
      st.detail.reset();
      loop.whole_tree_due = false;
      break;
    case sync::Outcome::Kind::Paused:
      s.retry_at = t.now + std::max<Clock::duration>(t.retry, std::chrono::seconds(1));
      st.state = "paused";
      st.detail = report.outcome.reason;
      loop.whole_tree_due = true;
      break;
  }
}

}  // namespace

std::vector<std::string> take_outcome(Loop& loop, const Result<sync::SyncReport>& outcome, const SyncTimes& t) {
  if (outcome) {
    take_report(loop, *outcome, t);
    return {};
  }
  Schedule& s = loop.schedule;
  s.earliest = earliest_after(t.now, t.now - t.started);
  s.covered_since.reset();
  loop.status.syncs += 1;
  loop.status.last_sync = std::max<std::int64_t>(t.unix_now, 0);
  if (outcome.error().has(ErrorKind::Busy)) {
    // Another process works on the root: try again soon, change nothing.
    s.retry_at = t.now + std::chrono::seconds(1);
    return {};
  }
  backoff_step(s, t.now, t.retry);
  s.retry_holds = true;
  const std::string text = outcome.error().to_string();
  std::vector<std::string> lines;
  if (loop.last_error != text) lines.push_back("error: " + text + "; trying again");
  loop.last_error = text;
  loop.status.state = "error";
  loop.status.detail = text;
  loop.whole_tree_due = true;
  return lines;
}

}  // namespace tovik::daemon
