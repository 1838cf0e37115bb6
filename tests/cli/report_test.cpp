// The sync report's lines and exit codes, and times as UTC text.
#include "cli/report.h"

#include <gtest/gtest.h>

namespace tovik::cli {
namespace {

// Most boundaries are tested from both sides, one second apart. Times before 1970 must round down
// to the day: -1 is 23:59:59 of the day before, where division toward zero would stay on
// 1970-01-01. The year before year 0 is written "-001", with the sign inside the four places.
TEST(UtcText, CalendarEdges) {
  // Leap days (every fourth year, not 1900 or 2100, but 1600 and 2000),
  // year ends, times before 1970 and a year of five digits.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01 00:00:00Z"},
      {-1, "1969-12-31 23:59:59Z"},
      {1700000000, "2023-11-14 22:13:20Z"},
      {951782400, "2000-02-29 00:00:00Z"},
      {951825600, "2000-02-29 12:00:00Z"},
      {978307199, "2000-12-31 23:59:59Z"},
      {978307200, "2001-01-01 00:00:00Z"},
      {1709251199, "2024-02-29 23:59:59Z"},
      {-2203891201, "1900-02-28 23:59:59Z"},
      {-2203891200, "1900-03-01 00:00:00Z"},
      {4107542399, "2100-02-28 23:59:59Z"},
      {4107542400, "2100-03-01 00:00:00Z"},
      {-58060800, "1968-02-29 00:00:00Z"},
      {-11670998400, "1600-02-29 00:00:00Z"},
      {253402300799, "9999-12-31 23:59:59Z"},
      {253402300800, "10000-01-01 00:00:00Z"},
      {-62198755200, "-001-01-01 00:00:00Z"},
  };
  for (const auto& [secs, want] : cases) EXPECT_EQ(utc_text(secs), want) << secs;
}

TEST(Report, SyncedAloneIsOneLine) {
  // Fields left at their defaults give no lines of their own, so only the result line remains, and
  // it carries all the counts.
  ReportView r;
  r.result = ReportView::Result::Synced;
  r.sequence = 12;
  r.steps_applied = 3;
  r.commits_pushed = 1;
  r.chunks_uploaded = 4;
  r.bytes_uploaded = 5000;
  r.conflicts = 2;
  EXPECT_EQ(report_lines(r), std::vector<std::string>{
                                 "synced at sequence 12: 3 steps applied here, 1 commits pushed, 4 chunks (5000 "
                                 "bytes) uploaded, 2 conflict(s)"});
  // The return value is the exit code: 0 for synced, and in the tests below 3 for partial and 2
  // for paused.
  EXPECT_EQ(print_report(r), 0);
}

TEST(Report, EveryLineInOrder) {
  ReportView r;
  r.planned = {"local: add a", "server: add b"};
  r.folder_note = "the folder a is called b now, and this root follows it";
  r.events = {"one", "two"};
  // Two kinds of skip on purpose: the read-only line in the expected list counts 1 change, so only
  // the ReadOnly skip goes into it.
  r.skips = {Skip{"p", SkipKind::ReadOnly, std::nullopt}, Skip{"q", SkipKind::Fifo, std::nullopt}};
  r.not_applied = {Skip{"z", SkipKind::CannotApply, std::string("no room")}};
  // Entries looked at first, then the total, giving "4 of 10".
  r.looked_at = std::pair<std::uint64_t, std::uint64_t>{4, 10};
  // Only the count for the server is set. One count above zero is enough for the line, and the
  // other then shows as 0.
  r.not_synced_here = 2;
  r.retries = 3;
  r.read_only = true;
  r.result = ReportView::Result::Partial;
  const std::vector<std::string> lines = report_lines(r);
  const std::vector<std::string> want = {
      "local: add a",
      "server: add b",
      "the folder a is called b now, and this root follows it",
      "event: one",
      "event: two",
      "skipped: " + r.skips[0].display(),
      "skipped: " + r.skips[1].display(),
      "not applied here: " + r.not_applied[0].display(),
      "looked at 4 of 10 entries: the rest are as the last agreement left them",
      "by this device's choice: 0 entries here not synced, 2 on the server not here; `tovik status` lists them",
      "tried requests again after the network failed them: 3 time(s)",
      "this folder is read-only for you: 1 change(s) here stay here, not uploaded",
      "not fully synced yet: nothing was lost; see above, and sync again",
  };
  // The order is part of what is tested: plans, folder note, events, skips, what was not applied,
  // scope, choices, retries, the read-only note and the result last.
  EXPECT_EQ(lines, want);
  EXPECT_EQ(print_report(r), 3);
}

TEST(Report, ScopeLineAndReadOnlyConditions) {
  ReportView r;
  r.result = ReportView::Result::Paused;
  r.paused_reason = "most of the tree vanished";
  // A reason for looking at the whole tree replaces the "looked at 1 of 2" line, and the note
  // about the rebuilt ledger goes with it, though both are set.
  r.whole_tree = "the first sync";
  r.looked_at = std::pair<std::uint64_t, std::uint64_t>{1, 2};
  r.rebuilt = "x";
  // A ReadOnly skip alone brings no read-only line; `read_only` has to be set as well.
  r.skips = {Skip{"p", SkipKind::ReadOnly, std::nullopt}};
  const std::vector<std::string> want = {"skipped: " + r.skips[0].display(),
                                         "looked at the whole tree: the first sync",
                                         "paused: most of the tree vanished"};
  EXPECT_EQ(report_lines(r), want);
  EXPECT_EQ(print_report(r), 2);

  // Without that reason the counts come back, now with the rebuilt ledger's cause on the same
  // line. Index 1 is the line after the single skip.
  r.whole_tree.reset();
  EXPECT_EQ(report_lines(r)[1], "looked at 1 of 2 entries, the ledger rebuilt from the state: x");

  // The other half of the condition: the folder is read-only, but no skip is of that kind, so
  // there is no change to report as kept here.
  r.read_only = true;
  r.skips = {Skip{"q", SkipKind::Fifo, std::nullopt}};
  for (const std::string& line : report_lines(r)) EXPECT_FALSE(line.starts_with("this folder is read-only"));
}

}  // namespace
}  // namespace tovik::cli
