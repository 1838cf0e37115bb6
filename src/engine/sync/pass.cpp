/*
 * Decides one pass: from a scan, the base, the server's tree and the rows it works out the merged
 * tree, the operations for the server and the disk nodes the applier starts from. server_and_view
 * prepares the server's tree and the view that decide then reads. Inside decide, identification
 * comes first, then the mass-deletion guard, the holding back of entries, and the merge. The rows
 * are the state these steps share: whenever a step changes them they are stored, if a state was
 * given, and the view is settled on them again before anything later reads it.
 */
#include "engine/sync/pass.h"

#include <algorithm>
#include <utility>

#include "engine/apply/current_nodes.h"
#include "engine/decide/readonly.h"
#include "engine/decide/twins.h"
#include "engine/fs/fsops.h"
#include "engine/incr/digest_writer.h"
#include "engine/state/record.h"
#include "engine/state/state.h"
#include "engine/sync/steps.h"
#include "protocol/once.h"
#include "protocol/tree.h"

namespace tovik::sync {
namespace {

// With a null state nothing is written and the pass goes on with its rows in memory only.
Result<void> store(state::State* state, const Rows& rows, const std::vector<ObjectId>& ids) {
  if (state == nullptr || ids.empty()) return {};
  return state->store_rows(row_refs(ids, rows), {});
}

// The path of an object in the merged tree, by first links up to the root.
std::optional<Path> merged_path(const MergedTree& tree, ObjectId id) {
  Path names;
  // A chain of parents without a repeat cannot be longer than the tree, so the step limit ends a
  // walk caught in a cycle. The root itself gives an empty path, not none.
  for (std::size_t steps = 0; id != ObjectId{}; ++steps) {
    auto it = tree.find(id);
    if (it == tree.end() || it->second.links.empty() || steps > tree.size()) return std::nullopt;
    const Link& first = *it->second.links.begin();
    names.push_back(first.name);
    id = first.parent;
  }
  std::reverse(names.begin(), names.end());
  return names;
}

// Entries leaving this device (excluded here while it still held them) go
// from the disk when they are as the base has them; what differs, what
// was made here inside them and what the scan did not see stays, and so
// does a folder that holds any of that or something the scan left out.
// For what stays, the unlink the applier is given is bookkeeping only.
void keep_what_leaves_changed(apply::CurNodes& current, const selection::View& view, const Merged& merged,
                              const identify::Identified& identified) {
  if (view.leaving.empty()) return;
  // An object with several links is listed under each of its parents, so the walk below can reach
  // it more than once.
  std::map<ObjectId, std::vector<ObjectId>> children;
  for (const auto& [id, node] : current)
    for (const Link& link : node.links) children[link.parent].push_back(id);
  // Leaving objects and what is inside them, parents before children.
  std::vector<ObjectId> order;
  // Queues each object once, even when it is both leaving itself and found inside another leaving
  // folder.
  std::set<ObjectId> met;
  for (const ObjectId& id : view.leaving)
    if (current.contains(id) && met.insert(id).second) order.push_back(id);
  // The list grows while it is walked, so it is read by index: push_back could invalidate an
  // iterator. A child the merged tree still holds is not followed, since it has a place there.
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto inside = children.find(order[i]);
    if (inside == children.end()) continue;
    for (const ObjectId& child : inside->second)
      if (!merged.tree.contains(child) && met.insert(child).second) order.push_back(child);
  }
  std::set<ObjectId> stays;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const ObjectId& id = *it;
    apply::CurNode& cur = current.at(id);
    bool keep = false;
    if (cur.kind() == ObjectKind::Dir) {
      const auto scanned = identified.scanned.find(id);
      keep = scanned == identified.scanned.end() || scanned->second.holds_excluded != 0;
      if (const auto inside = children.find(id); !keep && inside != children.end())
        keep = std::any_of(inside->second.begin(), inside->second.end(),
                           [&stays](const ObjectId& c) { return stays.contains(c); });
    } else {
      // Only an object that is leaving itself is looked up in the base. Anything else met inside
      // has no base here and is therefore kept.
      const Node* base = view.leaving.contains(id) ? view.base->get_live(id) : nullptr;
      const auto local = merged.local.find(id);
      keep = base == nullptr || local == merged.local.end() || local->second.carried ||
             !(local->second.content == base->body.content) || !(local->second.stored == base->body.metadata);
    }
    if (!keep) continue;
    // The flag marks the node for the applier; the entry in stays is what makes a folder holding
    // this object stay too.
    cur.flag = true;
    stays.insert(id);
  }
}

}  // namespace

