// What one sync returns: its outcome, what it did and did not do, why it
// looked at more than it had to, and its counters. The round fills it, the
// command line prints it, the daemon publishes it, and the finish of a
// round keeps part of it in the steady record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/local.h"
#include "protocol/skip.h"

namespace tovik::sync {

// How a sync ended. It starts as Partial; only a finished round or the
// fast path sets Synced.
struct Outcome {
  enum class Kind : std::uint8_t { Synced, Partial, Paused };

  Kind kind = Kind::Partial;
  // Why the sync paused; empty otherwise.
  std::string reason;

  static Outcome synced() { return {Kind::Synced, {}}; }
  static Outcome partial() { return {Kind::Partial, {}}; }
  static Outcome paused(std::string reason) { return {Kind::Paused, std::move(reason)}; }

  bool is_synced() const { return kind == Kind::Synced; }
  bool is_paused() const { return kind == Kind::Paused; }

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The incremental pass's check of the ledger against the state.
enum class LedgerCheck : std::uint8_t { NotChecked, Passed, Defects };

struct SyncReport {
  // (entries looked at, entries in all), after an incremental round.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> looked;
  // Paths not synced, with the reason ("skipped: {}").
  std::vector<Skip> skips;
  // What could not be applied here ("not applied here: {}").
  std::vector<Skip> warnings;
  std::vector<std::string> meta_applied;
  // One line each ("event: {}"): recovery notes, refusals, rebase and limit
  // messages, merge reports.
  std::vector<std::string> events;
  // A dry run's "local: " and "server: " lines, printed first as they stand.
  std::vector<std::string> plan;
  // Entries here that this device leaves out.
  std::vector<std::string> excluded_here;
  // Entries on the server that are not here.
  std::vector<std::string> not_synced_here;
  // The folders an incremental round listed, when it listed only some:
  // skips found earlier elsewhere still stand.
  std::optional<std::vector<std::string>> listed;
  std::optional<std::string> whole_tree_because;
  std::optional<std::string> ledger_rebuilt_because;
  // The state's move to a newer layout made when the root was opened.
  std::optional<std::string> migration;
  // The server folder's new name, taken up or not.
  std::optional<std::string> folder_note;
  Outcome outcome;
  // Time spent scanning the whole tree, over all passes.
  std::chrono::nanoseconds scan_time{};
  // The part of a sync that every sync repeats; the daemon waits at least
  // twice this between syncs.
  std::chrono::nanoseconds decide_time{};
  std::uint64_t conflicts = 0;
  std::uint64_t commits_pushed = 0;
  std::uint64_t ops_pushed = 0;
  std::uint64_t chunks_uploaded = 0;
  std::uint64_t bytes_uploaded = 0;
  std::uint64_t steps_applied = 0;
  // The journal position this sync reached.
  std::uint64_t sequence = 0;
  // Server requests tried again after a network failure.
  std::uint64_t retries = 0;
  // Files opened for hashing and bytes hashed.
  std::uint64_t files_read = 0;
  std::uint64_t bytes_read = 0;
  std::uint32_t passes = 0;
  // The state should be compacted.
  bool compaction_due = false;
  // The server says this device may not write to the folder.
  bool read_only = false;
  LedgerCheck ledger_check = LedgerCheck::NotChecked;
  // What went up and what came down, newest last.
  std::vector<local::Activity> activity;

  // Adds an event line unless the same text is already there.
  void event_once(std::string text);

  friend bool operator==(const SyncReport&, const SyncReport&) = default;
};

}  // namespace tovik::sync
