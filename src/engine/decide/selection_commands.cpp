#include "engine/decide/selection_commands.h"

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "engine/decide/selection.h"
#include "engine/fs/fsops.h"
#include "engine/state/root.h"
#include "engine/state/state.h"

namespace tovik::selection {
namespace {

constexpr std::string_view kNothingToCheck =
    "that is not on the server, so there is nothing to exclude, and nothing was synced; a rule in .tovik/ignore "
    "keeps a local path from being uploaded";
constexpr std::string_view kNothingToExclude =
    "that is not on the server, so there is nothing to exclude; a rule in .tovik/ignore keeps a local path from "
    "being uploaded";
constexpr std::string_view kAlreadyExcluded =
    "that is already excluded; a copy left here is yours to delete, and that means nothing to the server";
constexpr std::string_view kNotAgreed =
    "this device and the server do not agree yet about what is at that path, and nothing was changed. `tovik "
    "sync` would settle that, and send the server whatever was deleted or moved here. If that is not wanted, put "
    "it back first, or leave the path out with a rule in .tovik/ignore, which needs no agreement";
constexpr std::string_view kNotExcluded =
    "that was not excluded with `tovik exclude`, here or on the server; a rule in .tovik/ignore comes out by "
    "editing that file";
constexpr std::string_view kCopyThere =
    "a copy from when this was excluded is at that path, and nothing was changed. Merging it uploads whatever "
    "differs from the server, including what has been deleted there since, and keeps both versions of what "
    "changed: to do that, pass --merge. Otherwise delete or move it first";

// What a command works from: the stored base and rows, and the server's
// current tree.
struct Trees {
  Tree base;
  Rows rows;
  Tree server;
};

Result<Trees> load_trees(root::Root& root, const CatchUp& catch_up) {
  auto [base, rows] = TOVIK_TRY(root.state().load_base_and_rows());
  Tree server = base;
  TOVIK_TRY(catch_up(root, server));
  return Trees{std::move(base), std::move(rows), std::move(server)};
}

// The server's current tree alone.
Result<Tree> server_tree(root::Root& root, const CatchUp& catch_up) {
  Tree tree = TOVIK_TRY(root.state().load_base());
  TOVIK_TRY(catch_up(root, tree));
  return tree;
}

// The entry at the path, not following a link at its end; none when
// anything fails, the root's own path included.
std::optional<fsops::Stat> stat_path(const fsops::Dir& root, const Path& path) {
  if (path.empty()) return std::nullopt;
  auto parent = root.open_path(std::span<const Name>(path.data(), path.size() - 1));
  if (!parent.ok()) return std::nullopt;
  auto st = parent->stat(path.back().bytes());
  if (!st.ok()) return std::nullopt;
  return std::move(st).take();
}

// The folder at the path, opened below the root without following links.
Result<fsops::Dir> open_folder(const fsops::Dir& root, const Path& path) { return root.open_path(path); }

bool vanished(const Error& e) { return e.kind() == ErrorKind::Os && e.code() == ENOENT; }

// Visits every entry below the folder, depth first, each stat'ed without
// following links; a folder is entered after it is visited. Entries that
// vanish meanwhile (or folders replaced by something else) are skipped; any
// other failure ends the walk and comes back as it is. Holds one open
// folder per level.
Result<void> each_below(const fsops::Dir& folder, const std::function<Result<void>(const fsops::Stat&)>& visit) {
  struct Level {
    fsops::Dir dir;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  {
    fsops::Dir top = TOVIK_TRY(folder.open_path(std::span<const Name>()));
    std::vector<std::string> names = TOVIK_TRY(top.list());
    stack.push_back(Level{std::move(top), std::move(names), 0});
  }
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = level.names[level.next++];
    Result<fsops::Stat> st = level.dir.stat(name);
    if (!st.ok()) {
      if (vanished(st.error())) continue;
      return std::move(st).error();
    }
    TOVIK_TRY(visit(*st));
    if (st->kind != fsops::EntryKind::Dir) continue;
    Result<fsops::Dir> child = level.dir.open_dir(name);
    if (!child.ok()) {
      const int code = child.error().kind() == ErrorKind::Os ? child.error().code() : 0;
      if (code == ENOENT || code == ENOTDIR || code == ELOOP) continue;
      return std::move(child).error();
    }
    Result<std::vector<std::string>> names = child->list();
    if (!names.ok()) {
      if (vanished(names.error())) continue;
      return std::move(names).error();
    }
    stack.push_back(Level{std::move(child).take(), std::move(names).take(), 0});
  }
  return ok();
}

// Whether this device and the server agree about the object at the path:
// the entry there is the object's row (or, without a row, nothing or an
// entry no row holds), the base and the server hold the same nodes at and
// below it, and nothing below a folder there is a synced object from
// outside (moved in and not yet synced).
Result<bool> agree(const root::Root& root, const Path& path, const ObjectId& x, const Trees& t,
                   const RowsByInode& by_inode, const std::optional<fsops::Stat>& entry) {
  if (const auto row = t.rows.find(x); row != t.rows.end()) {
    if (!entry || entry->dev != row->second.fp.dev || entry->ino != row->second.fp.ino) return false;
  } else if (entry && by_inode.holder(*entry)) {
    return false;
  }
  const std::set<ObjectId> below = t.server.subtree(x);
  // What this device never had (none of it in the base, no row of it, as
  // before a root's first sync) cannot have changed here: only the server's
  // side counts, and the entry there is not one of it.
  const bool never_here = std::none_of(below.begin(), below.end(), [&](const ObjectId& id) {
    return t.base.find(id) != nullptr || t.rows.count(id) != 0;
  });
  if (!never_here) {
    if (t.base.subtree(x) != below) return false;
    for (const ObjectId& id : below) {
      const Node* in_base = t.base.find(id);
      const Node* on_server = t.server.find(id);
      if (in_base == nullptr || on_server == nullptr || !(*in_base == *on_server)) return false;
    }
  }
  if (!entry || entry->kind != fsops::EntryKind::Dir) return true;
  Result<fsops::Dir> folder = open_folder(root.dir(), path);
  if (!folder.ok()) {
    // Gone or replaced since it was stat'ed: nothing below to look at.
    const int code = folder.error().kind() == ErrorKind::Os ? folder.error().code() : 0;
    if (code == ENOENT || code == ENOTDIR || code == ELOOP) return true;
    return std::move(folder).error();
  }
  bool moved_in = false;
  TOVIK_TRY(each_below(*folder, [&](const fsops::Stat& st) -> Result<void> {
    if (moved_in) return ok();
    for (const ObjectId& id : by_inode.holders(st)) {
      if (below.count(id) == 0) moved_in = true;
    }
    return ok();
  }));
  return !moved_in;
}

// The record stored with rows dropped, in one transaction.
Result<void> store(root::Root& root, const Excluded& record, const std::vector<ObjectId>& dropped,
                   const state::RowList& rows = {}) {
  return root.state().store_rows_and_set(rows, dropped, kExcludedKey, record.to_json());
}

// The objects at and below `x` that the base holds and that have no row:
// while excluded they were out of view, and taken back without a row the
// next sync would take their absence here for deletions and send those to
// the server. A row that holds each at no place lets the server's object
// arrive instead. Rows dropped in the same write count as none, and are
// replaced.
state::RowList held_nowhere(const Trees& t, const ObjectId& x, std::vector<ObjectId>& dropped) {
  state::RowList rows;
  const std::set<ObjectId> going(dropped.begin(), dropped.end());
  for (const ObjectId& id : t.base.subtree(x)) {
    if (id == kRootId || !t.base.get_live(id) || (t.rows.count(id) != 0 && going.count(id) == 0)) continue;
    std::erase(dropped, id);
    Row row;
    row.held = std::set<Link>{};
    rows.emplace_back(id, std::move(row));
  }
  return rows;
}

// The server object at the path other than the root.
std::optional<ObjectId> object_at(const Tree& server, const Path& path) {
  const std::optional<ObjectId> id = server.resolve(path);
  if (!id || *id == kRootId) return std::nullopt;
  return id;
}

}  // namespace

Result<void> check_excludable(root::Root& root, const Path& path, const CatchUp& catch_up) {
  const Tree server = TOVIK_TRY(server_tree(root, catch_up));
  if (!object_at(server, path)) return Error::other(std::string(kNothingToCheck));
  return ok();
}

Result<void> exclude(root::Root& root, const Path& path, bool remove_local, const CatchUp& catch_up) {
  const Trees t = TOVIK_TRY(load_trees(root, catch_up));
  const std::optional<ObjectId> x = object_at(t.server, path);
  if (!x) return Error::other(std::string(kNothingToExclude));
  Excluded record = TOVIK_TRY(Excluded::read(root.state()));
  if (record.objects.count(*x) != 0) return Error::other(std::string(kAlreadyExcluded));

  const RowsByInode by_inode(t.rows);
  const std::optional<fsops::Stat> entry = stat_path(root.dir(), path);
  if (!TOVIK_TRY(agree(root, path, *x, t, by_inode, entry))) return Error::other(std::string(kNotAgreed));

  KeptCopy copy{0, 0, std::nullopt, path, std::nullopt};
  std::vector<ObjectId> dropped;
  if (!remove_local) {
    const std::set<ObjectId> below = t.server.subtree(*x);
    for (const ObjectId& id : below) {
      if (t.rows.count(id) != 0) dropped.push_back(id);
    }
    // Dropping rows changes nothing on the disk, so the entry is stat'ed
    // again before the one transaction that drops them.
    if (const std::optional<fsops::Stat> now = stat_path(root.dir(), path)) {
      copy.dev = now->dev;
      copy.ino = now->ino;
      copy.btime = now->btime;
    }
  }
  const bool known = std::any_of(record.copies.begin(), record.copies.end(), [&](const KeptCopy& c) {
    return c.dev == copy.dev && c.ino == copy.ino && c.btime == copy.btime && c.path == copy.path && !c.was;
  });
  if (!known) record.copies.push_back(std::move(copy));
  record.objects.insert(*x);
  return store(root, record, dropped);
}

Result<void> include(root::Root& root, const Path& path, bool merge, const CatchUp& catch_up) {
  const Trees t = TOVIK_TRY(load_trees(root, catch_up));
  Excluded record = TOVIK_TRY(Excluded::read(root.state()));
  std::optional<ObjectId> x = object_at(t.server, path);
  if (x && record.objects.count(*x) == 0) x.reset();

  // The root itself is never excluded, and a copy whose path was cleared is
  // not at the root's path.
  const std::optional<fsops::Stat> entry = stat_path(root.dir(), path);
  std::optional<std::size_t> found;
  if (!path.empty()) {
    for (std::size_t i = 0; i < record.copies.size() && !found; ++i) {
      const KeptCopy& c = record.copies[i];
      if (c.path == path || (entry && same_inode(c, *entry))) found = i;
    }
  }
  if (!found) {
    if (!x) return Error::other(std::string(kNotExcluded));
    record.objects.erase(*x);
    std::vector<ObjectId> none;
    const state::RowList held = held_nowhere(t, *x, none);
    return store(root, record, none, held);
  }

  const std::size_t c = *found;
  bool remove_copy = true;
  std::vector<ObjectId> dropped;
  if (!entry) {
    if (record.copies[c].ino != 0) {
      // Kept out by inode wherever it went.
      record.copies[c].path.clear();
      remove_copy = false;
    }
  } else {
    const bool is_copy = same_inode(record.copies[c], *entry);
    const RowsByInode by_inode(t.rows);
    if (is_copy || !by_inode.holder(*entry)) {
      if (!merge) return Error::other(std::string(kCopyThere));
      // A copy kept from a synced object comes in as new: the rows that
      // hold what is below it go. A file has nothing below it.
      if (is_copy && record.copies[c].was && entry->kind == fsops::EntryKind::Dir) {
        const fsops::Dir folder = TOVIK_TRY(open_folder(root.dir(), path));
        std::set<ObjectId> holding;
        TOVIK_TRY(each_below(folder, [&](const fsops::Stat& st) -> Result<void> {
          for (const ObjectId& id : by_inode.holders(st)) holding.insert(id);
          return ok();
        }));
        dropped.assign(holding.begin(), holding.end());
      }
    }
  }
  if (remove_copy) record.copies.erase(record.copies.begin() + static_cast<std::ptrdiff_t>(c));
  if (!x) return store(root, record, dropped);
  record.objects.erase(*x);
  // A copy merged in meets the server's objects as new entries at their
  // places: the round pairs folders and equal files, and keeps both where
  // they differ.
  const state::RowList held = held_nowhere(t, *x, dropped);
  return store(root, record, dropped, held);
}

Result<ExcludedPaths> excluded_paths(root::Root& root, const CatchUp& catch_up) {
  const Trees t = TOVIK_TRY(load_trees(root, catch_up));
  const Excluded record = TOVIK_TRY(Excluded::read(root.state()));
  ExcludedPaths out;
  for (const ObjectId& id : record.objects) {
    const Node* node = t.server.get_live(id);
    if (node == nullptr) continue;
    for (const Link& link : node->links) {
      if (std::optional<Path> p = t.server.path_of_link(link)) out.objects.push_back(std::move(*p));
    }
  }
  const RowsByInode by_inode(t.rows);
  for (const KeptCopy& c : record.copies) {
    if (c.path.empty()) continue;
    const std::optional<fsops::Stat> entry = stat_path(root.dir(), c.path);
    const bool present = entry && (same_inode(c, *entry) || !by_inode.holder(*entry));
    out.copies.push_back(CopyPlace{c.path, present});
  }
  return out;
}

}  // namespace tovik::selection
