/*
 * Scans a root and settles the temporary files an interrupted run left in it before the result is
 * used. scan_root turns the phase and the stored arriving intents into scan options, walks once,
 * and gathers leftovers from the walk's two lists and, on request, from left-out folders that
 * arriving objects belong in. Leftovers without an edit go first; then each edit gets its copy
 * intent and its new name, in that order. As either step makes the first result stale, the walk is
 * repeated with the same options.
 */
#include "engine/sync/scan_phase.h"

#include <algorithm>

#include "engine/apply/leftovers.h"
#include "engine/fs/fsops.h"
#include "engine/fs/progress.h"
#include "engine/state/record.h"
#include "engine/state/root.h"
#include "engine/state/state.h"
#include "protocol/once.h"
#include "protocol/tree.h"

namespace tovik::sync {

namespace {

// Compares whole path elements, so a/bc does not start with a/b. A path counts as its own prefix,
// and an empty prefix matches every path. The size test must come first: std::equal would
// otherwise read past the end of a shorter path.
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
      // The first tree's answer wins and the second is asked only when the first has none; a link
      // that neither can place is passed over. scan_root passes the base first, then the server's
      // tree.
      if (first) path = first->path_of_link(link);
      if (!path && second) path = second->path_of_link(link);
      if (!path) continue;
      for (const Path& folder : left_out)
        if (starts_with(*path, folder)) add_once(out, folder);
    }
  }
  return out;
}

// A temporary file to settle. `edit` picks the loop of scan_root that handles it: false means
// removed, true means kept under another name.
struct Leftover {
  Path folder;
  std::string name;
  bool edit = false;
};

// The leftovers of a folder the walk did not enter.
void left_out_leftovers(const fsops::Dir& root, const Path& folder, const scan::Options& options,
                        std::vector<Leftover>& out) {
  auto dir = root.open_path(folder);
  // A folder that cannot be opened or listed adds no leftovers and does not fail the scan.
  if (!dir) return;
  auto names = dir->list();
  if (!names) return;
  const std::string aside = options.temp_prefix + "aside-";
  for (const std::string& name : *names) {
    if (!std::string_view(name).starts_with(options.temp_prefix)) continue;
    auto st = dir->stat(name);
    // A directory counts as a leftover only under an aside name; other directories with the
    // temporary prefix stay untouched. When the stat fails the kind is unknown and the name is
    // still taken.
    if (st && st->kind == fsops::EntryKind::Dir && !std::string_view(name).starts_with(aside)) continue;
    out.push_back(Leftover{folder, name, scan::aside_holds_edit(*dir, name, options).has_value()});
  }
}

// The entry's own name in an aside name, when it is a valid name.
Name own_name(std::string_view leftover, std::string_view prefix) {
  const std::string aside = std::string(prefix) + "aside-";
  // The own name starts 17 characters after the aside prefix, and the strict comparison asks for
  // at least one character of it. With a 5-character temporary prefix the aside prefix has 11, so
  // a name of 28 characters falls through to "recovered", while one of 29 gives its last
  // character, if that is a valid name.
  if (leftover.starts_with(aside) && leftover.size() > aside.size() + 17) {
    auto n = Name::make(std::string(leftover.substr(aside.size() + 17)));
    if (n.ok()) return std::move(n).take();
  }
  return Name::trusted("recovered");
}

ObjectKind kind_of(fsops::EntryKind k) {
  switch (k) {
    case fsops::EntryKind::Dir:
      return ObjectKind::Dir;
    case fsops::EntryKind::Symlink:
      return ObjectKind::Symlink;
    default:
      return ObjectKind::File;
  }
}

// Records a kept edit as a copy of the object it was set aside from, so
// that identification takes it as a new object beside that one.
Result<void> record_copy(state::State& st, const fsops::Dir& root, const Leftover& left, const Name& name,
                         const Tree* base, const Tree* server) {
  // The file is looked up under its leftover name, so this has to run before keep_rescued_temp
  // gives it another one.
  const fsops::Dir dir = TOVIK_TRY(root.open_path(left.folder));
  const fsops::Stat stat = TOVIK_TRY(dir.stat(left.name));
  const ObjectKind kind = kind_of(stat.kind);
  // An intent already stored for this inode is used again under its own key, so a repeated attempt
  // does not give the same file a second copy id. Device and inode alone could match a later file
  // that got a freed inode number, so a recorded kind or birth time that differs rules the intent
  // out.
  for (const auto& [key, intent] : TOVIK_TRY(st.load_intents<CopyIntent>(engine::record::kCopyPrefix))) {
    if (intent.dev != stat.dev || intent.ino != stat.ino) continue;
    if (intent.is && (intent.is->kind != kind || intent.is->btime != stat.btime)) continue;
    return st.store_rows_with_intent(key, intent, {});
  }
  // The base is asked before the server's tree, and the first one with a live object at the
  // entry's former place supplies the object and revision the copy conflicts with. When neither
  // has one, nothing is recorded and the call still succeeds.
  for (const Tree* tree : {base, server}) {
    if (!tree) continue;
    Path path = left.folder;
    path.push_back(name);
    const auto object = tree->resolve(path);
    const Node* node = object ? tree->get_live(*object) : nullptr;
    if (!node) continue;
    CopyIntent intent;
    intent.copy = ObjectId::random();
    intent.dev = stat.dev;
    intent.ino = stat.ino;
    intent.is = CopyIs{kind, stat.btime};
    intent.conflict_of = ConflictOf{*object, node->rev};
    return st.store_rows_with_intent(engine::record::copy_key(intent), intent, {});
  }
  return ok();
}

}  // namespace

