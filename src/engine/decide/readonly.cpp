/*
 * Keeps local changes in read-only folders from going to the server, while what is on disk here
 * stays accounted for. Everything is measured against the agreed state, taken from the shared
 * entry or else the base. Deletions made here are given up by editing the rows; additions and
 * edits are held out of the local side or replaced there by the server's version, with a skip or
 * note for the user. What was set aside comes out as kept_here and held_here, the inputs of the
 * two closing functions, which fit those objects back into the merged tree and local side where
 * their places allow.
 */
#include "engine/decide/readonly.h"

#include <algorithm>
#include <utility>

#include "engine/detect/scan.h"
#include "protocol/tree.h"

namespace tovik::readonly {
namespace {

// An object's body and links on one side.
struct Side {
  // The pointers borrow from the node given to side_of, so a Side must not outlive that node or be
  // used after it is moved from.
  const Content* content = nullptr;
  const Metadata* metadata = nullptr;
  const std::set<Link>* links = nullptr;
};

struct Agreed {
  RevisionBody body;
  std::set<Link> links;
};

// The agreed state: the shared entry's parts, else the base tree's.
std::optional<Agreed> agreed_of(const ObjectId& id, const SharedMap& shared, const Tree& base) {
  const SharedEntry* entry = nullptr;
  if (auto it = shared.find(id); it != shared.end()) entry = &it->second;
  const Node* live = base.get_live(id);
  // Body and links are chosen separately, so a shared entry with a body but no links is completed
  // with the base's links. Without a body on either side there is no agreed state, even if links
  // are known.
  const RevisionBody* body = entry != nullptr && entry->body ? &*entry->body
                             : live != nullptr               ? &live->body
                                                             : nullptr;
  if (body == nullptr) return std::nullopt;
  Agreed out{*body, {}};
  if (entry != nullptr && entry->links) {
    out.links = *entry->links;
  } else if (live != nullptr) {
    out.links = live->links;
  }
  return out;
}

// Whether this device and the server have agreed on the object before: an
// agreement in its row, or a revision of it in the base.
bool agreed_before(const ObjectId& id, const SharedMap& shared, const Tree& base) {
  if (shared.contains(id)) return true;
  const Node* live = base.get_live(id);
  // A live base node that still has the default revision id does not count as an agreement.
  return live != nullptr && live->rev != RevisionId{};
}

// Whether one side differs from the agreed state; a folder's modification
// time and time precision alone never make it differ.
bool differs(const Side& side, const Agreed& agreed) {
  if (*side.content != agreed.body.content) return true;
  if (*side.links != agreed.links) return true;
  if (side.content->is_dir()) {
    // The two time fields are levelled in a copy, so the comparison still sees a change in the
    // folder's other metadata.
    Metadata m = *side.metadata;
    m.mtime = agreed.body.metadata.mtime;
    m.time_precision_ns = agreed.body.metadata.time_precision_ns;
    return m != agreed.body.metadata;
  }
  return *side.metadata != agreed.body.metadata;
}

// Stricter than differs: a folder with nothing but a new modification time is unequal here yet
// does not differ. hold_back uses that gap to treat such folders silently.
bool equals(const Side& side, const Agreed& agreed) {
  return *side.content == agreed.body.content && *side.metadata == agreed.body.metadata &&
         *side.links == agreed.links;
}

Side side_of(const LNode& node) { return Side{&node.content, &node.stored, &node.links}; }
Side side_of(const Node& node) { return Side{&node.body.content, &node.body.metadata, &node.links}; }

LNode carried_node(const Node& server) {
  return LNode{server.links, server.body.content, server.body.metadata, server.body.metadata, true,
               std::nullopt};
}

bool resolves_whole(const twins::ScannedMap& scanned, const ObjectId& id, const Tree& server) {
  auto entry = scanned.find(id);
  if (entry == scanned.end()) return false;
  for (const Path& path : entry->second.paths) {
    // One path that resolves on the server is enough; an object without a scan entry or without
    // paths gives false.
    if (server.resolve(path)) return true;
  }
  return false;
}

}  // namespace

std::string shown_path(const ObjectId& id, const twins::ScannedMap& scanned, const Tree& server,
                       const Tree& base) {
  if (id == ObjectId{}) return ".";
  if (auto entry = scanned.find(id); entry != scanned.end() && !entry->second.paths.empty()) {
    return scan::display_path(entry->second.paths.front());
  }
  // The disk's path comes first, then the server's, then the base's, so an object deleted here is
  // still shown by a path when a tree has one. The bare id is the last resort.
  for (const Tree* tree : {&server, &base}) {
    const Node* node = tree->find(id);
    if (node == nullptr || node->links.empty()) continue;
    if (auto path = tree->path_of_link(*node->links.begin())) return scan::display_path(*path);
  }
  return id.to_string();
}

GivenUp give_up_deleted(const Sides& sides, const Tree& base, const Tree& server, Rows& rows) {
  GivenUp out;
  for (const auto& [id, node] : base.nodes()) {
    if (id == ObjectId{} || node.links.empty()) continue;
    // An object that could not be read is missing from the nodes too, but that is no sign of a
    // deletion.
    if (sides.nodes.contains(id) || sides.unreadable.contains(id)) continue;
    std::optional<Agreed> agreed = agreed_of(id, sides.shared, base);
    const Node* there = server.get_live(id);
    if (!agreed || there == nullptr) continue;
    // An object the server has changed since the agreement is not given up here.
    if (differs(side_of(*there), *agreed)) continue;
    auto row = rows.find(id);
    if (row == rows.end()) continue;
    auto& held = row->second.held;
    // An unset held stands for all the base links. With one base link and held unset, held becomes
    // that link and then the empty set, so the id is listed; a second call on the same rows
    // removes nothing and lists nothing.
    if (!held) held = node.links;
    const std::size_t before = held->size();
    for (const Link& link : node.links) held->erase(link);
    if (held->size() != before) out.ids.push_back(id);
  }
  const std::set<ObjectId> given(out.ids.begin(), out.ids.end());
  for (const ObjectId& id : out.ids) {
    const Node* node = base.find(id);
    // When a folder and the file in it are both given up, the file's parent is in the given set,
    // so the folder alone gets a note.
    bool top = std::none_of(node->links.begin(), node->links.end(),
                            [&given](const Link& l) { return given.contains(l.parent); });
    if (top) {
      out.notes.push_back(shown_path(id, sides.scanned, server, base) +
                          ": deleted here in a folder that is read-only for you, so the server's "
                          "comes back");
    }
  }
  return out;
}

HeldBack hold_back(const Sides& sides, const Tree& base, const Tree& server) {
  // This binds to the caller's own map, so the edits below reach it although sides is const. The
  // loop sorts objects into held, replaced and metadata, and those lists are applied after it.
  LocalSide& nodes = sides.nodes;
  std::set<ObjectId> held;
  std::vector<std::pair<ObjectId, std::optional<std::string>>> replaced;
  std::vector<std::pair<ObjectId, bool>> metadata;
  HeldBack out;
  auto skip = [&](const ObjectId& id, std::string detail) {
    out.skips.push_back(
        Skip{shown_path(id, sides.scanned, server, base), SkipKind::ReadOnly, std::move(detail)});
  };

  for (auto& [id, node] : nodes) {
    if (node.carried) continue;
    const Side local = side_of(node);
    std::optional<Agreed> agreed = agreed_of(id, sides.shared, base);
    const Node* there = server.get_live(id);
    if (!agreed) {
      // Added here, unless its place exists whole on the server.
      if (there == nullptr && !resolves_whole(sides.scanned, id, server)) held.insert(id);
      continue;
    }
    if (equals(local, *agreed)) continue;
    // False here means that just a folder's modification time or time precision moved, since exact
    // equality was ruled out above.
    const bool changed = differs(local, *agreed);
    if (there != nullptr && equals(side_of(*there), *agreed)) {
      std::optional<std::string> message;
      if (changed) {
        // The order sets which message wins: an object both moved and edited is reported as moved
        // or renamed.
        message = node.links != agreed->links ? "moved or renamed here"
                  : node.content != agreed->body.content ? "changed here"
                                                                        : "its metadata changed here";
      }
      replaced.emplace_back(id, std::move(message));
    } else if (there != nullptr) {
      // Both sides left the agreed state. An object whose links or content changed here is left as
      // it is; where neither did, the server's metadata is put back below.
      if (node.links == agreed->links && node.content == agreed->body.content) {
        metadata.emplace_back(id, changed);
      }
    } else if (changed) {
      skip(id, "changed here, and deleted on the server");
      held.insert(id);
    } else {
      // Only a folder's time changed here (as removing what was in it
      // does): the server's deletion comes down as over an unchanged one.
      node.stored = agreed->body.metadata;
    }
  }

  for (const ObjectId& id : held) {
    const LNode& node = nodes.at(id);
    bool top = std::none_of(node.links.begin(), node.links.end(),
                            [&held](const Link& l) { return held.contains(l.parent); });
    // The agreed_of test leaves out objects already reported as deleted on the server. A new
    // folder holding three new files gives one skip, for the folder.
    if (top && !agreed_of(id, sides.shared, base)) skip(id, "added here");
  }
  for (auto& [id, message] : replaced) {
    auto it = nodes.find(id);
    if (message) {
      skip(id, std::move(*message));
      // The local node must be moved out before the carried one overwrites it below. Without a
      // message nothing is saved, so a folder that differs in its time alone is replaced silently.
      out.kept_here.emplace(id, std::move(it->second));
    }
    it->second = carried_node(*server.get_live(id));
  }
  for (const auto& [id, changed] : metadata) {
    const Node* there = server.get_live(id);
    // Metadata here that already equal the server's have nothing to be put
    // back over; and before any agreement (a first sync), nothing here was
    // changed against one.
    const bool as_server = !differs(side_of(nodes.at(id)), Agreed{there->body, there->links});
    if (changed && !as_server && agreed_before(id, sides.shared, base)) {
      out.notes.push_back(shown_path(id, sides.scanned, server, base) +
                          ": its metadata changed here and on the server, in a folder that is "
                          "read-only for you, so the server's is put back");
    }
    // This has to follow the comparison above, which reads the stored metadata being overwritten
    // here.
    nodes.at(id).stored = there->body.metadata;
  }
  twins::hold_back_objects(nodes, sides.scanned, held, server, &out.held_here);
  // What lies inside a held folder is out of the round, not kept in place.
  std::erase_if(out.kept_here, [&held](const auto& kept) { return held.contains(kept.first); });
  // A stable sort leaves skips with equal paths in the order they were added.
  std::stable_sort(out.skips.begin(), out.skips.end(),
                   [](const Skip& a, const Skip& b) { return a.path < b.path; });
  return out;
}

void keep_in_place(const LocalSide& kept_here, std::map<ObjectId, TNode>& tree, LocalSide& local) {
  if (kept_here.empty()) return;
  const auto known_folder = [&tree](const Link& l) { return l.parent == ObjectId{} || tree.contains(l.parent); };
  std::set<ObjectId> placed;
  for (const auto& [id, here] : kept_here) {
    if (!tree.contains(id)) continue;
    // Without its folder here the disk's side cannot name it: it stays as
    // the merge left it.
    const auto on_disk = [&local](const Link& l) { return l.parent == ObjectId{} || local.contains(l.parent); };
    if (!std::all_of(here.links.begin(), here.links.end(), on_disk)) continue;
    // The local side gets the disk's version back even if the object later loses its place in the
    // tree, so local can show one place and the tree another.
    local.insert_or_assign(id, here);
    if (std::all_of(here.links.begin(), here.links.end(), known_folder)) placed.insert(id);
  }
  if (placed.empty()) return;
  // The places the merged tree gives to the other objects, in the folders
  // the kept ones are in here.
  std::set<ObjectId> folders;
  for (const ObjectId& id : placed)
    for (const Link& l : kept_here.at(id).links) folders.insert(l.parent);
  std::set<Link> others;
  for (const auto& [id, node] : tree) {
    if (kept_here.contains(id)) continue;
    for (const Link& l : node.links)
      if (folders.contains(l.parent)) others.insert(l);
  }
  const auto links_of = [&](const ObjectId& id) -> const std::set<Link>* {
    if (placed.contains(id)) return &kept_here.at(id).links;
    auto node = tree.find(id);
    return node == tree.end() ? nullptr : &node->second.links;
  };
  // Whether the folders above it lead to the root without passing itself.
  const auto rooted = [&](const ObjectId& id) {
    ObjectId at = id;
    // The walk follows the first link of each folder, using the kept links for objects still in
    // placed. Returning to the start is caught directly; the step limit ends a walk caught in a
    // cycle higher up that does not include the start.
    for (std::size_t steps = 0; steps <= tree.size(); ++steps) {
      const std::set<Link>* links = links_of(at);
      if (links == nullptr || links->empty()) return false;
      at = links->begin()->parent;
      if (at == ObjectId{}) return true;
      if (at == id) return false;
    }
    return false;
  };
  // One that goes to the server's place may take a place another meant to
  // keep, or end a cycle: until no more go.
  for (bool again = true; again && !placed.empty();) {
    again = false;
    std::set<Link> taken = others;
    for (const auto& [id, here] : kept_here)
      if (!placed.contains(id))
        if (auto node = tree.find(id); node != tree.end()) taken.insert(node->second.links.begin(), node->second.links.end());
    for (auto it = placed.begin(); it != placed.end();) {
      const std::set<Link>& links = kept_here.at(*it).links;
      const bool stays = std::none_of(links.begin(), links.end(), [&taken](const Link& l) { return taken.contains(l); });
      if (stays && rooted(*it)) {
        ++it;
      } else {
        it = placed.erase(it);
        again = true;
      }
    }
  }
  for (const ObjectId& id : placed) {
    const LNode& here = kept_here.at(id);
    TNode& decided = tree.at(id);
    decided.links = here.links;
    decided.body = RevisionBody{here.content, here.apply_from};
  }
}

void keep_held(twins::Dropped held_here, Merged& merged, twins::ScannedMap& scanned, const Tree& server,
               std::string_view device, std::string_view time) {
  if (held_here.nodes.empty()) return;
  MergedTree& tree = merged.tree;
  LocalSide& local = merged.local;
  // Collected before anything is added, so these are the places the merge itself gave out; the
  // clash test at the end depends on that.
  std::set<Link> others;
  for (const auto& [id, node] : tree) others.insert(node.links.begin(), node.links.end());
  std::set<ObjectId> added;
  for (auto& [id, node] : held_here.nodes) {
    if (node.links.empty() || tree.contains(id) || local.contains(id)) continue;
    // The tree's copy has to be made first, because the next statement moves the node into local.
    tree.emplace(id, TNode{node.links, RevisionBody{node.content, node.apply_from}, std::nullopt});
    local.emplace(id, std::move(node));
    added.insert(id);
  }
  // The folders here above them that the merge let go.
  std::vector<ObjectId> todo(added.begin(), added.end());
  while (!todo.empty()) {
    const ObjectId id = todo.back();
    todo.pop_back();
    for (const Link& l : local.at(id).links) {
      if (l.parent == kRootId || tree.contains(l.parent)) continue;
      auto up = local.find(l.parent);
      if (up == local.end() || up->second.links.empty()) continue;
      // Each folder restored is queued in turn, so the climb goes on until it meets the root, a
      // folder already in the tree, or one that local lacks or holds without links.
      tree.emplace(l.parent, TNode{up->second.links, RevisionBody{up->second.content, up->second.apply_from},
                                   std::nullopt});
      added.insert(l.parent);
      todo.push_back(l.parent);
    }
  }
  // One whose folder stands nowhere (held for another reason) stays out.
  for (bool again = true; again;) {
    again = false;
    for (auto it = added.begin(); it != added.end();) {
      const std::set<Link>& links = tree.at(*it).links;
      const bool rooted = std::all_of(links.begin(), links.end(),
                                      [&tree](const Link& l) { return l.parent == kRootId || tree.contains(l.parent); });
      if (rooted) {
        ++it;
        continue;
      }
      // Removing a folder can leave objects inside it without a parent, hence the repeated passes.
      // Held objects leave local as well, while folders that were merely restored from local stay
      // there.
      tree.erase(*it);
      if (held_here.nodes.contains(*it)) local.erase(*it);
      it = added.erase(it);
      again = true;
    }
  }
  for (auto& [id, entry] : held_here.scanned)
    if (added.contains(id)) scanned.insert_or_assign(id, std::move(entry));
  // Taken also covers the local links, among them those of the objects just added. A clash is
  // therefore tested against others, or each added object would clash with itself.
  std::set<Link> taken = others;
  for (const auto& [id, node] : local) taken.insert(node.links.begin(), node.links.end());
  for (const ObjectId& id : added) {
    TNode& node = tree.at(id);
    std::set<Link> clashing;
    for (const Link& l : node.links)
      if (others.contains(l)) clashing.insert(l);
    if (clashing.empty()) continue;
    for (const Rename& r : merge::free_conflict_names(clashing, local, server, device, time, taken)) {
      node.links.erase(r.from);
      node.links.insert(r.to);
      // Recording the new name stops a later object in this loop from being given the same one.
      taken.insert(r.to);
      merged.reports.push_back(
          Report{ReportKind::SameNameKeptBoth, id, report_text::same_name_kept_both(r.from.name)});
    }
  }
}

}  // namespace tovik::readonly
