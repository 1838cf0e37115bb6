// What one sync did, as lines for a person, and times as UTC text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/skip.h"

namespace tovik::cli {

// What the report reads of a sync's outcome.
struct ReportView {
  enum class Result : std::uint8_t { Synced, Partial, Paused };

  std::vector<std::string> planned;
  std::optional<std::string> folder_note;
  std::vector<std::string> events;
  std::vector<Skip> skips;
  std::vector<Skip> not_applied;
  std::optional<std::string> whole_tree;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> looked_at;
  std::optional<std::string> rebuilt;
  std::size_t excluded_here = 0;
  std::size_t not_synced_here = 0;
  std::uint64_t retries = 0;
  bool read_only = false;
  Result result = Result::Partial;
  std::string paused_reason;
  std::uint64_t sequence = 0;
  std::uint64_t steps_applied = 0;
  std::uint64_t commits_pushed = 0;
  std::uint64_t chunks_uploaded = 0;
  std::uint64_t bytes_uploaded = 0;
  std::uint64_t conflicts = 0;
};

// The report's lines, in order; the last says how the sync ended.
std::vector<std::string> report_lines(const ReportView& report);

// Prints the lines through print_out; the exit code: 0 synced, 3 not fully
// synced, 2 paused.
int print_report(const ReportView& report);

// Unix seconds as "YYYY-MM-DD hh:mm:ssZ" in UTC (proleptic Gregorian, the
// year at least four digits).
std::string utc_text(std::int64_t seconds);

}  // namespace tovik::cli