bool holds_change_back(const scan::ScanResult& scanned) {
  if (!scanned.unreadable.empty()) return true;
  for (const Skip& s : scanned.skips)
    if (s.kind == SkipKind::KeepsChanging || s.kind == SkipKind::VanishedDuringScan) return true;
  return false;
}

Result<scan::ScanResult> scan_root(root::Root& root, const ScanPhase& phase, std::vector<std::string>& notes,
                                   std::uint64_t& kept) {
  state::State& st = root.state();
  const auto arriving = TOVIK_TRY(st.load_intents<Arriving>(engine::record::kArrivingPrefix));

  scan::Options options;
  options.temp_prefix = root.temp_prefix();
  options.policy = phase.names;
  options.known = phase.known;
  options.expected = expected_of(arriving);
  options.excluded = phase.excluded;
  options.scope = phase.scope;
  options.handle_leftovers = true;
  options.collect_whole = phase.collect_whole;
  options.digest = phase.digest;
  options.clock = phase.clock;
  options.keep = phase.keep;
  // The number of readers follows the processor count of the clock in use, so a clock given by the
  // phase decides this too.
  options.readers = scan::readers_for((phase.clock ? *phase.clock : scan::Clock::system()).processors());
  options.sieve = phase.sieve;

  auto walk = [&]() -> Result<scan::ScanResult> {
    auto r = phase.scope ? scan::scan_scoped(root.dir(), options) : scan::scan(root.dir(), options);
    if (!r.ok()) return std::move(r).error().context("scanning the root");
    return r;
  };

  scan::ScanResult result = TOVIK_TRY(walk());
  progress::phase(local::Phase::Deciding);

  // The walk removed the leftovers it could and kept those holding an edit
  // in place; the rest are dealt with here, folder writable for a moment.
  std::vector<Leftover> leftovers;
  for (const auto& l : result.leftovers_left) leftovers.push_back(Leftover{l.folder, l.name, false});
  for (const auto& l : result.leftovers_kept) leftovers.push_back(Leftover{l.folder, l.name, true});
  // With the flag given, nothing on disk is touched here. Set to true, it ends the scan at once;
  // set to false, it means the list is empty and no arrivals need a look, so both loops below do
  // nothing and only the walks for changed folders can follow.
  if (phase.leftovers) {
    *phase.leftovers = !leftovers.empty() || (phase.check_arrivals && !arriving.empty() && !result.excluded.empty());
    if (*phase.leftovers) return result;
  }
  std::vector<Path> left_out;
  if (phase.check_arrivals && !arriving.empty() && !result.excluded.empty()) {
    left_out = arrival_folders(arriving, result.excluded, phase.base, phase.server);
    for (const Path& folder : left_out) left_out_leftovers(root.dir(), folder, options, leftovers);
  }
  bool changed = false;
  for (const Leftover& left : leftovers) {
    // All removals come before the first edit is handled, and a failed one ends the scan with the
    // edits still under their leftover names.
    if (left.edit) continue;
    auto removed = apply::remove_stale_temp(root, left.folder, left.name);
    if (!removed.ok()) return std::move(removed).error().context("removing a leftover temporary file");
    changed = true;
  }
  for (const Leftover& left : leftovers) {
    if (!left.edit) continue;
    const Name name = own_name(left.name, options.temp_prefix);
    // The intent is stored before the rename. If the run stops between the two, the next one finds
    // the same inode under its leftover name and takes up the stored intent.
    TOVIK_TRY(record_copy(st, root.dir(), left, name, phase.base, phase.server));
    ++kept;
    auto message = apply::keep_rescued_temp(root, left.folder, left.name, name, phase.date);
    if (!message.ok()) return std::move(message).error().context("keeping an edit from a leftover temporary file");
    std::string note = std::move(message).take();
    for (const Path& folder : left_out) {
      if (starts_with(left.folder, folder)) {
        note += ", in a folder this device leaves out, so it is not synced while it does";
        break;
      }
    }
    notes.push_back(std::move(note));
    changed = true;
  }
  // The earlier result still describes the disk before the removals and renames, so it is replaced
  // as a whole.
  if (changed) result = TOVIK_TRY(walk());
  // At most two more walks follow, so a root that keeps changing cannot hold the scan here for
  // ever. The last result is returned even if its folders changed again.
  if (result.folders_changed) {
    result = TOVIK_TRY(walk());
    if (result.folders_changed) result = TOVIK_TRY(walk());
  }
  return result;
}

}  // namespace tovik::sync