// With a seed, the id is the first bytes of a digest over the seed and the counter, so the same
// seed and starting counter give the same sequence of ids. The caller must carry the counter on: a
// value used twice gives the same id twice. Without a seed the counter does not move.
ObjectId merged_object_id(const std::optional<IdSeed>& seed, std::uint64_t& counter) {
  if (!seed) return ObjectId::random();
  incr::DigestWriter w("tovik merged object");
  w.fixed(*seed);
  w.u64(counter++);
  const Hash h = w.finish();
  ObjectId id;
  std::copy_n(h.bytes().begin(), ObjectId::size, id.bytes().begin());
  return id;
}

// Copies the tree on the first call only; later calls return that same copy, and the tree it was
// made from stays untouched.
Tree& PassTree::to_change() {
  if (own_ == nullptr) {
    own_ = std::make_unique<Tree>(*tree_);
    tree_ = own_.get();
  }
  return *own_;
}

// A tree that is only referred to is copied first, so the caller gets one it owns. Afterwards this
// object refers to no tree.
std::unique_ptr<Tree> PassTree::take() && {
  if (tree_ != nullptr) to_change();
  tree_ = nullptr;
  return std::move(own_);
}

// A tree handed in as server_from takes the journal on top of it; otherwise the journal goes onto
// a copy of the base. With neither, the base itself serves as the server's tree and no copy is
// made, so the base must outlive the result.
Result<Views> server_and_view(const fsops::Dir& root, const Tree& base, std::span<const Op> journal,
                              const selection::Selection& selection, Rows& rows,
                              std::unique_ptr<Tree> server_from) {
  Views out;
  if (server_from != nullptr || !journal.empty()) {
    auto server = server_from != nullptr ? std::move(server_from) : std::make_unique<Tree>(base);
    for (const Op& op : journal) {
      if (std::optional<OpReject> refused = server->apply(op)) {
        return refused->to_error();
      }
    }
    out.server = PassTree(std::move(server));
  } else {
    out.server = PassTree(base);
  }
  out.selection = selection;
  // Runs before the view is drawn, because the view must come from the selection as this recheck
  // leaves it.
  out.selection_changed = out.selection.recheck_unheld(root, *out.server);
  out.view = std::make_unique<selection::View>(out.selection.view(base, *out.server, rows));
  return out;
}

// Brings the rows in line with the scan and returns only the ids whose row changed, so that the
// caller writes no more than those.
std::vector<ObjectId> rows_of_identified(Rows& rows, const identify::Identified& identified,
                                         const Tree& base_view) {
  std::vector<ObjectId> changed;
  for (const auto& [id, s] : identified.scanned) {
    auto current = rows.find(id);
    // Held links stay; a row without them takes the base view's.
    const bool take_held = current == rows.end() || !current->second.held;
    const Node* node = take_held ? base_view.find(id) : nullptr;
    if (current != rows.end()) {
      // Most rows already hold what the scan saw: those are left as they are.
      const Row& row = current->second;
      // Held links count as equal when they are not to be taken, when they match the base view's
      // links, or when both sides have none.
      const bool same_held = !take_held || (node != nullptr ? row.held == node->links : !row.held);
      if (same_held && row.fp == s.fp && row.racy == (s.racy != 0) && row.content == s.content &&
          row.scan == s.metadata && row.incomplete == (s.incomplete != 0))
        continue;
    } else {
      current = rows.emplace(id, Row{}).first;
    }
    Row& row = current->second;
    row.fp = s.fp;
    row.racy = s.racy != 0;
    row.content = s.content;
    row.scan = s.metadata;
    row.incomplete = s.incomplete != 0;
    if (take_held) {
      if (node != nullptr) {
        row.held = node->links;
      } else {
        row.held.reset();
      }
    }
    changed.push_back(id);
  }
  return changed;
}

// Rows are lifted out first and put back only after the loop, so chains work. With A adopted as B
// and B as C, B's row goes to C and A's to B. Inserting at once would overwrite B's row before it
// moved. The result stores B and C and drops only A.
std::pair<std::vector<ObjectId>, std::vector<ObjectId>> rekey_adopted_rows(
    Rows& rows, const std::map<ObjectId, ObjectId>& adopted, const Tree& server) {
  std::vector<std::pair<ObjectId, Row>> moved;
  std::vector<ObjectId> dropped;
  for (const auto& [old_id, new_id] : adopted) {
    auto it = rows.find(old_id);
    if (it == rows.end() || old_id == new_id) continue;
    Row row = std::move(it->second);
    rows.erase(it);
    dropped.push_back(old_id);
    // The row now stands for the server's object: it is held where that
    // object stands.
    if (row.held) {
      // A row whose new id the server's tree lacks keeps the held links it had.
      if (const Node* node = server.find(new_id)) row.held = node->links;
    }
    moved.emplace_back(new_id, std::move(row));
  }
  std::vector<ObjectId> stored;
  for (auto& [id, row] : moved) {
    rows.insert_or_assign(id, std::move(row));
    stored.push_back(id);
  }
  // Two old ids may share one new id: the later row wins, and the id is reported once.
  std::sort(stored.begin(), stored.end());
  stored.erase(std::unique(stored.begin(), stored.end()), stored.end());
  // An old id that became the new id of another keeps its new row.
  std::erase_if(dropped, [&rows](const ObjectId& id) { return rows.contains(id); });
  return {std::move(stored), std::move(dropped)};
}

