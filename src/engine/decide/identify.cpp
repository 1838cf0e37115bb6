/*
 * Decides which known object each scanned entry is, then builds this device's side of the merge
 * from that. The evidence is tried in turn: the inode of a copy made here, a surviving inode, the
 * place, and only then a new id. Once ids are fixed, it works out what device and server agree on,
 * builds the nodes, drops those with no known parent, and last carries over objects the scan did
 * not read. The stages share claimed_, slots_, folder_ids_ and out_, and later ones rely on what
 * earlier ones put there, so their order matters.
 */
#include "engine/decide/identify.h"

#include <algorithm>
#include <deque>
#include <span>
#include <string_view>
#include <unordered_set>

#include "engine/decide/merge_notices.h"
#include "engine/fs/metadata.h"
#include "protocol/tree.h"

namespace tovik::identify {
namespace {

const ObjectId kRoot{};

DevIno key_of(const Fingerprint& fp) { return {fp.dev, fp.ino}; }

// Paths looked up by their names, also by a part of a longer path.
struct PathHash {
  using is_transparent = void;
  // The hash is taken over the names one by one, and the overload for Path forwards here, because
  // a lookup by span finds a key only when both forms hash alike.
  std::size_t operator()(std::span<const Name> names) const noexcept {
    std::size_t h = names.size();
    for (const Name& n : names)
      h = (h ^ std::hash<std::string_view>()(n.view())) * 0x100000001b3ull;
    return h;
  }
  std::size_t operator()(const Path& p) const noexcept { return (*this)(std::span<const Name>(p)); }
};
struct PathEq {
  using is_transparent = void;
  static bool same(std::span<const Name> a, std::span<const Name> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  bool operator()(const Path& a, const Path& b) const { return a == b; }
  bool operator()(const Path& a, std::span<const Name> b) const { return same(a, b); }
  bool operator()(std::span<const Name> a, const Path& b) const { return same(a, b); }
};

bool same_btime(const std::optional<Timestamp>& a, const std::optional<Timestamp>& b) {
  return a == b;
}

bool live(const Tree& tree, const ObjectId& id) { return tree.get_live(id) != nullptr; }

// The children of `parent` in a tree's link index.
template <class F>
void each_child(const Tree& tree, const ObjectId& parent, F&& f) {
  // The index is ordered by parent, so the children form one run: lower_bound finds its start and
  // the first other parent ends it.
  const Tree::Children& children = tree.children();
  for (auto it = children.lower_bound(parent); it != children.end() && it->first.parent == parent;
       ++it)
    f(it->second);
}

class Identifier {
 public:
  // Keeps references to its arguments, so they must outlive run. `take`, when given, is the scan's
  // own entry list, from which local_side moves entries out instead of copying them.
  Identifier(const scan::ScanResult& scan, const Tree& base, const Tree& server, const Rows& rows,
             const CopyIntents& copies, const ArrivingRecords& arriving,
             const std::set<OpId>& confirmed, const NewId& new_id, const state::InodeIndex* by_inode,
             std::vector<std::optional<scan::Scanned>>* take = nullptr)
      : scan_(scan),
        take_(take),
        base_(base),
        server_(server),
        rows_(rows),
        copies_(copies),
        arriving_(arriving),
        confirmed_(confirmed),
        new_id_(new_id),
        by_inode_(by_inode) {}

  Identified run() {
    build_indexes();
    by_copies();
    by_inodes();
    places_and_new_ids(entry_order());
    base_side();
    local_side();
    drop_orphans();
    carries();
    return std::move(out_);
  }

 private:
  const scan::Scanned* entry(std::size_t i) const {
    const auto& e = scan_.entries[i];
    return e ? &*e : nullptr;
  }

  // True only for the first entry that asks for an id. The matching stages fill a slot only on
  // true, so an object already taken is refused to later entries.
  bool claim(const ObjectId& id) { return claimed_.insert(id).second; }

