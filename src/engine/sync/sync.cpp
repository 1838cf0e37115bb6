/*
 * Carries one sync of a root from opening it to the finished report. sync installs the progress
 * counters, calls run, and rewords disk-full and damaged-state errors. run opens the root, follows
 * a renamed folder, loads the selection and recovers from an interrupted run; then it tries the
 * fast path and falls back to a full round when that gives no result. The order matters: what
 * recovery reports decides whether the fast path may be tried.
 */
#include "engine/sync/sync.h"

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "engine/apply/recover.h"
#include "engine/client/client.h"
#include "engine/decide/rules.h"
#include "engine/decide/selection.h"
#include "engine/fs/metadata.h"
#include "engine/fs/progress.h"
#include "engine/state/root.h"
#include "engine/state/space.h"
#include "engine/sync/fast_path.h"
#include "engine/sync/incremental.h"
#include "engine/sync/round.h"
#include "protocol/clock.h"

namespace tovik::sync {

namespace {


// A folder name the server reports that this root may follow: 1 to 64
// bytes of letters, digits, ".", "-" and "_", not starting with "." or "-".
bool acceptable_folder_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.' || name.front() == '-') return false;
  for (char c : name) {
    // Spelled-out ranges keep the test independent of the locale and refuse every byte outside
    // ASCII.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Takes the result by value so that its lists can be moved into the report. Fields that need the
// root or the client are left for run to fill in.
SyncReport fast_report(Fast fast) {
  SyncReport r;
  Recorded& rec = fast.record.report;
  r.skips = std::move(rec.skips);
  r.warnings = std::move(rec.warnings);
  r.meta_applied = std::move(rec.meta_applied);
  r.events = std::move(rec.events);
  r.excluded_here = std::move(rec.excluded_here);
  r.not_synced_here = std::move(rec.not_synced_here);
  r.conflicts = rec.conflicts;
  r.outcome = rec.partial ? Outcome::partial() : Outcome::synced();
  r.sequence = fast.record.cursor;
  r.scan_time = fast.scan_time;
  r.decide_time = fast.decide_time;
  r.passes = 1;
  return r;
}

Result<SyncReport> run(const std::string& path, const SyncOptions& options) {
  SyncReport report;
  auto opened = root::Root::open(path, true);
  if (!opened.ok()) {
    // A paused root is a successful report with a paused outcome, not an error; nothing further is
    // opened or contacted.
    if (opened.error().kind() == ErrorKind::Paused) {
      report.outcome = Outcome::paused(opened.error().message());
      return report;
    }
    return std::move(opened).error();
  }
  root::Root root = std::move(opened).take();
  if (const auto& m = root.state().migration()) report.migration = m->to_string();

  const client::Client client =
      TOVIK_TRY(client::with_call(client::Client::create(root.config(), client::RetryMode::Long), "server info"));
  if (const auto& folder = client.folder(); folder && *folder != root.config().ns && acceptable_folder_name(*folder)) {
    // Copied before the new name is taken up, because both notes need the former one. Failing to
    // take it up is only noted, and the sync goes on.
    const std::string old = root.config().ns;
    if (auto taken = root.take_up_folder_name(*folder); taken.ok())
      report.folder_note = "the folder " + old + " is called " + *folder + " now, and this root follows it";
    else
      report.folder_note = "the folder " + old + " is called " + *folder +
                           " now, which this root's configuration could not take up (" +
                           taken.error().to_string() + "); it goes on by the former name";
  }
  const auto retries = client.retry_counter();
  const engine::metadata::OwnerNames names = engine::metadata::owner_names();

  selection::Excluded record = TOVIK_TRY(selection::Excluded::read(root.state()));
  rules::Rules rules = TOVIK_TRY(rules::Rules::load(root.state_dir()));
  selection::Selection sel(std::move(record), std::move(rules));

  // A dry run leaves an interrupted run as it is, since recovery acts on the root itself.
  if (!options.dry_run) {
    for (std::string& note : TOVIK_TRY(apply::recover(root))) report.events.push_back(std::move(note));
  }
  const std::optional<std::uint64_t> generation = TOVIK_TRY(root.state().generation());

  bool full_check_due = false;
  if (options.full_sync && !options.dry_run) {
    const auto last = root.full_checked();
    if (!last) {
      full_check_due = true;
    } else {
      const std::uint64_t now = static_cast<std::uint64_t>(clock::now_seconds());
      // A negative stamp counts as 0, and a stamp ahead of the clock gives 0 elapsed instead of
      // wrapping round in unsigned arithmetic. With an interval count of 3600 and a last check at
      // 1000, the check is due at 4600 but not at 4599. A root with no stamp is due at once.
      const std::uint64_t then = *last < 0 ? 0 : static_cast<std::uint64_t>(*last);
      const std::uint64_t since = now > then ? now - then : 0;
      full_check_due = since >= static_cast<std::uint64_t>(options.full_sync->count());
    }
  }

  // Recovery events rule the fast path out: its report is built anew and would not carry them,
  // whereas the full round starts from the report that holds them.
  if (!options.dry_run && !full_check_due && !options.skip_fast && report.events.empty()) {
    FastInputs in;
    in.names = &names;
    in.selection = &sel;
    in.allow_mass_delete = options.allow_mass_delete;
    in.generation = generation;
    in.clock = options.clock;
    // A failure of the fast path only costs a round.
    if (auto fast = try_fast(root, client, in); fast.ok() && fast->has_value()) {
      SyncReport out = fast_report(std::move(**fast));
      // These come from the root, the client and the report begun above, none of which fast_report
      // sees.
      out.compaction_due = root.state().compaction_due();
      out.migration = std::move(report.migration);
      out.folder_note = std::move(report.folder_note);
      out.read_only = client.access() && *client.access() == Access::Read;
      out.retries = retries->load();
      return out;
    }
  }

  RoundInputs in{root, client, names, sel, options, full_check_due, false, false, generation};
  const char* checks = std::getenv(kChecksVariable);
  // Only the exact value "1" switches a variable on; "0", "true" or an empty value leaves it off.
  in.checks = options.check_finalized || (checks != nullptr && std::string_view(checks) == "1");
  const char* refuse = std::getenv(kRefuseLedgerVariable);
  in.refuse_ledger = refuse != nullptr && std::string_view(refuse) == "1";
  // Hands over the report begun above, with its migration, folder note and recovery events, for
  // the round to complete.
  SyncReport out = TOVIK_TRY(sync_full(in, std::move(report)));
  out.retries = retries->load();
  return out;
}

}  // namespace

Result<SyncReport> sync(const std::string& root, const SyncOptions& options) {
  std::shared_ptr<progress::Progress> progress = options.progress ? options.progress : progress::Progress::create();
  // Held in a local so that it lives through the whole of run; the counters are read from the same
  // progress object afterwards.
  const progress::Installed installed = progress::install(progress);
  auto report = run(root, options);
  if (report.ok()) {
    report->files_read = progress->files_read.load();
    report->bytes_read = progress->bytes_read.load();
    return report;
  }
  Error error = std::move(report).error();
  // Disk-full is tested first, so an error that passes both tests is reported as a full disk. Any
  // other error is returned unchanged.
  if (state::is_disk_full(error)) return state::disk_full(error);
  if (root::is_damaged_state(error)) return root::damaged_state(root, error);
  return error;
}

// Works on the local state alone, without a client or a round. Its errors are returned as they
// come, not reworded as in sync.
Result<state::Compaction> compact(const std::string& path) {
  root::Root root = TOVIK_TRY(root::Root::open(path, false));
  return root.state().compact(root.state_file());
}

}  // namespace tovik::sync