// Maps a folder's first scanned path to its merged path where the two differ. If a/b becomes c/b,
// its subfolder a/b/d is listed as well, as c/b/d, because whole paths are compared. A folder with
// no path in the merged tree is left out.
std::map<Path, Path> folders_moving(const identify::Identified& identified, const Merged& merged) {
  std::map<Path, Path> out;
  for (const auto& [id, s] : identified.scanned) {
    if (id == ObjectId{} || !s.content.is_dir() || s.paths.empty()) continue;
    ObjectId now = id;
    if (auto a = merged.adopted.find(id); a != merged.adopted.end()) now = a->second;
    // Looked up by the scanned id, not the adopted one, and it overrides an adoption.
    if (auto r = merged.renumbered.find(id); r != merged.renumbered.end()) now = r->second;
    std::optional<Path> to = merged_path(merged.tree, now);
    if (to && *to != s.paths.front()) out.emplace(s.paths.front(), std::move(*to));
  }
  return out;
}

// Puts the kept body and links into the view's base for objects that base still has. Links are cut
// to those the row holds: kept links x and y with only x held leave x.
void keep_bases(selection::View& view, const KeptBases& kept, const Rows& rows) {
  std::vector<std::pair<ObjectId, Node>> apart;
  for (const auto& [object, node] : kept) {
    const Node* b = view.base->find(object);
    if (b == nullptr) continue;
    Node mine = *b;
    mine.body = node.body;
    mine.links = node.links;
    if (const auto row = rows.find(object); row != rows.end() && row->second.held)
      std::erase_if(mine.links, [&held = *row->second.held](const Link& l) { return !held.contains(l); });
    if (!(mine == *b)) apart.emplace_back(object, std::move(mine));
  }
  // The base is rebuilt only when some node really differs, which spares copying all its nodes.
  if (apart.empty()) return;
  Tree::Nodes nodes = view.base->nodes();
  for (auto& [object, node] : apart) nodes.insert_or_assign(object, std::move(node));
  view.base = selection::TreeRef(Tree::from_nodes(std::move(nodes)));
}