  void build_indexes() {
    if (by_inode_ == nullptr) by_inode_ = &own_by_inode_.emplace(rows_);
    for (const auto& [key, intent] : copies_) {
      // These maps hold pointers into the caller's records, which therefore must not change during
      // the run.
      copies_by_inode_[DevIno{intent.dev, intent.ino}] = &intent;
      copies_by_id_[intent.copy] = &intent;
    }
    for (const auto& [id, row] : rows_)
      if (row.synced)
        for (const Link& l : row.synced->links) rows_by_place_[l] = id;
    for (const auto& [id, record] : arriving_)
      for (const Link& l : record.links) arrivals_by_place_[l] = &record;
    claimed_.reserve(scan_.entries.size() + 1);
    // Claiming the root up front keeps it from being matched to an entry, and the empty path below
    // is the start from which link_of reaches top-level entries.
    claimed_.insert(kRoot);
    slots_.assign(scan_.entries.size(), std::nullopt);
    folder_ids_.emplace(Path{}, kRoot);
  }

  // An entry at the inode of a copy this device made is that copy, while
  // its kind and birth time still match.
  void by_copies() {
    if (copies_by_inode_.empty()) return;
    for (std::size_t i = 0; i < scan_.entries.size(); ++i) {
      const scan::Scanned* e = entry(i);
      if (!e) continue;
      const auto it = copies_by_inode_.find(key_of(e->fp));
      if (it == copies_by_inode_.end()) continue;
      const CopyIntent& c = *it->second;
      // Inode numbers are reused, so a recorded kind and birth time must still match; an intent
      // without them is taken on the inode alone.
      if (c.is && (e->content.kind() != c.is->kind || !same_btime(e->fp.btime, c.is->btime)))
        continue;
      if (claim(c.copy)) slots_[i] = c.copy;
    }
  }

  // An object keeps its identity while its inode survives.
  void by_inodes() {
    for (std::size_t i = 0; i < scan_.entries.size(); ++i) {
      const scan::Scanned* e = entry(i);
      // An entry matched as a copy keeps that id. When no object at the inode is chosen, the slot
      // stays empty and the place decides later.
      if (!e || slots_[i]) continue;
      const state::InodeIndex::At at = by_inode_->at(e->fp.dev, e->fp.ino);
      if (at.empty()) continue;
      const auto choice = notices::choose_at_inode(e->fp, e->fp.btime, e->content, at.ids,
                                                   rows_, rows_, claimed_);
      if (choice && claim(choice->object)) slots_[i] = choice->object;
    }
  }

