/*
 * Computes a closure with two worklists, one for objects to load and one for objects to walk.
 * Seeds come from the open objects and folders, the journal's links, the unsettled entries and the
 * places the scan skipped. Loading an object brings in every folder above it and its own scan
 * slot; walking it may also open its folders, which loads what they hold. Those steps add further
 * objects until both lists are empty. Each object enters each list at most once, so the work ends
 * even if links form a cycle.
 */
#include "engine/incr/reach.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/incr/before.h"
#include "engine/incr/classified.h"
#include "engine/incr/ledger.h"

namespace tovik::incr {
namespace {

// Holds its inputs by reference, so they must outlive it. It serves a single run, which moves the
// result out.
class Closure {
 public:
  Closure(const Before& before, const Classified& classified, bool flag, const std::set<ObjectId>& widening)
      : before_(before), c_(classified), scan_(*classified.scan), flag_(flag), widening_(widening) {
    // Inverts the links of the base nodes in `before`, so that children() can find objects by a
    // parent that the ledger's own link index may not show for them.
    for (const auto& [id, node] : before.nodes)
      for (const Link& l : node.links) dirty_children_[l.parent].push_back(id);
  }

  Reach run(const std::set<ObjectId>& also_load) {
    const ObjectId root{};
    load(root);
    walk(root);
    for (const ObjectId& id : c_.open) load_and_walk(id);
    for (const ObjectId& id : widening_) load_and_walk(id);
    // These are loaded but not walked, so their folders are loaded without being opened on their
    // account.
    for (const ObjectId& id : also_load) load(id);
    for (const ObjectId& f : c_.open_folders) open(f);
    for (const auto& [object, links] : before_.journal.links)
      for (const Link& l : links) open(l.parent);
    for (std::uint32_t i : c_.unsettled) keep(scan::Slot::entry(i));
    for (const Path& path : scan_.skipped) skipped_at(path);
    for (const auto& [dev, ino] : scan_.skipped_inodes)
      for (std::uint32_t slot : before_.ledger.at_inode(dev, ino)) subtree(before_.ledger.ids[slot]);

    // Loads are drained before the next walk, and a walk can queue more loads, so the loop ends
    // only when both lists are empty.
    while (!load_list_.empty() || !walk_list_.empty()) {
      if (!load_list_.empty()) {
        const ObjectId x = load_list_.back();
        load_list_.pop_back();
        for (const ObjectId& p : parents(x)) ancestors(p);
        if (auto slot = c_.slot_of(x)) keep(*slot);
        continue;
      }
      const ObjectId x = walk_list_.back();
      walk_list_.pop_back();
      // An object that stayed in place needs only its ancestors, which loading brings in; its
      // siblings matter when it is not in place or is being widened.
      if (!c_.in_place.contains(x) || widening_.contains(x))
        for (const ObjectId& p : parents(x)) open(p);
      if (is_folder(x)) {
        open(x);
        if (flag_ && before_.journal.relinked.contains(x)) subtree(x);
      }
    }
    return std::move(out_);
  }

 private:
  void load(const ObjectId& x) {
    if (out_.objects.insert(x).second) load_list_.push_back(x);
  }
  void walk(const ObjectId& x) {
    if (out_.walked.insert(x).second) walk_list_.push_back(x);
  }
  void load_and_walk(const ObjectId& x) {
    load(x);
    walk(x);
  }