// The rows come in by value and leave in the result. On an error the changes in memory are lost,
// but rows already stored stay in the state.
Result<Decided> decide(const DecideInput& in, Rows rows) {
  Decided out;
  out.rows = std::move(rows);
  // A copy, because settling changes the view while the input stays constant.
  selection::View view = *in.views.view;

  // The entries the state knows unchanged take the metadata it holds.
  std::vector<std::optional<scan::Scanned>> entries =
      in.scan_to_take != nullptr ? std::move(in.scan_to_take->entries) : in.scan.entries;
  if (in.known != nullptr) {
    for (std::optional<scan::Scanned>& entry : entries) {
      if (!entry) continue;
      // Finding the device and inode numbers is not enough, since an inode number can be reused:
      // the known entry must also vouch for this fingerprint before its metadata is taken.
      std::optional<scan::Known> known = in.known->known(entry->fp.dev, entry->fp.ino);
      if (known && known->scan != nullptr && known->vouches_for(entry->fp)) entry->metadata = *known->scan;
    }
  }
  scan::ScanResult scan = in.scan.with_nodes(std::move(entries));

  if (in.arriving.empty()) {
    out.identified = identify::identify(std::move(scan), *view.base, *view.server, out.rows, in.copies, in.arriving,
                                        in.confirmed, in.new_id, in.by_inode);
  } else {
    // The scan is copied here, not moved, because the second identification below needs it again.
    out.identified = identify::identify(scan, *view.base, *view.server, out.rows, in.copies, in.arriving,
                                        in.confirmed, in.new_id, in.by_inode);
    std::map<ObjectId, Metadata> arrived;
    if (in.arrivals) {
      auto probed = in.arrivals(out.identified, in.arriving);
      if (!probed) return probed.error();
      arrived = std::move(*probed);
    }
    identify::Settled settled =
        identify::settle_arriving(out.identified, in.arriving, arrived, *view.base, out.rows);
    // Settled objects leave the arriving records, so the second identification treats them by
    // their rows alone. Their keys are collected so that the stored records go in the same call
    // that writes the changed rows.
    identify::ArrivingRecords rest = in.arriving;
    std::vector<std::string> keys;
    for (const ObjectId& id : settled.settled) {
      if (auto it = rest.find(id); it != rest.end()) {
        keys.push_back(engine::record::arriving_key(it->second));
        rest.erase(it);
      }
    }
    if (in.state != nullptr && (!settled.changed.empty() || !keys.empty())) {
      if (auto r = in.state->store_rows_dropping(row_refs(settled.changed, out.rows), keys); !r) {
        return r.error();
      }
    }
    out.settled = std::move(settled.settled);
    out.identified = identify::identify(std::move(scan), *view.base, *view.server, out.rows, in.copies, rest,
                                        in.confirmed, in.new_id);
  }

  // Identification took what it needs of the entries.
  scan = scan::ScanResult{};

  // Stored before the guard is asked, so a pass that the guard stops still leaves what the scan
  // saw in the state.
  if (auto r = store(in.state, out.rows, rows_of_identified(out.rows, out.identified, *view.base)); !r) {
    return r.error();
  }
  view.settle(out.rows);

  out.mass_delete = guard::mass_delete_guard(view.base->nodes(), view.server->nodes(), out.rows,
                                      out.identified.nodes, out.identified.unreadable, in.counted);
  const bool stops = out.mass_delete && out.mass_delete->stops(in.allow_mass_delete);
  // Returning here leaves merged without a value and operations empty, so a caller must look at
  // mass_delete before using either. With past_refusal the pass is decided to its end all the
  // same.
  if (stops && !in.past_refusal) return out;

  identify::Identified& id = out.identified;
  readonly::Sides sides{id.nodes, id.shared, id.scanned, id.unreadable};
  if (in.read_only && !stops) {
    readonly::GivenUp given = readonly::give_up_deleted(sides, *view.base, *view.server, out.rows);
    if (!given.ids.empty()) {
      if (auto r = store(in.state, out.rows, given.ids); !r) return r.error();
      // Giving up deletions changed rows the view was already settled on, so it is settled once
      // more before the merge reads it.
      view.settle(out.rows);
    }
    out.given_up = std::move(given.ids);
    for (std::string& note : given.notes) add_once(out.notes, std::move(note));
  }

  // Bound after the last settling, so that the steps below all work from the same base.
  const Tree& base_view = *view.base;
  const Tree& server_view = *view.server;
  // Copied before the steps that hold entries back are handed these nodes.
  if (in.keep_unheld) out.unheld = id.nodes;
  // An object counts as known if the base, the server or the shared set has it; others are new on
  // this device.
  twins::KnownTest known = [&](const ObjectId& object) {
    return base_view.find(object) != nullptr || server_view.find(object) != nullptr ||
           id.shared.contains(object);
  };
  out.skips = twins::hold_back_twins(in.root, id.nodes, id.scanned, known, server_view, in.fold, &out.twin_places);
  LocalSide kept_here;
  twins::Dropped held_here;
  if (in.read_only) {
    readonly::HeldBack held = readonly::hold_back(sides, base_view, server_view);
    out.skips.insert(out.skips.end(), held.skips.begin(), held.skips.end());
    for (std::string& note : held.notes) add_once(out.notes, std::move(note));
    kept_here = std::move(held.kept_here);
    held_here = std::move(held.held_here);
  }

  static const std::map<ObjectId, merge::Shared> kNoneOutside;
  out.merged = merge::merge(MergeInput{base_view, id.nodes, server_view, kNoneOutside, view, in.device,
                                       in.time, in.mint, &id.nodes});
  // The operations are worked out before held back entries are put into the merged tree. In the
  // other order they would be drawn from a tree that already contains those entries.
  auto ops = remote_ops(server_view, *out.merged);
  if (!ops) return ops.error();
  out.operations = std::move(*ops);
  // What is held back goes nowhere, up or down: the disk keeps it as it is.
  readonly::keep_in_place(kept_here, out.merged->tree, out.merged->local);
  readonly::keep_held(std::move(held_here), *out.merged, id.scanned, server_view, in.device, in.time);
  // Built from the local side after the held back entries were worked in, so the applier's
  // starting point includes them.
  out.current = apply::cur_from_identified(out.merged->local, id.scanned, out.merged->adopted);
  keep_what_leaves_changed(out.current, view, *out.merged, id);
  out.folders_moving = folders_moving(id, *out.merged);
  return out;
}

}  // namespace tovik::sync
