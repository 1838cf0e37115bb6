/*
 * Turns the end of a sync into the time of the next try, the daemon's status and the lines for its
 * log. take_outcome hands a report to take_report, which updates the Loop and returns the outcome
 * lines; of these only the ones absent after the previous report are logged, and closing_lines
 * adds its own. A failed sync is dealt with in take_outcome itself. take_compaction holds back
 * repeated messages in a similar way. What must last from one sync to the next is kept in the
 * Loop.
 */
#include "engine/daemon/outcome.h"

#include <algorithm>
#include <cstdio>

#include "engine/state/state.h"
#include "protocol/once.h"
#include "protocol/text.h"

namespace tovik::daemon {
namespace {

// Kinds of skip that a later sync may well get past.
bool transient(SkipKind kind) {
  // Used for two decisions: merged_skips does not carry these kinds over, and take_report tries a
  // read-only partial sync again because of them.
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

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // An entry at the top has the empty string as its folder: "a.txt" gives "", "a/b.txt" gives "a".
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The report's skips, with those of the previous sync that this one did not
// look at again: in folders an incremental round did not list, and of kinds
// that only a new look can tell are gone.
std::vector<Skip> merged_skips(const std::vector<Skip>& kept, const sync::SyncReport& report) {
  std::vector<Skip> merged = report.skips;
  // Without a list of folders nothing is carried over, and the report's own skips stand alone.
  if (!report.listed) return merged;
  const std::set<std::string> listed(report.listed->begin(), report.listed->end());
  for (const Skip& skip : kept) {
    // If "a" was listed, an old skip of "a/x" goes, since the report speaks for that folder now;
    // if only "b" was listed, it stays. A transient one goes either way and returns only if this
    // sync met it again.
    if (listed.contains(parent_of(skip.path)) || transient(skip.kind)) continue;
    add_once(merged, skip);
  }
  return merged;
}

// Keeps the warnings across syncs, as a later report need not repeat them. An entry leaves when
// its path is among those applied, or when the path no longer exists.
void take_not_applied(Loop& loop, const sync::SyncReport& report, const SyncTimes& t, const OutcomeWorld& world) {
  std::vector<local::NotApplied>& kept = loop.kept_not_applied;
  const std::set<std::string> applied(report.meta_applied.begin(), report.meta_applied.end());
  std::erase_if(kept, [&](const local::NotApplied& n) {
    if (applied.contains(n.path)) return true;
    // A display path with a backslash may stand for bytes that are not
    // UTF-8: it cannot be looked up, so it stays.
    if (n.path.find('\\') != std::string::npos || !world.exists) return false;
    return !world.exists(n.path);
  });
  for (const Skip& skip : report.warnings) {
    std::string text = skip.display();
    // Compared by the whole text: a repeated warning keeps the time it was first seen, while
    // another text for the same path makes a second entry.
    if (std::any_of(kept.begin(), kept.end(), [&](const local::NotApplied& n) { return n.text == text; })) continue;
    kept.push_back({skip.path, std::move(text), t.unix_now});
  }
  DaemonStatus& st = loop.status;
  // The count covers all entries, though the list after it is cut to the first kNotAppliedShown,
  // the oldest.
  st.not_applied_count = kept.size();
  st.not_applied.assign(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(std::min(kept.size(), kNotAppliedShown)));
}

std::string one_decimal(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

std::string summary(const sync::SyncReport& r, const SyncTimes& t) {
  std::string line = "synced to sequence " + std::to_string(r.sequence) + ": " + std::to_string(r.steps_applied) +
                     " steps applied here, " + std::to_string(r.commits_pushed) + " commits pushed, " +
                     std::to_string(r.bytes_uploaded) + " bytes uploaded, " + std::to_string(r.conflicts) +
                     " conflict(s)";
  // A look at the whole tree has an outcome line of its own, so the share of entries is left out
  // then.
  if (r.looked && !r.whole_tree_because)
    line += ", looked at " + std::to_string(r.looked->first) + " of " + std::to_string(r.looked->second) + " entries";
  if (r.listed) line += ", listed " + std::to_string(r.listed->size()) + " folder(s)";
  line += ", in " + std::to_string(r.passes) + " round(s), scans " +
          one_decimal(std::chrono::duration<double>(r.scan_time).count()) + " s";
  if (r.files_read != 0)
    line += ", read " + std::to_string(r.files_read) + " file(s), " + local::bytes(r.bytes_read) + ", to hash them";
  line += ", took " + local::span(std::chrono::duration_cast<std::chrono::seconds>(t.now - t.started).count());
  return line;
}

// A sync that returned a report. `logged` gets the lines logged whatever
// the previous sync said; the outcome lines are returned.
std::set<std::string> take_report(Loop& loop, const sync::SyncReport& report, const SyncTimes& t,
                                  const OutcomeWorld& world, std::vector<std::string>& logged) {
  Schedule& s = loop.schedule;
  DaemonStatus& st = loop.status;
  s.earliest = earliest_after(t.now, report.decide_time);
  // Offered once, after the first sync that returns a report; the flag is set even when there was
  // no text to log.
  if (!loop.name_offered) {
    if (world.offer_name)
      if (std::optional<std::string> text = world.offer_name()) logged.push_back(std::move(*text));
    loop.name_offered = true;
  }
  s.covered_since.reset();
  st.syncs += 1;
  st.last_sync = std::max<std::int64_t>(t.unix_now, 0);
  // Forgotten on any report, so the same error is logged again if it returns later.
  loop.last_error.reset();
  if (report.migration) logged.push_back(*report.migration);
  if (report.folder_note) logged.push_back(*report.folder_note);

  loop.kept_skips = merged_skips(loop.kept_skips, report);
  const std::vector<Skip>& skips = loop.kept_skips;

  // The report's activity goes in front, reversed: [a, b] before an earlier [z] gives [b, a, z].
  // The cut to kRecentKept then takes from the far end, where the earlier syncs' entries stand.
  std::vector<local::Activity> recent(report.activity.rbegin(), report.activity.rend());
  recent.insert(recent.end(), st.recent.begin(), st.recent.end());
  if (recent.size() > kRecentKept) recent.resize(kRecentKept);
  st.recent = std::move(recent);
  st.head = report.sequence;

  // A set drops repeated lines and lets take_outcome look each one up in the previous set; it also
  // means that they are logged in sorted order, not as they happened.
  std::set<std::string> lines;
  for (const std::string& event : report.events) lines.insert("event: " + event);
  for (const Skip& skip : skips) lines.insert("skipped: " + skip.display());
  for (const Skip& skip : report.warnings) lines.insert("not applied here: " + skip.display());
  if (report.outcome.is_paused()) lines.insert("paused: " + report.outcome.reason);
  // At most one of the two reasons is told, and the whole tree goes first.
  if (report.whole_tree_because)
    lines.insert("looked at the whole tree: " + *report.whole_tree_because);
  else if (report.ledger_rebuilt_because)
    lines.insert("rebuilt the ledger from the state: " + *report.ledger_rebuilt_because);

  st.skips.clear();
  for (const Skip& skip : skips) st.skips.push_back(skip.display());
  take_not_applied(loop, report, t, world);

  switch (report.outcome.kind) {
    case sync::Outcome::Kind::Synced:
      s.backoff = {};
      s.retry_at.reset();
      st.state = "synced";
      st.detail.reset();
      st.last_synced = st.last_sync;
      loop.whole_tree_due = false;
      break;
    case sync::Outcome::Kind::Partial:
      // Three cases. A skip that kept something from being applied backs off with retry_holds set.
      // Otherwise a root that is not read-only, or a transient skip, backs off without it. A
      // read-only sync with only lasting skips sets no retry, as trying again would meet the same
      // skips.
      if (any_skip(skips, [](SkipKind k) { return k == SkipKind::CannotApply || k == SkipKind::ExcludedInTheWay; })) {
        backoff_step(s, t.now, t.retry);
        s.retry_holds = true;
      } else if (!report.read_only || any_skip(skips, transient)) {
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
      // A steady wait that does not grow: a retry of 60 s gives 60 s, and 0 is raised to 1 s so
      // that a paused root is not tried in a tight loop.
      s.retry_at = t.now + std::max<Clock::duration>(t.retry, std::chrono::seconds(1));
      st.state = "paused";
      st.detail = report.outcome.reason;
      // Stays due until an outcome of Synced or Partial clears it.
      loop.whole_tree_due = true;
      break;
  }
  return lines;
}

// The lines after the outcome lines: how the network did, the ledger check
// and the summary of a sync that did something or took long.
void closing_lines(const sync::SyncReport& report, const SyncTimes& t, std::vector<std::string>& logged) {
  if (report.retries != 0)
    logged.push_back("tried requests again after the network failed them: " + std::to_string(report.retries) +
                     " time(s)");
  if (report.ledger_check == sync::LedgerCheck::Passed)
    logged.push_back("checked the ledger against the state, as every " + std::to_string(t.full_sync.count()) +
                     " seconds: it agrees");
  // A sync that moved nothing and took under a minute leaves no summary, which keeps routine
  // rounds out of the log.
  if (t.now - t.started >= std::chrono::seconds(60) || report.commits_pushed != 0 || report.steps_applied != 0)
    logged.push_back(summary(report, t));
}

}  // namespace

std::vector<std::string> take_outcome(Loop& loop, const Result<sync::SyncReport>& outcome, const SyncTimes& t,
                                      const OutcomeWorld& world) {
  std::vector<std::string> logged;
  if (outcome) {
    std::set<std::string> lines = take_report(loop, *outcome, t, world, logged);
    // A skip that lasts over ten syncs is logged at the first only; if it is gone for one report
    // and then returns, it is logged again.
    for (const std::string& line : lines)
      if (!loop.last_lines.contains(line)) logged.push_back(line);
    loop.last_lines = std::move(lines);
    closing_lines(*outcome, t, logged);
    return logged;
  }
  Schedule& s = loop.schedule;
  // There is no report to give a decide time, so the length of the whole sync is used instead.
  s.earliest = earliest_after(t.now, t.now - t.started);
  s.covered_since.reset();
  loop.status.syncs += 1;
  loop.status.last_sync = std::max<std::int64_t>(t.unix_now, 0);
  // Tested after the count and times above, which a busy try updates too, but before the backoff,
  // so repeated busy tries stay 1 s apart and are not logged.
  if (outcome.error().has(ErrorKind::Busy)) {
    // Another process works on the root: try again soon, change nothing.
    s.retry_at = t.now + std::chrono::seconds(1);
    return logged;
  }
  backoff_step(s, t.now, t.retry);
  s.retry_holds = true;
  const std::string text = outcome.error().to_string();
  // An error that repeats with the same text is logged only the first time, though each one still
  // lengthens or keeps the backoff.
  if (loop.last_error != text) logged.push_back("error: " + text + "; trying again");
  loop.last_error = text;
  loop.status.state = "error";
  loop.status.detail = text;
  loop.whole_tree_due = true;
  // With the set empty, the next report logs all its outcome lines, even those logged before the
  // error.
  loop.last_lines.clear();
  return logged;
}

std::optional<std::string> take_compaction(Loop& loop, const Result<state::Compaction>& compaction) {
  if (!compaction) {
    // A busy state is no news: nothing is logged, and the last message stays remembered.
    if (compaction.error().has(ErrorKind::Busy)) return std::nullopt;
    std::string message = "the state was not compacted, and stays as it was: " + compaction.error().to_string();
    if (loop.last_compaction == message) return std::nullopt;
    loop.last_compaction = message;
    return message;
  }
  switch (compaction->kind) {
    case state::Compaction::Kind::Done:
      // Forgetting the last message here lets the same failure be logged again if it comes back.
      loop.last_compaction.reset();
      return compaction->to_string();
    case state::Compaction::Kind::NotDue:
      loop.last_compaction.reset();
      return std::nullopt;
    case state::Compaction::Kind::NoRoom:
      // Remembered by folder and not by text, so a different text about the same folder is not
      // logged again.
      if (loop.last_compaction == compaction->folder) return std::nullopt;
      loop.last_compaction = compaction->folder;
      return compaction->to_string();
  }
  return std::nullopt;
}

}  // namespace tovik::daemon