  // Joins the parents from every source, because they can disagree: for an object moved on disk
  // from A to B, the earlier links give A and the scanned path gives B, and both folders are
  // needed. Paths whose folder has no known id add nothing.
  std::vector<ObjectId> parents(const ObjectId& x) const {
    std::vector<ObjectId> out;
    for (const Link& l : before_.links_of(x)) out.push_back(l.parent);
    if (auto it = before_.journal.links.find(x); it != before_.journal.links.end())
      for (const Link& l : it->second) out.push_back(l.parent);
    if (auto it = before_.rows.find(x); it != before_.rows.end()) {
      if (it->second.held)
        for (const Link& l : *it->second.held) out.push_back(l.parent);
      if (it->second.synced)
        for (const Link& l : it->second.synced->links) out.push_back(l.parent);
    }
    if (auto it = c_.entry_by_id.find(x); it != c_.entry_by_id.end()) {
      if (const scan::Scanned* n = c_.node(it->second))
        for (const Path& p : n->paths)
          if (auto f = c_.folder_of(p)) out.push_back(*f);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // May return an id more than once, for two links under the same folder or when the ledger and
  // the base nodes both list it. Callers have to tolerate that or remove the repeats.
  std::vector<ObjectId> children(const ObjectId& x) const {
    std::vector<ObjectId> out;
    for (const LinkPair& p : before_.ledger.children_of(x)) out.push_back(before_.ledger.ids[p.slot]);
    if (auto it = dirty_children_.find(x); it != dirty_children_.end())
      out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
  }

  // The folder and every folder above it, through every link, each loaded.
  void ancestors(const ObjectId& p) {
    std::vector<ObjectId> stack{p};
    while (!stack.empty()) {
      const ObjectId y = stack.back();
      stack.pop_back();
      // The set is shared by all calls, so a folder already climbed from ends the climb here, as
      // does a cycle of links.
      if (!ancestors_.insert(y).second) continue;
      load(y);
      for (const ObjectId& q : parents(y)) stack.push_back(q);
    }
  }

  void open(const ObjectId& f) {
    // Being opened is tracked apart from being loaded: a folder loaded as an ancestor has not yet
    // had its contents brought in.
    if (!opened_.insert(f).second) return;
    load(f);
    for (const ObjectId& ch : children(f)) load(ch);
    if (auto it = before_.journal.added.find(f); it != before_.journal.added.end())
      for (const ObjectId& o : it->second) load(o);
    // From here on the folder's contents on disk are added, which needs a slot and a folder row in
    // the scan; a folder without them contributes only its known children.
    const auto slot = c_.slot_of(f);
    if (!slot) return;
    const auto row = c_.folder_by_slot.find(*slot);
    if (row == c_.folder_by_slot.end()) return;
    if (auto it = c_.entries_by_folder.find(row->second); it != c_.entries_by_folder.end())
      for (std::uint32_t i : it->second) keep(scan::Slot::entry(i));
    // The range is half-open: 4 to 7 keeps quiet records 4, 5 and 6.
    const auto [first, end] = scan_.folders[row->second].quiet_range;
    for (std::uint32_t q = first; q < end; ++q) keep(scan::Slot::quiet(q));
  }

  // The slot and the slots of its folders up to the root.
  void keep(const scan::Slot& start) {
    // For an entry at a/b/f this keeps f, then the node of a/b, then that of a. An entry with
    // several paths climbs through each of them.
    std::vector<scan::Slot> work{start};
    while (!work.empty()) {
      const scan::Slot s = work.back();
      work.pop_back();
      if (s.tag == scan::Slot::kQuiet) {
        const scan::Quiet& q = scan_.quiet[s.index];
        // A slot already kept has had its folders queued, so the climb can stop here.
        if (!out_.slots.emplace(q.slot, s).second) continue;
        load(q.id);
        push_folder(q.folder, work);
      } else if (s.tag == scan::Slot::kEntry) {
        if (!out_.slots.emplace(c_.position(s.index), s).second) continue;
        if (c_.ids[s.index]) load(*c_.ids[s.index]);
        if (const scan::Scanned* n = c_.node(s.index))
          for (const Path& p : n->paths) {
            // An empty path has no last name to drop, and `end() - 1` would be invalid on it.
            if (p.empty()) continue;
            if (auto row = scan_.folder_at(Path(p.begin(), p.end() - 1))) push_folder(*row, work);
          }
      }
    }
  }
  void push_folder(std::uint32_t row, std::vector<scan::Slot>& work) const {
    // Row 0 ends the climb, and a folder without a node has no slot to keep.
    if (row != 0 && scan_.folders[row].node.tag != scan::Slot::kNone) work.push_back(scan_.folders[row].node);
  }

  // Everything known below x, loaded and walked.
  void subtree(const ObjectId& x) {
    // A local set rather than the walked one: an object walked earlier may not have had its
    // children followed, and stopping there would lose what lies below it.
    std::unordered_set<ObjectId, keyed_hash::Seeded> seen;
    std::vector<ObjectId> stack{x};
    while (!stack.empty()) {
      const ObjectId y = stack.back();
      stack.pop_back();
      if (!seen.insert(y).second) continue;
      load_and_walk(y);
      for (const ObjectId& ch : children(y)) stack.push_back(ch);
    }
  }

  // The known subtrees that stood where the scan skipped a path.
  void skipped_at(const Path& path) {
    const auto p = c_.folder_of(path);
    if (!p) return;
    const std::string_view name = path.back().view();
    std::vector<ObjectId> stood;
    for (const ObjectId& ch : children(*p)) {
      // A dirty object is matched by its base node's links and any other by its ledger records, so
      // a dirty child that the ledger alone places at this path is not taken.
      if (before_.dirty.contains(ch)) {
        auto it = before_.nodes.find(ch);
        if (it != before_.nodes.end() && it->second.links.contains(Link(*p, path.back()))) stood.push_back(ch);
      } else if (auto slot = before_.ledger.slot_of(ch); slot && before_.ledger.slot_has_link(*slot, *p, name)) {
        stood.push_back(ch);
      }
    }
    std::sort(stood.begin(), stood.end());
    stood.erase(std::unique(stood.begin(), stood.end()), stood.end());
    for (const ObjectId& ch : stood) subtree(ch);
  }

  // Either view is enough: an object known as a folder before counts even if the scan differs, and
  // one that is a folder only on disk is found through its slot.
  bool is_folder(const ObjectId& x) const {
    if (before_.kind_of(x) == ObjectKind::Dir) return true;
    const auto slot = c_.slot_of(x);
    if (!slot) return false;
    if (slot->tag == scan::Slot::kEntry) {
      const scan::Scanned* n = c_.node(slot->index);
      return n && n->content.is_dir();
    }
    return c_.folder_by_slot.contains(*slot);
  }

  const Before& before_;
  const Classified& c_;
  const scan::ScanResult& scan_;
  const bool flag_;
  const std::set<ObjectId>& widening_;
  std::unordered_map<ObjectId, std::vector<ObjectId>, Fx> dirty_children_;
  std::vector<ObjectId> load_list_;
  std::vector<ObjectId> walk_list_;
  std::unordered_set<ObjectId, keyed_hash::Seeded> opened_;
  std::unordered_set<ObjectId, keyed_hash::Seeded> ancestors_;
  Reach out_;
};

}  // namespace

Reach reach(const Before& before, const Classified& classified, bool flag, const std::set<ObjectId>& widening,
            const std::set<ObjectId>& also_load) {
  return Closure(before, classified, flag, widening).run(also_load);
}

}  // namespace tovik::incr
