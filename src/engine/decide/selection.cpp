/*
 * Decides what this device leaves out of a sync, from the ignore rules and a stored record of
 * excluded objects, kept local copies and unheld links. `Selection::view` cuts the out-of-view
 * links from the base and server trees and adjusts the rows to match; `View::settle` later trims
 * the cut base to the links each row holds. For entries on disk, `leaves_out` matches them against
 * rules and copies and notes the sightings, which `follow_copies` then uses to bring the record up
 * to date. The copy indexes hold positions in `record_.copies`, so they must change together with
 * that list.
 */
#include "engine/decide/selection.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "engine/state/state.h"
#include "protocol/json/json.h"
#include "protocol/metadata_json.h"
#include "protocol/ops_json.h"
#include "protocol/utf8.h"

namespace tovik::selection {
namespace {

// ---------------------------------------------------------------------------
// JSON forms

// A reason that is not UTF-8 is written with U+FFFD: the writer never fails.
struct LossyText : json::FormTag {
  static Result<void> read(json::Reader& r, std::string& v) { return r.read_string(v); }
  static void write(json::Writer& w, const std::string& v) { w.string(utf8::lossy(v)); }
};

// A set of object ids, written in ascending order, each once.
struct IdSet : json::FormTag {
  // Order and repeats in the text do not matter, since the set sorts the ids and drops duplicates.
  // Clearing first keeps ids already in the target from mixing with those read.
  static Result<void> read(json::Reader& r, std::set<ObjectId>& v) {
    v.clear();
    return r.read_seq([&](json::Reader& rr) -> Result<void> {
      ObjectId id;
      TOVIK_TRY(json::json_read(rr, id));
      v.insert(id);
      return ok();
    });
  }
  static void write(json::Writer& w, const std::set<ObjectId>& v) {
    w.begin_array();
    for (const ObjectId& id : v) json::json_write(w, id);
    w.end_array();
  }
};

const json::Record<KeptCopy> kKeptCopy = json::Record<KeptCopy>("KeptCopy")
                                             .required("dev", &KeptCopy::dev)
                                             .required("ino", &KeptCopy::ino)
                                             .optional("btime", &KeptCopy::btime)
                                             .skip_if_empty()
                                             .required("path", &KeptCopy::path)
                                             .optional("was", &KeptCopy::was)
                                             .skip_if_empty();

const json::Record<Unheld> kUnheld = json::Record<Unheld>("Unheld")
                                         .required("object", &Unheld::object)
                                         .required("link", &Unheld::link)
                                         .required("why", &Unheld::why, LossyText{})
                                         .required("twin", &Unheld::twin);

// `unheld` may be missing from a stored text and is not written when empty; the other two fields
// have to be there.
const json::Record<Excluded> kExcluded = json::Record<Excluded>("Excluded")
                                             .required("objects", &Excluded::objects, IdSet{})
                                             .required("copies", &Excluded::copies)
                                             .defaulted("unheld", &Excluded::unheld)
                                             .skip_if_empty();

// Every text of the record goes through a lossy form, so writing cannot fail.
template <class T>
std::string compact(const T& v) {
  return json::to_compact(v).take();
}

bool is_folder(const fsops::Stat& stat) { return stat.kind == fsops::EntryKind::Dir; }

}  // namespace

Result<void> json_read(json::Reader& r, KeptCopy& v) { return kKeptCopy.read(r, v); }
void json_write(json::Writer& w, const KeptCopy& v) { kKeptCopy.write(w, v); }
Result<void> json_read(json::Reader& r, Unheld& v) { return kUnheld.read(r, v); }
void json_write(json::Writer& w, const Unheld& v) { kUnheld.write(w, v); }
Result<void> json_read(json::Reader& r, Excluded& v) { return kExcluded.read(r, v); }
void json_write(json::Writer& w, const Excluded& v) { kExcluded.write(w, v); }

std::string Excluded::to_json() const { return compact(*this); }
std::string Excluded::objects_to_json() const {
  json::Writer w;
  IdSet::write(w, objects);
  return std::move(w).finish().take();
}
std::string Excluded::copies_to_json() const { return compact(copies); }
std::string Excluded::unheld_to_json() const { return compact(unheld); }

Result<Excluded> excluded_from_json(std::string_view text) { return json::read<Excluded>(text); }

// Three outcomes: a failed read of the store passes through as it is, no stored value means an
// empty record, and a text that does not parse is an error with context, so damage is not mistaken
// for an empty selection.
Result<Excluded> load_excluded(Result<std::optional<std::string>> stored) {
  if (!stored.ok()) return std::move(stored).error();
  if (!stored->has_value()) return Excluded{};
  return excluded_from_json(**stored).context("read the excluded folders");
}

Result<Excluded> Excluded::read(state::State& state) { return load_excluded(state.get(kExcludedKey)); }

// ---------------------------------------------------------------------------
// Inodes

bool same_inode(const KeptCopy& copy, const fsops::Stat& stat) {
  // File systems hand out a freed inode number again, so the number and device must also agree on
  // the birth time. An `ino` of 0 means the copy has no inode to match by, and only its path can
  // find it.
  return copy.ino != 0 && copy.ino == stat.ino && copy.dev == stat.dev && copy.btime == stat.btime;
}

bool holds_inode(const Row& row, const fsops::Stat& stat) {
  return row.fp.dev == stat.dev && row.fp.ino == stat.ino && row.fp.btime == stat.btime;
}

// `index_` points into the index owned by `own_`. The rows are kept by pointer, not copied, so
// they must outlive this object.
RowsByInode::RowsByInode(const Rows& rows)
    : rows_(&rows), own_(std::make_unique<const state::InodeIndex>(rows)), index_(own_.get()) {}

// The index narrows by device and inode only, so the birth time is compared here. `except` passes
// over one object's row, which lets `leaves_out` ask whether some other object holds the inode.
std::optional<ObjectId> RowsByInode::holder(const fsops::Stat& stat, const std::optional<ObjectId>& except) const {
  const state::InodeIndex::At at = index_->at(stat.dev, stat.ino);
  for (std::size_t i = 0; i < at.ids.size(); ++i) {
    if (except && at.ids[i] == *except) continue;
    if (at.rows[i]->fp.btime == stat.btime) return at.ids[i];
  }
  return std::nullopt;
}

std::vector<ObjectId> RowsByInode::holders(const fsops::Stat& stat) const {
  std::vector<ObjectId> out;
  const state::InodeIndex::At at = index_->at(stat.dev, stat.ino);
  for (std::size_t i = 0; i < at.ids.size(); ++i) {
    if (at.rows[i]->fp.btime == stat.btime) out.push_back(at.ids[i]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The view

TreeRef::TreeRef(Tree&& own) : own_(std::make_shared<const Tree>(std::move(own))), tree_(own_.get()) {}

// True only for an object that the cutting itself removed: live in at least one full tree and in
// neither cut one. An object that was in neither full tree to begin with gives false, so `view`
// keeps its row.
bool gone_filter(const ObjectId& id, const Tree& server, const Tree& base, const Tree& cut_server,
                 const Tree& cut_base) {
  if (id == kRootId) return false;
  if (!server.get_live(id) && !base.get_live(id)) return false;
  return !cut_server.get_live(id) && !cut_base.get_live(id);
}

namespace {

// What a walk of one tree cut away, and the tree that is left.
struct Walked {
  // Only the links where the walk stopped. What lies below a dropped folder is not listed here,
  // though it is missing from `tree` too unless another link reaches it.
  std::vector<std::pair<Link, ObjectId>> dropped;
  Tree tree;
};

// Walks the tree from the root, never below an out-of-view link: a link is
// out of view when `out_of_view` says so or the rules leave its path out.
template <class Pred>
Walked walk(const Tree& t, const rules::Rules& rules, Pred out_of_view) {
  Walked w;
  std::map<ObjectId, std::set<Link>> kept;
  std::set<ObjectId> entered = {kRootId};
  std::vector<std::pair<ObjectId, std::string>> stack = {{kRootId, std::string()}};
  const Tree::Children& children = t.children();
  while (!stack.empty()) {
    auto [folder, path] = std::move(stack.back());
    stack.pop_back();
    // The children are ordered by parent first, so one folder's entries are a contiguous run
    // starting at the lower bound.
    for (auto it = children.lower_bound(folder); it != children.end() && it->first.parent == folder; ++it) {
      const Link& link = it->first;
      const ObjectId& child = it->second;
      std::string child_path = path.empty() ? link.name.bytes() : path + "/" + link.name.bytes();
      const Node* node = t.find(child);
      const bool folder_child = node != nullptr && node->body.content.is_dir();
      if (out_of_view(child, link) || rules.excludes(std::string_view(child_path), folder_child)) {
        w.dropped.emplace_back(link, child);
        continue;
      }
      kept[child].insert(link);
      // A damaged tree may reach a folder twice: it is entered once.
      if (folder_child && entered.insert(child).second) stack.emplace_back(child, std::move(child_path));
    }
  }
  Tree::Nodes nodes;
  for (const auto& [id, node] : t.nodes()) {
    // The root and nodes without links are not reached through a link, so their absence from
    // `kept` does not mean they were cut; they pass unchanged.
    if (id == kRootId || node.links.empty()) {
      nodes.emplace_hint(nodes.end(), id, node);
    } else if (auto k = kept.find(id); k != kept.end()) {
      Node cut = node;
      // A node keeps just the links that were walked: a file linked as `a/x` and `b/x`, with
      // folder `b` out of view, stays with `a/x` alone.
      cut.links = std::move(k->second);
      nodes.emplace_hint(nodes.end(), id, std::move(cut));
    }
  }
  w.tree = Tree::from_nodes(std::move(nodes));
  return w;
}

// The object's links in a tree, when it is there with at least one.
void add_links(const Tree& t, const ObjectId& id, std::set<Link>& out) {
  if (const Node* node = t.find(id)) out.insert(node->links.begin(), node->links.end());
}

}  // namespace

// Changes `rows` as well as building the view: rows of objects that the cut removes are erased,
// and hidden links are added to the held sets of the rest. The cuts come first because every later
// step compares the full trees with the cut ones.
View Selection::view(const Tree& base, const Tree& server, Rows& rows) const {
  View v{TreeRef(base), TreeRef(server), {}, {}, {}, {}, {}, {}};
  // With nothing that can cut a tree, both trees pass whole and the rows stay untouched. Kept
  // copies are not tested because they affect only the matching of entries on disk.
  if (rules_.matcher() == nullptr && record_.objects.empty() && record_.unheld.empty()) return v;

  std::set<std::pair<ObjectId, Link>> unheld;
  for (const Unheld& u : record_.unheld) unheld.emplace(u.object, u.link);
  const auto unheld_at = [&](const ObjectId& id, const Link& link) {
    return !unheld.empty() && unheld.count({id, link}) != 0;
  };
  Walked cut_server = walk(server, rules_, [&](const ObjectId& id, const Link& link) {
    return record_.objects.count(id) != 0 || unheld_at(id, link);
  });
  // Unlike on the server side, an excluded object that still has a row stays in the base. It is
  // then present in the base and absent from the server's view, which is what puts it in `leaving`
  // below.
  Walked cut_base = walk(base, rules_, [&](const ObjectId& id, const Link& link) {
    return (record_.objects.count(id) != 0 && rows.count(id) == 0) || unheld_at(id, link);
  });
  const Tree& s2 = cut_server.tree;
  const Tree& b2 = cut_base.tree;

  for (const auto& [id, node] : server.nodes()) {
    if (id != kRootId && !node.links.empty() && !s2.get_live(id)) v.out.insert(id);
  }
  for (auto it = rows.begin(); it != rows.end();) {
    if (gone_filter(it->first, server, base, s2, b2)) {
      v.gone.push_back(it->first);
      it = rows.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [id, row] : rows) {
    std::set<Link> all, seen;
    add_links(base, id, all);
    add_links(server, id, all);
    if (all.empty()) continue;
    add_links(b2, id, seen);
    add_links(s2, id, seen);
    bool added = false;
    for (const Link& link : all) {
      if (seen.count(link)) continue;
      // An unset `held` must start from the full base links, because `settle` trims the base to
      // this set. With base links {a, b} and b hidden, starting from {b} alone would strip a from
      // the base as well.
      if (!row.held) {
        row.held.emplace();
        add_links(base, id, *row.held);
      }
      // `added` is true only when the set really grew. A hidden link that the base already had is
      // in the starting set, so it does not put the object in `unlinked`; one known only to the
      // server does.
      added |= row.held->insert(link).second;
    }
    if (added) v.unlinked.push_back(id);
  }
  for (const ObjectId& x : record_.objects) {
    if (!b2.get_live(x)) continue;
    // Takes the whole subtree, but passes over what the server's view still has, such as a file
    // that is also linked from a folder in view.
    for (const ObjectId& id : b2.subtree(x))
      if (id != kRootId && !s2.get_live(id)) v.leaving.insert(id);
  }
  for (const auto& [link, id] : cut_server.dropped) v.reserved.insert(link);
  // Names hidden on the server are still taken there. The folders in view that contain one are
  // collected in `holding`, except the root.
  for (const Link& link : v.reserved) {
    if (link.parent == kRootId) continue;
    const Node* parent = s2.get_live(link.parent);
    if (parent != nullptr && !parent->links.empty()) v.holding.insert(link.parent);
  }
  // The trees are moved out last, since `s2` and `b2` refer to them throughout the steps above.
  v.base = TreeRef(std::move(cut_base.tree));
  v.server = TreeRef(std::move(cut_server.tree));
  return v;
}

// Narrows each base node to the links its row holds: base links {a, b} with held {a} leave {a}. A
// row without a held set leaves its node alone, and a node with no link in common stays in the
// tree with none.
void View::settle(const Rows& rows) {
  std::vector<std::pair<ObjectId, std::set<Link>>> trimmed;
  for (const auto& [id, node] : base->nodes()) {
    if (id == kRootId || node.links.empty()) continue;
    const auto row = rows.find(id);
    if (row == rows.end() || !row->second.held) continue;
    const std::set<Link>& held = *row->second.held;
    if (std::includes(held.begin(), held.end(), node.links.begin(), node.links.end())) continue;
    std::set<Link> both;
    std::set_intersection(node.links.begin(), node.links.end(), held.begin(), held.end(),
                          std::inserter(both, both.end()));
    trimmed.emplace_back(id, std::move(both));
  }
  if (trimmed.empty()) return;
  // Works on a copy of the nodes and swaps in a new tree, because a `TreeRef` gives only read
  // access to a tree that others may share. `at` cannot miss: the ids were taken from this same
  // tree.
  Tree::Nodes nodes = base->nodes();
  for (auto& [id, links] : trimmed) nodes.at(id).links = std::move(links);
  base = TreeRef(Tree::from_nodes(std::move(nodes)));
}

// ---------------------------------------------------------------------------
// The selection

Selection::Selection(Excluded record, rules::Rules rules) : record_(std::move(record)), rules_(std::move(rules)) {
  index_copies();
}

// Needed after copies change in place, since an old path or inode would otherwise still lead to
// them. Copies without an inode are indexed by path only.
void Selection::index_copies() {
  copies_by_ino_.clear();
  copies_by_path_.clear();
  for (std::size_t i = 0; i < record_.copies.size(); ++i) {
    const KeptCopy& c = record_.copies[i];
    if (c.ino != 0) copies_by_ino_[c.ino].push_back(i);
    copies_by_path_.emplace(c.path, i);
  }
}

// The indexes are filled before the push because the move empties `copy.path`; `i` is the position
// the copy is about to take.
void Selection::append_copy(KeptCopy copy) {
  const std::size_t i = record_.copies.size();
  if (copy.ino != 0) copies_by_ino_[copy.ino].push_back(i);
  copies_by_path_.emplace(copy.path, i);
  record_.copies.push_back(std::move(copy));
}

std::optional<std::size_t> Selection::copy_by_inode(const fsops::Stat& stat) const {
  const auto it = copies_by_ino_.find(stat.ino);
  if (it == copies_by_ino_.end()) return std::nullopt;
  for (std::size_t i : it->second) {
    if (same_inode(record_.copies[i], stat)) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> Selection::copy_at(const Path& path) const {
  const auto it = copies_by_path_.find(path);
  if (it == copies_by_path_.end()) return std::nullopt;
  return it->second;
}

Result<void> Selection::store(state::State& state) const { return state.set(kExcludedKey, record_.to_json()); }

// Order matters: rules decide first, then a synced object wins over a kept copy, and only then
// does a copy hide the entry. Entries left out by a rule return before being added to `seen`, so
// `follow_copies` does not hear of them.
bool Selection::leaves_out(const Path& path, const fsops::Stat& stat, const View& view, const RowsByInode& rows,
                           std::vector<SeenCopy>& seen) const {
  if (rules_.excludes(path, is_folder(stat))) return true;
  if (record_.copies.empty()) return false;
  const std::optional<std::size_t> by_inode = copy_by_inode(stat);
  // The object the copy once was may still have a row, and that row must not pull the copy back
  // into the sync. This exemption needs an inode match: when only the path matches, `was` is unset
  // and any row found at the path or inode wins.
  const std::optional<ObjectId> was = by_inode ? record_.copies[*by_inode].was : std::nullopt;
  for (const Tree* t : {&view.base.get(), &view.server.get()}) {
    const std::optional<ObjectId> id = t->resolve(path);
    if (id && rows.rows().count(*id) != 0 && (!was || *was != *id)) return false;
  }
  if (rows.holder(stat, was)) return false;
  // The inode is tried first so that a renamed copy is still recognised. The path catches a copy
  // whose file was replaced, as when an editor saves by renaming a new file over the old.
  std::optional<std::size_t> copy = by_inode;
  if (!copy) copy = copy_at(path);
  if (!copy) return false;
  seen.push_back(SeenCopy{stat, path, *copy, by_inode.has_value()});
  return true;
}

// Answers without a view or rows, so it can say yes to an entry that `leaves_out` would keep as a
// synced object. Whatever `leaves_out` leaves out, this does too.
bool Selection::leaves_out_roughly(const Path& path, const fsops::Stat& stat) const {
  if (rules_.excludes(path, is_folder(stat))) return true;
  return copy_by_inode(stat).has_value() || copy_at(path).has_value();
}

// The positions in `seen` refer to the list as it was when `leaves_out` ran, so the record must
// not be reordered or shortened in between. Copies pushed below go at the end and leave those
// positions valid. Returns whether the record changed.
bool Selection::follow_copies(const std::vector<SeenCopy>& seen) {
  const std::vector<KeptCopy> before = record_.copies;
  std::set<std::size_t> found_by_inode;
  // Inode matches are gathered in a pass of their own, because the sighting by path may come
  // first. If a copy moves from `a/x` to `b/x` and a new file appears at `a/x`, the copy must
  // follow to `b/x` whichever was seen first.
  for (const SeenCopy& s : seen) {
    if (s.by_inode) found_by_inode.insert(s.copy);
  }
  for (const SeenCopy& s : seen) {
    if (s.by_inode || found_by_inode.count(s.copy) == 0) {
      KeptCopy& c = record_.copies[s.copy];
      c.path = s.path;
      c.dev = s.stat.dev;
      c.ino = s.stat.ino;
      c.btime = s.stat.btime;
      continue;
    }
    // Found by path while the copy itself was found elsewhere by inode:
    // something new stands at the copy's old place.
    const bool known = std::any_of(record_.copies.begin(), record_.copies.end(),
                                   [&](const KeptCopy& c) { return same_inode(c, s.stat); });
    // Guards against recording one inode twice, for example when a copy in the list already has
    // it. A new entry inherits `was` from the copy whose place it took.
    if (!known) {
      record_.copies.push_back(
          KeptCopy{s.stat.dev, s.stat.ino, s.stat.btime, s.path, record_.copies[s.copy].was});
    }
  }
  index_copies();
  return record_.copies != before;
}

// Drops the unheld links that no longer apply: the object or its link is gone from the tree, or,
// for a twin, the name on disk is now free or exactly the link's own. Where the disk cannot tell,
// as with a folder that does not open, the entry stays.
bool Selection::recheck_unheld(const fsops::Dir& root, const Tree& tree) {
  std::map<Path, std::vector<std::string>> listings;
  const auto keep = [&](const Unheld& u) {
    const Node* node = tree.get_live(u.object);
    if (node == nullptr || node->links.count(u.link) == 0) return false;
    if (!u.twin) return true;
    const std::optional<Path> path = tree.path_of_link(u.link);
    if (!path || path->empty()) return true;
    const Path parent(path->begin(), path->end() - 1);
    auto dir = root.open_path(parent);
    if (!dir.ok()) return true;
    const std::string& name = path->back().bytes();
    if (auto st = dir->stat(name); !st.ok() && st.error().code() == ENOENT) return false;
    auto listed = listings.find(parent);
    if (listed == listings.end()) {
      auto names = dir->list();
      listed = listings.emplace(parent, names.ok() ? std::move(names).take() : std::vector<std::string>()).first;
    }
    // The name answered `stat`, so the listing tells who holds it. On a case-insensitive volume
    // `A.txt` is found when only `a.txt` is listed: the twin still blocks it and the entry stays.
    // A failed listing is empty and also keeps it. The search relies on `list` returning sorted
    // names.
    return !std::binary_search(listed->second.begin(), listed->second.end(), name);
  };
  const std::size_t before = record_.unheld.size();
  std::vector<Unheld> kept;
  kept.reserve(before);
  for (Unheld& u : record_.unheld) {
    if (keep(u)) kept.push_back(std::move(u));
  }
  record_.unheld = std::move(kept);
  return record_.unheld.size() != before;
}

// A rule tied to a place stops matching when the folder moves: with `/a/tmp` and `a` moving to
// `b`, nothing excludes `b/tmp`. Such an entry becomes a kept copy, recorded at its old path; its
// inode lets `leaves_out` find it after the move. Only entries directly inside a folder listed in
// `moves` are considered.
std::vector<Path> Selection::keep_out_what_moves(const fsops::Dir& root, const std::vector<Path>& left_out,
                                                 const std::map<Path, Path>& moves, const RowsByInode& rows) {
  std::vector<Path> kept;
  for (const Path& p : left_out) {
    if (p.empty()) continue;
    const Path folder(p.begin(), p.end() - 1);
    const auto move = moves.find(folder);
    if (move == moves.end()) continue;
    auto dir = root.open_path(folder);
    if (!dir.ok()) continue;
    auto stat = dir->stat(p.back().bytes());
    if (!stat.ok()) continue;
    Path moved = move->second;
    moved.push_back(p.back());
    const bool folder_entry = is_folder(*stat);
    if (!rules_.excludes(p, folder_entry) || rules_.excludes(moved, folder_entry)) continue;
    if (copy_by_inode(*stat)) continue;
    std::optional<ObjectId> was = rows.holder(*stat);
    // A kept copy matches by inode and exempts the row of `was`, so recording a hard-linked file
    // would also leave out its other, possibly synced names. Folders are not tested, as their link
    // count may simply reflect subfolders.
    if (was && !folder_entry && stat->nlink > 1) continue;
    append_copy(KeptCopy{stat->dev, stat->ino, stat->btime, p, was});
    kept.push_back(p);
  }
  return kept;
}

std::string kept_out_notice(const Path& path) {
  return name::display_path(path) +
         ": its folder is moving, and the rule that leaves it out would not match there; it stays out, and "
         "`tovik include --merge` brings it in";
}

}  // namespace tovik::selection
