/*
 * Carries out the exclusion and inclusion of a folder and lists what is excluded. Each step on the
 * root's state opens the root through with_root and closes it again, so that the root is not held
 * open here while a sync, which is given the path, runs. Both commands change the selection first
 * and then end with sync_then_compact, whose result becomes theirs.
 */
#include "cli/exclude_commands.h"

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/paths.h"
#include "cli/report.h"
#include "engine/decide/selection_commands.h"
#include "engine/state/root.h"
#include "engine/sync/journal.h"
#include "engine/sync/sync.h"

namespace tovik::cli {
namespace {

// The root opened for one step of a command, and closed after it.
template <class F>
auto with_root(const std::string& root, F&& step) -> decltype(step(std::declval<root::Root&>())) {
  // The root closes when this function returns, so a step must return values and nothing that
  // points into it. Its return type must be a Result, since a failed open is returned as one.
  root::Root opened = TOVIK_TRY(root::Root::open(root, false));
  return step(opened);
}

}  // namespace

Result<int> exclude_command(const Cli& cli) {
  const std::string root = TOVIK_TRY(find_root(cli.root));
  const Path names = TOVIK_TRY(relative_names(*cli.args.text("path")));
  const bool remove_local = cli.args.flag("remove_local");
  // Asked before the sync below, so a folder that cannot be excluded is refused before anything is
  // sent or removed.
  TOVIK_TRY(with_root(root, [&](root::Root& r) { return selection::check_excludable(r, names, sync::catch_up); }));
  if (remove_local) {
    // What is removed must have been sent first: a root that has synced
    // before syncs now, and excludes nothing unless that sync ends synced.
    const std::uint64_t cursor = TOVIK_TRY(with_root(
        root, [](root::Root& r) -> Result<std::uint64_t> { return TOVIK_TRY(r.state().cursor()).value_or(0); }));
    // A missing cursor was read as 0, which stands for a root that has not synced; for such a root
    // the sync beforehand is skipped.
    if (cursor != 0) {
      const sync::SyncReport report = TOVIK_TRY(sync::sync(root, sync::SyncOptions{}));
      (void)print_report(view_of(report));
      if (!report.outcome.is_synced())
        return Error::other("this root is not fully synced, so nothing was excluded: fix what is above and try again");
    }
  }
  // From here the exclusion is recorded: if the sync that follows fails, this step is not undone.
  TOVIK_TRY(with_root(root, [&](root::Root& r) { return selection::exclude(r, names, remove_local, sync::catch_up); }));
  print_out(name::display_path(names) + " is no longer synced here");
  return sync_then_compact(root, sync::SyncOptions{});
}

Result<int> include_command(const Cli& cli) {
  const std::string root = TOVIK_TRY(find_root(cli.root));
  const Path names = TOVIK_TRY(relative_names(*cli.args.text("path")));
  const bool merge = cli.args.flag("merge");
  TOVIK_TRY(with_root(root, [&](root::Root& r) { return selection::include(r, names, merge, sync::catch_up); }));
  print_out(name::display_path(names) + " is synced here again");
  return sync_then_compact(root, sync::SyncOptions{});
}

void print_excluded(const std::string& root) {
  Result<selection::ExcludedPaths> listed =
      with_root(root, [](root::Root& r) { return selection::excluded_paths(r, sync::catch_up); });
  if (!listed) return;
  for (const Path& p : listed->objects) print_out("excluded with `tovik exclude`: " + name::display_path(p));
  for (const selection::CopyPlace& c : listed->copies) {
    const std::string p = name::display_path(c.path);
    if (c.present)
      print_out("left here when it was excluded: " + p + "; delete it, or `tovik include --merge " + p + "`");
    else
      print_out("anything new at " + p + " stays out too, until `tovik include " + p + "`");
  }
}

}  // namespace tovik::cli
