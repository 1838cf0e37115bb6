/*
 * Shows the state of one root or of the listed ones. For one root, resolve_root finds the registry
 * entry and the daemon's status, dry_run asks the sync engine what it would do, and the two are
 * printed as lines or merged into one JSON object. For the listed roots, only the registry's views
 * are shown and no dry run is made. The exit code of a single root tells of a pause, not of
 * pending work.
 */
#include "cli/status_command.h"

#include <chrono>
#include <variant>

#include "cli/commands.h"
#include "cli/daemon_lines.h"
#include "cli/exclude_commands.h"
#include "cli/output.h"
#include "cli/paths.h"
#include "cli/report.h"
#include "engine/daemon/control_client.h"
#include "engine/daemon/daemon_files.h"
#include "engine/state/root.h"
#include "engine/sync/sync.h"
#include "protocol/clock.h"
#include "protocol/json/json.h"

namespace tovik::cli {
namespace {

constexpr std::string_view kBusyLine = "a sync is running now, so what the next one would do is not known yet";

// What `status` learns from its dry run: the report, or that a sync is
// running now.
struct DryRun {
  bool busy = false;
  sync::SyncReport report;
};

// A sync of the root that changes nothing, with the guard against a mass
// deletion off so that its report shows what would happen. Another
// process holding the root is not an error.
Result<DryRun> dry_run(const std::string& root) {
  sync::SyncOptions options;
  options.allow_mass_delete = true;
  options.dry_run = true;
  Result<sync::SyncReport> report = sync::sync(root, options);
  if (!report) {
    // Busy becomes a normal answer with an empty report, so readers of DryRun must look at busy
    // before they trust the report.
    if (report.error().has(ErrorKind::Busy)) return DryRun{true, {}};
    return std::move(report).error();
  }
  return DryRun{false, std::move(report).take()};
}

int paused_code(const DryRun& run) {
  // Pending or partial work still gives 0, unlike print_report, which gives 3. The busy check
  // comes first because the report is then only a default value.
  return !run.busy && run.report.outcome.kind == sync::Outcome::Kind::Paused ? 2 : 0;
}

json::Value string_list(const std::vector<std::string>& items) {
  std::vector<json::Value> values;
  values.reserve(items.size());
  for (const std::string& item : items) values.push_back(json::Value::string(item));
  return json::Value::array(std::move(values));
}

// The view with the dry run's four keys, every object's keys in ascending
// order; nothing when a path is not UTF-8.
Result<std::string> status_json(const RootView& view, const DryRun& run) {
  // The typed view is written out and read back as a generic value, so that keys which RootView
  // does not have can be added to it.
  const std::string written = TOVIK_TRY(json::to_compact(view));
  json::Value value = TOVIK_TRY(json::read<json::Value>(written));
  // While another sync runs the lists are null, not empty: an empty list would claim that there is
  // nothing to do.
  auto list = [&](const std::vector<std::string>& items) {
    return run.busy ? json::Value::null() : string_list(items);
  };
  value.members().push_back({"busy", json::Value::boolean(run.busy)});
  value.members().push_back({"planned", list(run.report.plan)});
  value.members().push_back({"excluded_here", list(run.report.excluded_here)});
  value.members().push_back({"not_synced_here", list(run.report.not_synced_here)});
  // The four keys were appended at the end, so the order has to be restored before writing.
  json::sort_keys(value);
  return json::to_compact(value);
}

void print_daemon(const std::optional<DaemonStatus>& daemon) {
  if (daemon)
    print_daemon_status(*daemon, clock::now_seconds());
  else
    print_out("daemon: not running");
}

Result<int> status_of_root(const Cli& cli) {
  const std::string root = TOVIK_TRY(find_root(cli.root));
  const RootView view = TOVIK_TRY(resolve_root(root));
  const bool as_json = cli.args.flag("json");
  // Printed before the dry run, so the daemon's state is seen even if that run fails. In JSON mode
  // nothing may come before the object.
  if (!as_json) print_daemon(view.daemon);
  const DryRun run = TOVIK_TRY(dry_run(root));
  if (as_json) {
    print_out(TOVIK_TRY(status_json(view, run)));
    return paused_code(run);
  }
  if (run.busy) {
    print_out(kBusyLine);
    return 0;
  }
  const sync::SyncReport& r = run.report;
  // Only the plan counts here: excluded entries and those not synced here may still be listed
  // below.
  if (r.plan.empty()) print_out("nothing to do at sequence " + std::to_string(r.sequence));
  for (const std::string& path : r.excluded_here)
    print_out("not synced, by .tovik/ignore or `tovik exclude`: " + path);
  for (const std::string& path : r.not_synced_here) print_out("on the server, not synced here: " + path);
  print_excluded(root);
  (void)print_report(view_of(r));
  // The code of print_report is dropped in favour of this one, so a dry run that ends as partial
  // gives 0, not 3.
  return paused_code(run);
}

Result<int> status_of_all(const Cli& cli) {
  const std::vector<RootView> views = TOVIK_TRY(registry::views());
  if (cli.args.flag("json")) {
    print_out(TOVIK_TRY(json::to_compact(views)));
    return 0;
  }
  if (views.empty()) {
    print_out("no roots listed for this user: `tovik init` and a starting daemon list theirs");
    return 0;
  }
  bool first = true;
  for (const RootView& v : views) {
    // A blank line goes between roots, not before the first.
    if (!first) print_out("");
    first = false;
    if (v.present) {
      print_out(v.root.path + " (server " + v.root.server + ")");
      print_daemon(v.daemon);
    } else {
      print_out(v.root.path + ": gone: no root with ID " + v.root.root_id + " is there now" +
                (v.root.added > 0 ? "; listed since " + utc_text(v.root.added) : std::string()));
    }
  }
  return 0;
}

}  // namespace

Result<RootView> resolve_root(const std::string& root) {
  const std::string id = TOVIK_TRY(root_id_for_daemon(root));
  const std::string path = TOVIK_TRY(registry::absolute(root));
  // A registry that cannot be loaded is treated like one that does not list this root; it does not
  // end the command.
  const Result<Registry> listed = registry::load(local::user_dir());
  std::optional<RootEntry> entry;
  // Matched by ID and not by path, so a root that was moved still finds its entry.
  if (listed)
    for (const RootEntry& e : listed->roots)
      if (e.root_id == id) {
        entry = e;
        break;
      }
  if (!entry) {
    // An unreadable configuration only leaves the server empty. The 0 stands for no listing date,
    // as status_of_all shows a date only above 0.
    Result<Config> config = root::open_config(root);
    entry = RootEntry{path, id, config ? config->server : std::string(), 0};
  }
  RootView view = registry::view(*entry);
  if (view.present) return view;
  // The ID was read from `root` itself, so the root does exist there although its entry says
  // otherwise; the view is corrected to the path given.
  view.root.path = path;
  view.present = true;
  Result<Reply> asked = control::ask(id, Request::of(Request::Op::Status), std::chrono::seconds(2));
  // A failed request and a reply of another kind both fall through to what running_status can
  // tell.
  if (asked)
    if (auto* status = std::get_if<DaemonStatus>(&asked->value)) {
      view.daemon = std::move(*status);
      return view;
    }
  view.daemon = daemon::running_status(root);
  return view;
}

Result<int> status_command(const Cli& cli) {
  return cli.args.flag("all") ? status_of_all(cli) : status_of_root(cli);
}

}  // namespace tovik::cli
