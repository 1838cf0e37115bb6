/*
 * Turns the outcome of a sync into text and an exit code. report_lines only builds strings, in a
 * fixed order with the result last; print_report sends them through print_out and maps the same
 * result to a number. utc_text stands apart and formats times for other commands too.
 */
#include "cli/report.h"

#include <cstdio>

#include "cli/output.h"
#include "engine/sync/report.h"
#include "protocol/clock.h"

namespace tovik::cli {

std::vector<std::string> report_lines(const ReportView& r) {
  // The planned steps come first and are copied as they are, without a prefix.
  std::vector<std::string> out(r.planned.begin(), r.planned.end());
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  if (r.folder_note) out.push_back(*r.folder_note);
  for (const std::string& e : r.events) out.push_back("event: " + e);
  for (const Skip& s : r.skips) out.push_back("skipped: " + s.display());
  for (const Skip& s : r.not_applied) out.push_back("not applied here: " + s.display());
  // One line at most comes from this chain. whole_tree wins over the counts, and rebuilt is shown
  // only together with looked_at, whose pair is (looked at, total): {12, 340} reads "looked at 12
  // of 340 entries".
  if (r.whole_tree) {
    out.push_back("looked at the whole tree: " + *r.whole_tree);
  } else if (r.looked_at && r.rebuilt) {
    out.push_back("looked at " + n(r.looked_at->first) + " of " + n(r.looked_at->second) +
                  " entries, the ledger rebuilt from the state: " + *r.rebuilt);
  } else if (r.looked_at) {
    out.push_back("looked at " + n(r.looked_at->first) + " of " + n(r.looked_at->second) +
                  " entries: the rest are as the last agreement left them");
  }
  if (r.excluded_here != 0 || r.not_synced_here != 0)
    out.push_back("by this device's choice: " + n(r.excluded_here) + " entries here not synced, " +
                  n(r.not_synced_here) + " on the server not here; `tovik status` lists them");
  if (r.retries != 0)
    out.push_back("tried requests again after the network failed them: " + n(r.retries) + " time(s)");
  // Being read-only gives no line by itself; it needs at least one skip of kind ReadOnly. Those
  // skips were also listed one by one above.
  if (r.read_only) {
    std::uint64_t held = 0;
    for (const Skip& s : r.skips) held += s.kind == SkipKind::ReadOnly;
    if (held != 0)
      out.push_back("this folder is read-only for you: " + n(held) + " change(s) here stay here, not uploaded");
  }
  switch (r.result) {
    case ReportView::Result::Synced:
      out.push_back("synced at sequence " + n(r.sequence) + ": " + n(r.steps_applied) + " steps applied here, " +
                    n(r.commits_pushed) + " commits pushed, " + n(r.chunks_uploaded) + " chunks (" +
                    n(r.bytes_uploaded) + " bytes) uploaded, " + n(r.conflicts) + " conflict(s)");
      break;
    case ReportView::Result::Partial:
      out.push_back("not fully synced yet: nothing was lost; see above, and sync again");
      break;
    case ReportView::Result::Paused:
      out.push_back("paused: " + r.paused_reason);
      break;
  }
  return out;
}

int print_report(const ReportView& report) {
  for (const std::string& line : report_lines(report)) print_out(line);
  switch (report.result) {
    case ReportView::Result::Synced:
      return 0;
    case ReportView::Result::Paused:
      return 2;
    case ReportView::Result::Partial:
      break;
  }
  // Partial ends here. It is also the default of ReportView, so a view whose result was never set
  // exits with 3 and does not pass for synced.
  return 3;
}

std::string utc_text(std::int64_t seconds) {
  // Floor division, so that the time of day is never negative; the date is
  // the sync's own, which rounds down alike.
  std::int64_t secs = seconds % 86400;
  // For seconds = -1 the remainder is -1 and becomes 86399, which is 23:59:59, the last second of
  // the day before 1970-01-01.
  if (secs < 0) secs += 86400;
  // A blank, eight characters of time, "Z" and the final zero take 11 bytes.
  char buf[16];
  std::snprintf(buf, sizeof buf, " %02d:%02d:%02dZ", static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  return clock::utc_date(seconds) + buf;
}

}  // namespace tovik::cli
