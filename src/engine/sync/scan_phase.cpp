#include "engine/sync/scan_phase.h"

#include <algorithm>

#include "engine/fs/fsops.h"
#include "engine/state/record.h"
#include "engine/state/root.h"
#include "engine/state/state.h"
#include "engine/state/work_names.h"
#include "protocol/tree.h"

namespace tovik::sync {

namespace {

bool starts_with(const Path& path, const Path& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// What arriving objects bring, under every name they may land at: a
// leftover that holds the same content holds no edit of its own.
std::vector<scan::Expected> expected_of(const std::vector<std::pair<std::string, Arriving>>& arriving) {
  std::vector<scan::Expected> out;
  for (const auto& [key, a] : arriving) {
    scan::Expected e;
    e.content = a.body.content;
    for (const Link& l : a.links) e.names.emplace_back(l.name.view());
    for (const Link& l : a.names) e.names.emplace_back(l.name.view());
    out.push_back(std::move(e));
  }
  return out;
}

// The folders left out that hold a place of an arriving object: the walk
// does not enter them, so their leftovers are looked for here.
std::vector<Path> arrival_folders(const std::vector<std::pair<std::string, Arriving>>& arriving,
                                  const std::vector<Path>& left_out, const Tree* first, const Tree* second) {
  std::vector<Path> out;
  for (const auto& [key, a] : arriving) {
    for (const Link& link : a.links) {
      std::optional<Path> path;
      if (first) path = first->path_of_link(link);
      if (!path && second) path = second->path_of_link(link);
      if (!path) continue;
      for (const Path& folder : left_out)
        if (starts_with(*path, folder) && std::find(out.begin(), out.end(), folder) == out.end())
          out.push_back(folder);
    }
  }
  return out;
}

// Removes the leftovers of a folder the walk did not enter that hold no
// edit; an edit stays where it is.
void clear_left_out(const fsops::Dir& root, const Path& folder, const scan::Options& options, bool& removed) {
  auto dir = root.open_path(folder);
  if (!dir) return;
  auto names = dir->list();
  if (!names) return;
  const std::string aside = options.temp_prefix + "aside-";
  for (const std::string& name : *names) {
    if (!std::string_view(name).starts_with(options.temp_prefix)) continue;
    auto st = dir->stat(name);
    if (st && st->kind == fsops::EntryKind::Dir) continue;
    if (scan::aside_holds_edit(*dir, name, options)) continue;
    if (dir->unlink(name)) removed = true;
  }
}

}  // namespace

Result<scan::ScanResult> scan_root(root::Root& root, const ScanPhase& phase, std::vector<std::string>& notes,
                                   std::uint64_t& kept) {
  (void)notes;
  (void)kept;
  state::State& st = root.state();
  const auto arriving = TOVIK_TRY(st.load_intents<Arriving>(engine::record::kArrivingPrefix));

  scan::Options options;
  options.temp_prefix = root::temp_prefix(root.config().device.to_string());
  options.policy = phase.names;
  options.known = phase.known;
  options.expected = expected_of(arriving);
  options.excluded = phase.excluded;
  options.scope = phase.scope;
  options.handle_leftovers = true;
  options.collect_whole = phase.collect_whole;
  options.digest = phase.digest;

  auto walk = [&]() -> Result<scan::ScanResult> {
    auto r = phase.scope ? scan::scan_scoped(root.dir(), options) : scan::scan(root.dir(), options);
    if (!r.ok()) return std::move(r).error().context("scanning the root");
    return r;
  };

  scan::ScanResult result = TOVIK_TRY(walk());
  bool removed = false;
  if (phase.check_arrivals && !arriving.empty() && !result.excluded.empty()) {
    for (const Path& folder : arrival_folders(arriving, result.excluded, phase.base, phase.server))
      clear_left_out(root.dir(), folder, options, removed);
  }
  // A leftover the walk could not remove and one holding an edit both stay
  // where they are: the walk never syncs this root's work names, and an
  // edit is never lost.
  if (removed) result = TOVIK_TRY(walk());
  if (result.folders_changed) {
    result = TOVIK_TRY(walk());
    if (result.folders_changed) result = TOVIK_TRY(walk());
  }
  return result;
}

}  // namespace tovik::sync