  // Folders before everything else, shallower first; ties in scan order.
  std::vector<std::size_t> entry_order() const {
    std::vector<std::pair<std::pair<bool, std::size_t>, std::size_t>> keyed;
    keyed.reserve(scan_.entries.size());
    for (std::size_t i = 0; i < scan_.entries.size(); ++i) {
      const scan::Scanned* e = entry(i);
      if (!e) continue;
      std::size_t depth = 0;
      if (!e->paths.empty()) {
        depth = e->paths.front().size();
        for (const Path& p : e->paths) depth = std::min(depth, p.size());
      }
      // False sorts before true, so folders come first: folders at depths 1 and 2 and a file at
      // depth 1 get (false, 1), (false, 2) and (true, 1), in that order. places_and_new_ids needs
      // a folder's id before it looks up what lies in it.
      keyed.push_back({{!e->content.is_dir(), depth}, i});
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::size_t> order;
    order.reserve(keyed.size());
    for (const auto& k : keyed) order.push_back(k.second);
    return order;
  }

  const ObjectId* folder_at(std::span<const Name> path) const {
    const auto it = folder_ids_.find(path);
    return it == folder_ids_.end() ? nullptr : &it->second;
  }

  // The link of a path whose folder is known, else none.
  std::optional<Link> link_of(const Path& path) const {
    if (path.empty()) return std::nullopt;
    const ObjectId* parent = folder_at(std::span<const Name>(path).first(path.size() - 1));
    if (!parent) return std::nullopt;
    return Link(*parent, path.back());
  }

  // Whether the row says its object never reached this place here: held
  // away from it and never synced. What stands there was made here, beside
  // the server's object, not from it.
  static bool never_here(const Row& row, const Link& l) {
    return !row.synced && row.held && !row.held->contains(l);
  }

  bool row_has_kind(const ObjectId& id, ObjectKind kind) const {
    const auto it = rows_.find(id);
    return it != rows_.end() && it->second.content.kind() == kind;
  }

  // The object standing at a place: arriving there, agreed there in the
  // base view, or agreed there by the rows.
  std::optional<ObjectId> candidate_at(const Link& l, ObjectKind kind) const {
    // An arrival is tried first, then the base, then the rows. The kind must match in each case,
    // so a folder standing where a file was agreed does not take the file's identity. An arrival
    // already claimed is passed over here; for the other two sources the caller's claim settles
    // it.
    if (const auto a = arrivals_by_place_.find(l); a != arrivals_by_place_.end()) {
      const Arriving& record = *a->second;
      if (record.body.content.kind() == kind && !claimed_.count(record.object))
        return record.object;
    }
    if (const auto b = base_.child(l.parent, l.name)) {
      const Node* node = base_.find(*b);
      const auto row = rows_.find(*b);
      // The base alone is not enough: a row must exist too, and it must not say that the object
      // was held away from this place.
      if (node && node->body.content.kind() == kind && row != rows_.end() && !never_here(row->second, l))
        return *b;
    }
    if (const auto r = rows_by_place_.find(l); r != rows_by_place_.end())
      if (row_has_kind(r->second, kind)) return r->second;
    return std::nullopt;
  }

  void places_and_new_ids(const std::vector<std::size_t>& order) {
    identified_.reserve(order.size());
    for (const std::size_t i : order) {
      const scan::Scanned& e = *entry(i);
      const ObjectKind kind = e.content.kind();
      std::optional<ObjectId> id = slots_[i];
      if (!id) {
        // The paths are tried in order and the first with an unclaimed candidate decides, so a
        // file with two names is still recognised when only one of them is known.
        for (const Path& path : e.paths) {
          const auto l = link_of(path);
          if (!l) continue;
          const auto c = candidate_at(*l, kind);
          if (c && claim(*c)) {
            id = *c;
            break;
          }
        }
      }
      if (!id) {
        id = new_id_(e);
        claim(*id);
      }
      slots_[i] = id;
      // Recorded under each of its paths, for the deeper entries that come later in the order. A
      // new folder is recorded too, so its children can be linked at once.
      if (kind == ObjectKind::Dir)
        for (const Path& path : e.paths) folder_ids_.insert_or_assign(path, *id);
      identified_.emplace_back(i, *id);
    }
  }


  // Fills out_.shared with what device and server are taken to agree on; local_node reads it
  // afterwards to choose the metadata it compares with. A row that was never synced adds nothing.
  void base_side() {
    for (const auto& [id, row] : rows_) {
      if (!row.synced) continue;
      const Synced& s = *row.synced;
      // An object held at places where it was not synced has no base here
      // unless the scan found it. The root has no places: it is never held
      // away from them.
      if (row.held && !claimed_.count(id)) {
        bool any = false;
        for (const Link& l : *row.held)
          if (s.links.count(l)) {
            any = true;
            break;
          }
        if (!any) continue;
      }
      if (!s.commit || confirmed_.count(*s.commit)) {
        out_.shared.emplace_hint(out_.shared.end(), id, Shared{s.body, s.links});
        continue;
      }
      // A commit of this device the round has not seen confirmed: what the
      // server holds decides.
      const Node* on_server = server_.get_live(id);
      if (!on_server) continue;
      // Body and links are judged apart: if the server has renamed the object but holds the same
      // content and metadata, the body is shared and the links are not. With neither equal there
      // is no entry at all.
      Shared entry;
      if (on_server->body.content == s.body.content &&
          on_server->body.metadata == s.body.metadata)
        entry.body = s.body;
      if (on_server->links == s.links) entry.links = s.links;
      if (!entry.body && !entry.links) continue;
      out_.shared.emplace_hint(out_.shared.end(), id, std::move(entry));
    }
  }

  // Every identified entry's node, with the entry kept beside it: taken
  // from the scan when the caller gave it up, else copied. In id order
  // (each id is identified once), so that the lookups in the rows and trees
  // walk them in their own order and the sides grow at their ends.
  void local_side() {
    if (local_node(kRoot, scan_.root, {})) out_.scanned.insert_or_assign(kRoot, scan_.root);
    std::sort(identified_.begin(), identified_.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [i, id] : identified_) {
      const scan::Scanned& e = *entry(i);
      std::set<Link> links;
      for (const Path& path : e.paths)
        if (auto l = link_of(path)) links.insert(std::move(*l));
      if (links.empty() || !local_node(id, e, std::move(links))) continue;
      // take_ points at the same list that `e` refers into, so the move comes last, after
      // local_node has read the entry. carries reads only the scan's lists of paths and inodes and
      // its flags, not its entries.
      if (take_ != nullptr)
        out_.scanned.insert_or_assign(out_.scanned.end(), id, std::move(*(*take_)[i]));
      else
        out_.scanned.insert_or_assign(out_.scanned.end(), id, e);
    }
  }

  // The live node of the base view, else of the server view, unless its
  // revision is all zero.
  const Node* agreed_node(const ObjectId& id) const {
    const Node* n = base_.get_live(id);
    if (!n) n = server_.get_live(id);
    if (n && n->rev == RevisionId{}) return nullptr;
    return n;
  }

  // Adds the node of a scanned entry; false when the entry makes none.
  bool local_node(const ObjectId& id, const scan::Scanned& e, std::set<Link> links) {
    // An object live in neither tree makes no node while its entry is incomplete, nor when
    // only_excluded is set and the server has nothing at any of its paths. Known objects skip
    // these tests, so that they do not look deleted.
    if (id != kRoot && !live(base_, id) && !live(server_, id)) {
      if (e.incomplete) return false;
      if (e.only_excluded &&
          std::none_of(e.paths.begin(), e.paths.end(),
                       [&](const Path& p) { return server_.resolve(p).has_value(); }))
        return false;
    }
    LNode node;
    node.links = std::move(links);
    node.content = e.content;
    node.carried = false;
    if (const auto c = copies_by_id_.find(id); c != copies_by_id_.end())
      node.conflict_of = c->second->conflict_of;

    const Metadata& scanned = e.metadata;
    const auto row = rows_.find(id);
    const Synced* s = row != rows_.end() && row->second.synced ? &*row->second.synced : nullptr;
    const auto shared = out_.shared.find(id);
    const RevisionBody* b =
        shared != out_.shared.end() && shared->second.body ? &*shared->second.body : nullptr;
    if (s && b) {
      // The scanned metadata of an incomplete entry is not used; the agreed values stand in, so
      // the gap does not show as a local change.
      if (e.incomplete) {
        node.stored = node.apply_from = b->metadata;
      } else if (s->unapplied) {
        // The scanned values are kept out of `stored`, so they do not count as an edit made here;
        // apply_from still tells what the disk holds.
        node.stored = b->metadata;
        node.apply_from = scanned;
      } else if (s->folder_time) {
        // The recorded time takes the place of the scanned one before the rebase, so that the
        // folder's time on disk does not enter `stored`. With folder_time 100 and a scanned mtime
        // of 200, the rebase sees 100 and apply_from ends with 200.
        Metadata local = scanned;
        local.mtime = *s->folder_time;
        node.stored = engine::metadata::rebase_local_changes(b->metadata, s->applied, local);
        node.apply_from = node.stored;
        node.apply_from.mtime = scanned.mtime;
      } else {
        node.stored = engine::metadata::rebase_local_changes(b->metadata, s->applied, scanned);
        node.apply_from = node.stored;
      }
    } else if (const Node* n = agreed_node(id)) {
      // The agreed body is not usable here, but a tree has the object. If the row still knows what
      // was applied, the scan is rebased on it; otherwise nothing tells which side changed, and
      // for a complete entry the two sets of metadata are joined.
      if (row != rows_.end() && row->second.applied && !e.incomplete) {
        node.stored =
            engine::metadata::rebase_local_changes(n->body.metadata, *row->second.applied, scanned);
        node.apply_from = node.stored;
      } else if (e.incomplete) {
        node.stored = node.apply_from = n->body.metadata;
      } else {
        node.stored = merge::join_metadata(n->body.metadata, scanned, !e.content.file(),
                                           "this device")
                          .metadata;
        node.apply_from = scanned;
      }
    } else {
      node.stored = node.apply_from = scanned;
    }
    out_.nodes.insert_or_assign(out_.nodes.end(), id, std::move(node));
    return true;
  }

  // Nodes whose every link hangs under nothing known go, until none is left.
  void drop_orphans() {
    // A scanned child may hang under a folder that made no node, for example a new folder whose
    // entry is incomplete. Its children go here, then theirs in turn. carries runs later, so the
    // nodes it adds are not tested.
    LocalSide& nodes = out_.nodes;
    const auto supported_from = [&](const ObjectId& parent) {
      return parent == kRoot || nodes.count(parent) || live(base_, parent) || live(server_, parent);
    };
    const auto orphan = [&](const LNode& n) {
      return std::none_of(n.links.begin(), n.links.end(),
                          [&](const Link& l) { return supported_from(l.parent); });
    };
    std::unordered_map<ObjectId, std::vector<ObjectId>, keyed_hash::Seeded> children;
    std::deque<ObjectId> gone;
    for (const auto& [id, n] : nodes) {
      if (id == kRoot) continue;
      for (const Link& l : n.links) children[l.parent].push_back(id);
      if (orphan(n)) gone.push_back(id);
    }
    while (!gone.empty()) {
      const ObjectId id = gone.front();
      gone.pop_front();
      // A file with two names in one folder is listed twice under it and can be queued twice; the
      // second erase finds nothing and is passed over.
      if (!nodes.erase(id)) continue;
      out_.scanned.erase(id);
      const auto kids = children.find(id);
      if (kids == children.end()) continue;
      for (const ObjectId& kid : kids->second) {
        const auto n = nodes.find(kid);
        if (n != nodes.end() && orphan(n->second)) gone.push_back(kid);
      }
    }
  }

  // Takes an object's subtree over unchanged, as the rows or the trees
  // last agreed it.
  void carry(const ObjectId& object, bool unreadable, bool with_self = true) {
    carry_each(descendants(base_, server_, rows_, object), unreadable, with_self ? nullptr : &object);
  }

  void carry_each(const std::set<ObjectId>& ids, bool unreadable, const ObjectId* except) {
    for (const ObjectId& d : ids) {
      // What the scan found, or an earlier carry added, is not overwritten and is not marked
      // unreadable by this call.
      if (d == kRoot || (except && d == *except) || out_.nodes.count(d)) continue;
      if (unreadable) out_.unreadable.insert(d);
      const RevisionBody* body = nullptr;
      const std::set<Link>* links = nullptr;
      if (const auto row = rows_.find(d); row != rows_.end() && row->second.synced) {
        body = &row->second.synced->body;
        links = &row->second.synced->links;
      } else if (const Node* n = base_.get_live(d)) {
        body = &n->body;
        links = &n->links;
      } else if (const Node* n2 = server_.get_live(d)) {
        body = &n2->body;
        links = &n2->links;
      } else {
        continue;
      }
      LNode node;
      node.links = *links;
      node.content = body->content;
      node.stored = node.apply_from = body->metadata;
      node.carried = true;
      out_.nodes.emplace(d, std::move(node));
    }
  }

  void carries() {
    // Folders whose contents the scan did not read: those it could not
    // read first.
    std::set<Path> unreadable(scan_.unreadable.begin(), scan_.unreadable.end());
    // carry_each leaves existing nodes alone, so unreadable folders go first: in the other order
    // an object below both would be carried without its unreadable mark.
    for (const bool flagged : {true, false})
      for (const Path& path : scan_.skipped) {
        if (unreadable.count(path) != static_cast<std::size_t>(flagged)) continue;
        const auto l = link_of(path);
        if (!l) continue;
        if (const auto child = base_.child(l->parent, l->name)) carry(*child, flagged);
      }
    for (const auto& [dev, ino] : scan_.skipped_inodes) {
      for (const ObjectId& id : by_inode_->at(dev, ino).ids) carry(id, false);
    }
    // The folder itself was identified, so only what lies below it is carried.
    for (const Path& path : scan_.unreadable_folders)
      if (const ObjectId* folder = folder_at(path)) carry(*folder, true, false);
    // Without an inode a skipped entry could be any of the missing objects, and a stopped scan
    // says nothing about what it did not reach; absence then proves no deletion.
    if (scan_.skipped_without_inode || scan_.stopped) {
      // Everything agreed is carried. A subtree met before was carried
      // whole, so the walk below it stops there.
      std::unordered_set<ObjectId, keyed_hash::Seeded> met;
      const auto carry_new = [&](const ObjectId& top) {
        if (met.count(top)) return;
        // `ids` holds only what this call reached first, while `met` lasts over all calls, so
        // overlapping subtrees are walked once and a cycle ends.
        std::set<ObjectId> ids{top};
        std::vector<ObjectId> todo{top};
        met.insert(top);
        const auto reach = [&](const ObjectId& child) {
          if (met.insert(child).second) {
            ids.insert(child);
            todo.push_back(child);
          }
        };
        while (!todo.empty()) {
          const ObjectId id = todo.back();
          todo.pop_back();
          each_child(base_, id, reach);
          each_child(server_, id, [&](const ObjectId& child) {
            // An object on the server that was never synced here is not expected on the disk, so
            // it is not carried as if it stood here.
            const auto row = rows_.find(child);
            if (row != rows_.end() && row->second.synced) reach(child);
          });
        }
        carry_each(ids, false, nullptr);
      };
      for (const auto& [id, node] : base_.nodes())
        if (id == kRoot || !node.links.empty()) carry_new(id);
      for (const auto& [id, node] : server_.nodes()) {
        if (id != kRoot && node.links.empty()) continue;
        const auto row = rows_.find(id);
        if (row != rows_.end() && row->second.synced) carry_new(id);
      }
    }
  }

  const scan::ScanResult& scan_;
  std::vector<std::optional<scan::Scanned>>* const take_;
  const Tree& base_;
  const Tree& server_;
  const Rows& rows_;
  const CopyIntents& copies_;
  const ArrivingRecords& arriving_;
  const std::set<OpId>& confirmed_;
  const NewId& new_id_;

  // The rows by inode: the caller's, or built here.
  const state::InodeIndex* by_inode_;
  std::optional<state::InodeIndex> own_by_inode_;
  std::unordered_map<DevIno, const CopyIntent*, keyed_hash::Seeded> copies_by_inode_;
  std::unordered_map<ObjectId, const CopyIntent*, keyed_hash::Seeded> copies_by_id_;
  std::unordered_map<Link, ObjectId, keyed_hash::Seeded> rows_by_place_;
  std::unordered_map<Link, const Arriving*, keyed_hash::Seeded> arrivals_by_place_;
  notices::Taken claimed_;
  // One slot per scan entry, by its index; empty until a stage gives the entry an id.
  std::vector<std::optional<ObjectId>> slots_;
  std::unordered_map<Path, ObjectId, PathHash, PathEq> folder_ids_;
  // (entry index, id) in the order places were decided.
  std::vector<std::pair<std::size_t, ObjectId>> identified_;
  Identified out_;
};

}  // namespace

std::set<ObjectId> descendants(const Tree& base, const Tree& server, const Rows& rows,
                               const ObjectId& object) {
  // `out` is also the record of what was visited, so an object reached by two links, or through
  // both trees, is walked once.
  std::set<ObjectId> out{object};
  std::vector<ObjectId> todo{object};
  while (!todo.empty()) {
    const ObjectId id = todo.back();
    todo.pop_back();
    each_child(base, id, [&](const ObjectId& child) {
      if (out.insert(child).second) todo.push_back(child);
    });
    each_child(server, id, [&](const ObjectId& child) {
      const auto row = rows.find(child);
      if (row == rows.end() || !row->second.synced) return;
      if (out.insert(child).second) todo.push_back(child);
    });
  }
  return out;
}

Identified identify(const scan::ScanResult& scan, const Tree& base, const Tree& server,
                    const Rows& rows, const CopyIntents& copies, const ArrivingRecords& arriving,
                    const std::set<OpId>& confirmed, const NewId& new_id, const state::InodeIndex* by_inode) {
  return Identifier(scan, base, server, rows, copies, arriving, confirmed, new_id, by_inode).run();
}

Identified identify(scan::ScanResult&& scan, const Tree& base, const Tree& server, const Rows& rows,
                    const CopyIntents& copies, const ArrivingRecords& arriving, const std::set<OpId>& confirmed,
                    const NewId& new_id, const state::InodeIndex* by_inode) {
  // Entries that make a node are moved out of the scan during the run, so the caller must not rely
  // on their contents afterwards.
  return Identifier(scan, base, server, rows, copies, arriving, confirmed, new_id, by_inode, &scan.entries).run();
}

}  // namespace tovik::identify
