// The repairs that make the per-object result a tree again: folders that
// went away while something inside them stays, objects the server moved out
// of view, folders moved inside themselves, two objects with one name in one
// folder, and folders with more than one name.
#include <algorithm>
#include <unordered_map>

#include "engine/decide/merge_internal.h"
#include "engine/decide/selection.h"
#include "protocol/tree.h"

namespace tovik::merge::detail {
namespace {

void report(Merged& out, ReportKind kind, const ObjectId& id, std::string_view detail) {
  out.reports.push_back(Report{kind, id, std::string(detail)});
}

// Folders that the merged tree lacks while links still point into them come
// back (this device's version, else the base's, else the server's under a
// recovered name); into a folder known nowhere, the links become recovered
// names in the root. Bringing a folder back can expose its own folder.
void bring_back_lost_folders(const MergeInput& in, Merged& out) {
  std::map<ObjectId, std::vector<ObjectId>> lost;
  for (const auto& [id, node] : out.tree)
    for (const Link& link : node.links)
      if (link.parent != kRootId && !out.tree.count(link.parent)) lost[link.parent].push_back(id);
  // Then only what came back can point into another lost folder.
  std::vector<ObjectId> fresh;
  while (!lost.empty()) {
    for (const auto& [folder, inside] : lost) {
      const auto l = out.local.find(folder);
      if (l != out.local.end() && !l->second.carried) {
        const LNode& node = l->second;
        out.tree.emplace(folder, TNode{node.links, RevisionBody{node.content, node.stored},
                                       node.conflict_of});
      } else if (const BaseOf b = base_of(in, folder)) {
        out.tree.emplace(folder, TNode{*b.links, *b.body, std::nullopt});
      } else if (const Node* s = in.server.find(folder)) {
        out.tree.emplace(folder,
                         TNode{{Link{kRootId, recovered_name(folder)}}, s->body, std::nullopt});
      } else {
        for (const ObjectId& id : inside) {
          std::set<Link>& links = out.tree.at(id).links;
          std::erase_if(links,
                        [&missing = folder](const Link& l) { return l.parent == missing; });
          links.emplace(kRootId, recovered_name(id));
        }
        continue;
      }
      report(out, ReportKind::KeptForChild, folder, report_text::kSomethingSurvives);
      fresh.push_back(folder);
    }
    lost.clear();
    for (const ObjectId& id : fresh)
      for (const Link& link : out.tree.at(id).links)
        if (link.parent != kRootId && !out.tree.count(link.parent)) lost[link.parent].push_back(id);
    fresh.clear();
  }
}

template <class Map>
Map renumber(Map&& from, const std::map<ObjectId, ObjectId>& ids) {
  const auto new_of = [&ids](const ObjectId& id) {
    const auto it = ids.find(id);
    return it == ids.end() ? id : it->second;
  };
  Map to;
  for (auto& [id, node] : from) {
    std::set<Link> links;
    for (const Link& l : node.links) links.emplace(new_of(l.parent), l.name);
    node.links = std::move(links);
    to.emplace(new_of(id), std::move(node));
  }
  return to;
}

// What the server moved out of view stays here as a new object under a new
// id; the old id follows the server's move.
void detach_moved_away(const MergeInput& in, Merged& out) {
  for (const ObjectId& id : in.view.out) {
    if (!out.tree.count(id)) continue;
    const ObjectId fresh = in.new_id();
    out.renumbered.emplace(id, fresh);
    report(out, ReportKind::EditSurvivedDelete, fresh, report_text::kMovedOutOfView);
  }
  if (out.renumbered.empty()) return;
  out.tree = renumber(std::move(out.tree), out.renumbered);
  out.local = renumber(std::move(out.local), out.renumbered);
  for (ConflictCopy& c : out.copies)
    for (Rename& r : c.moves) {
      if (const auto it = out.renumbered.find(r.from.parent); it != out.renumbered.end())
        r.from.parent = it->second;
      if (const auto it = out.renumbered.find(r.to.parent); it != out.renumbered.end())
        r.to.parent = it->second;
    }
}

// Undoes moves that put a folder inside itself: on each cycle the folders
// whose links are not the server's (else the base's) get those back. A new
// folder of this device has its own links to go back to; a cycle that
// nothing on it can undo is broken by a recovered name in the root.
void undo_cycles(const MergeInput& in, Merged& out) {
  const auto own_links = [&](const ObjectId& id) -> const std::set<Link>* {
    if (const Node* s = in.server.get_live(id); s && !s->links.empty()) return &s->links;
    if (const BaseOf b = base_of(in, id)) return b.links;
    if (const auto l = out.local.find(id); l != out.local.end()) return &l->second.links;
    return nullptr;
  };
  enum Mark : std::uint8_t { kOnWalk = 1, kDone = 2 };
  const std::size_t rounds = out.tree.size() + 1;
  bool changed = true;
  for (std::size_t round = 0; changed && round < rounds; ++round) {
    changed = false;
    std::unordered_map<ObjectId, std::uint8_t, keyed_hash::Seeded> marks;
    std::vector<ObjectId> walk;
    for (const auto& [start, start_node] : out.tree) {
      if (!start_node.body.content.is_dir() || marks.count(start)) continue;
      walk.clear();
      ObjectId at = start;
      std::size_t cycle_at = SIZE_MAX;
      for (;;) {
        if (at == kRootId) break;
        const auto node = out.tree.find(at);
        if (node == out.tree.end() || node->second.links.empty()) break;
        const auto mark = marks.find(at);
        if (mark != marks.end()) {
          if (mark->second == kOnWalk)
            cycle_at = static_cast<std::size_t>(
                std::find(walk.begin(), walk.end(), at) - walk.begin());
          break;
        }
        marks.emplace(at, kOnWalk);
        walk.push_back(at);
        at = node->second.links.begin()->parent;
      }
      for (const ObjectId& id : walk) marks[id] = kDone;
      if (cycle_at == SIZE_MAX) continue;

      bool undone = false;
      for (std::size_t i = cycle_at; i < walk.size(); ++i) {
        TNode& node = out.tree.at(walk[i]);
        const std::set<Link>* back = own_links(walk[i]);
        if (!back || back->empty() || *back == node.links) continue;
        node.links = *back;
        report(out, ReportKind::CycleRefused, walk[i], report_text::kCycleRefused);
        undone = true;
      }
      if (!undone) {
        const ObjectId smallest = *std::min_element(walk.begin() + cycle_at, walk.end());
        out.tree.at(smallest).links = {Link{kRootId, recovered_name(smallest)}};
        report(out, ReportKind::CycleRefused, smallest, report_text::kCycleRefused);
      }
      changed = true;
    }
  }
}

// Two objects with one name in one folder: the server's owner of the name
// keeps it, else the base's, else the smallest id; the others take free
// conflict names.
void part_same_names(const MergeInput& in, Merged& out) {
  // Every link with its first owner, in id order; the places that more
  // than one object takes, with their owners in id order.
  LinkIndex all;
  all.reserve(out.tree.size());
  std::map<Link, std::vector<ObjectId>> shared_places;
  for (const auto& [id, node] : out.tree)
    for (const Link& l : node.links) {
      const auto [at, fresh] = all.emplace(&l, id);
      if (fresh) continue;
      std::vector<ObjectId>& owners = shared_places[l];
      if (owners.empty()) owners.push_back(at->second);
      owners.push_back(id);
    }
  if (shared_places.empty()) return;

  struct Plan {
    ObjectId owner;
    Rename rename;
    std::optional<ObjectId> server_keeper;
  };
  std::vector<Plan> plans;
  std::set<Link> given;
  const auto taken = [&](const Link& link) {
    return all.count(&link) != 0 || given.count(link) != 0;
  };
  for (const auto& [link, owners] : shared_places) {
    const auto at_server = in.server.child(link.parent, link.name);
    const auto at_base = in.base.child(link.parent, link.name);
    const auto rank = [&](const ObjectId& id) {
      return at_server == id ? 0 : at_base == id ? 1 : 2;
    };
    ObjectId kept = owners.front();
    for (const ObjectId& id : owners)
      if (rank(id) < rank(kept)) kept = id;
    for (const ObjectId& id : owners) {
      if (id == kept) continue;
      auto names = free_names({link}, out.local, in.server, in.device, in.time, taken);
      given.insert(names.front().to);
      plans.push_back(Plan{id, std::move(names.front()),
                           rank(kept) == 0 ? std::optional<ObjectId>(kept) : std::nullopt});
    }
  }

  std::map<ObjectId, std::vector<ConflictCopy*>> copies;
  for (ConflictCopy& c : out.copies) copies[c.copy].push_back(&c);
  for (const Plan& plan : plans) {
    TNode& node = out.tree.at(plan.owner);
    node.links.erase(plan.rename.from);
    node.links.insert(plan.rename.to);
    if (!node.conflict_of && plan.server_keeper)
      node.conflict_of = ConflictOf{*plan.server_keeper, in.server.get_live(*plan.server_keeper)->rev};
    if (const auto it = copies.find(plan.owner); it != copies.end())
      for (ConflictCopy* c : it->second)
        for (Rename& move : c->moves)
          if (move.to == plan.rename.from) move.to = plan.rename.to;
    report(out, ReportKind::SameNameKeptBoth, plan.owner,
           report_text::same_name_kept_both(plan.rename.from.name));
  }
}

// A folder ends with one name: the server's first one when it still has it,
// else its own first.
void one_name_per_folder(const MergeInput& in, Merged& out) {
  for (auto& [id, node] : out.tree) {
    if (node.links.size() < 2 || !node.body.content.is_dir()) continue;
    Link keep = *node.links.begin();
    if (const Node* s = in.server.get_live(id))
      for (const Link& l : s->links)
        if (node.links.count(l)) {
          keep = l;
          break;
        }
    node.links = {keep};
  }
}

// What this device excluded while it still held it is not in the tree (the
// per-object pass left it out), and neither is anything made here inside
// it: a name in a leaving folder goes, and an object left with no name
// goes too, its own names following. Nothing of it goes up, and the places
// it had here are not the tree's to bring back.
void leave_what_is_leaving(const MergeInput& in, Merged& out) {
  if (in.view.leaving.empty()) return;
  std::map<ObjectId, std::vector<ObjectId>> children;
  for (const auto& [id, node] : out.tree)
    for (const Link& link : node.links) children[link.parent].push_back(id);
  std::vector<ObjectId> folders(in.view.leaving.begin(), in.view.leaving.end());
  while (!folders.empty()) {
    const ObjectId folder = folders.back();
    folders.pop_back();
    const auto inside = children.find(folder);
    if (inside == children.end()) continue;
    for (const ObjectId& id : inside->second) {
      const auto node = out.tree.find(id);
      if (node == out.tree.end()) continue;
      std::erase_if(node->second.links, [&folder](const Link& l) { return l.parent == folder; });
      if (!node->second.links.empty()) continue;
      out.tree.erase(node);
      folders.push_back(id);
    }
    children.erase(inside);
  }
}

}  // namespace

void repair(const MergeInput& in, Merged& out) {
  leave_what_is_leaving(in, out);
  bring_back_lost_folders(in, out);
  detach_moved_away(in, out);
  undo_cycles(in, out);
  part_same_names(in, out);
  one_name_per_folder(in, out);
}

}  // namespace tovik::merge::detail
