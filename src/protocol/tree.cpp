/*
 * Keeps a tree of objects in two indexes that must agree: nodes_ maps an id to its node, with the
 * links that place it, and children_ maps each link back to the id. Lookups by name or parent go
 * through children_, lookups by id through nodes_. TreeOverlay offers the same operations over an
 * unchanged base tree, holding only its own differences until into_tree merges them. Both hand an
 * Op to tree::Rules::apply together with themselves.
 */
#include "protocol/tree.h"

#include <utility>
#include <vector>

#include "protocol/tree_rules.h"

namespace tovik {

using tree::reject;

namespace tree {

Node root_node() {
  Node root;
  root.body.content = Content::dir();
  root.body.metadata.time_precision_ns = 0;
  return root;
}

}  // namespace tree

Tree::Tree() { nodes_.emplace(kRootId, tree::root_node()); }

Tree Tree::from_nodes(Nodes nodes) {
  Tree t;
  t.nodes_ = std::move(nodes);
  // A root among the given nodes is kept; the default one goes in only when it is missing. The
  // child index is then rebuilt from the links, and if two nodes carry the same link, the one
  // visited later holds it.
  t.nodes_.try_emplace(kRootId, tree::root_node());
  for (const auto& [id, node] : t.nodes_)
    for (const Link& link : node.links) t.children_.insert_or_assign(link, id);
  return t;
}

// Queries.

const Node* Tree::find(const ObjectId& object) const {
  auto it = nodes_.find(object);
  return it == nodes_.end() ? nullptr : &it->second;
}

std::optional<ObjectId> Tree::child(const ObjectId& parent, const Name& name) const {
  auto it = children_.find(Link{parent, name});
  if (it == children_.end()) return std::nullopt;
  return it->second;
}

// An empty path gives the root, and the first name that is not found ends the walk with none.
std::optional<ObjectId> Tree::resolve(const Path& path) const {
  ObjectId current = kRootId;
  for (const Name& name : path) {
    auto next = child(current, name);
    if (!next) return std::nullopt;
    current = *next;
  }
  return current;
}

// The result includes the object itself, even when the tree does not know it.
std::set<ObjectId> Tree::subtree(const ObjectId& object) const {
  std::set<ObjectId> out;
  std::vector<ObjectId> stack{object};
  while (!stack.empty()) {
    const ObjectId id = stack.back();
    stack.pop_back();
    // An object can be reached through several links, so an id already collected is not expanded
    // again; this also ends the walk if links form a cycle.
    if (!out.insert(id).second) continue;
    // Relies on links being ordered by parent first, which puts the children of one parent side by
    // side, starting at lower_bound.
    for (auto it = children_.lower_bound(id); it != children_.end() && it->first.parent == id; ++it)
      stack.push_back(it->second);
  }
  return out;
}

// An object without links may remain in nodes_ but does not count as live. The root has no link
// and is live regardless.
const Node* Tree::get_live(const ObjectId& object) const {
  const Node* node = find(object);
  if (!node) return nullptr;
  if (object == kRootId || !node->links.empty()) return node;
  return nullptr;
}

// Climbs from the link's parent to the root, collecting names from the bottom up, and reverses
// them at the end. A parent with several links is followed through the first in set order, so this
// is one possible path. The step limit gives none for a path of more than kMaxDepth names and
// stops a cycle. The link itself is not looked up.
std::optional<Path> Tree::path_of_link(const Link& link) const {
  Path reversed{link.name};
  ObjectId current = link.parent;
  for (std::size_t steps = 0; steps < kMaxDepth; ++steps) {
    if (current == kRootId) return Path(reversed.rbegin(), reversed.rend());
    const Node* node = find(current);
    if (!node || node->links.empty()) return std::nullopt;
    const Link& up = *node->links.begin();
    reversed.push_back(up.name);
    current = up.parent;
  }
  return std::nullopt;
}

// The store's operations.

std::optional<OpReject> Tree::remove_link(const ObjectId& object, const Link& link) {
  auto it = nodes_.find(object);
  if (it == nodes_.end()) return reject(OpRejectKind::NoSuchObject, object);
  // Both indexes change together, and only after the object is known to exist, so a rejection
  // leaves the tree as it was.
  it->second.links.erase(link);
  children_.erase(link);
  return std::nullopt;
}

bool Tree::any_child(const ObjectId& object) const {
  auto it = children_.lower_bound(object);
  return it != children_.end() && it->first.parent == object;
}

Refusable<bool> Tree::has_children(const ObjectId& object) const { return any_child(object); }

// The node starts without links, so get_live does not return it until add_link places it.
std::optional<OpReject> Tree::insert_object(const ObjectId& object, const RevisionId& rev,
                                            RevisionBody body) {
  nodes_.insert_or_assign(object, Node{rev, std::move(body), {}});
  return std::nullopt;
}

Refusable<std::optional<ObjectHead>> Tree::object(const ObjectId& object) const {
  const Node* node = find(object);
  // An unknown object is an empty optional, an answer rather than a rejection.
  if (!node) return std::optional<ObjectHead>();
  return std::optional<ObjectHead>(ObjectHead{node->body.content.kind(), node->rev});
}

std::optional<OpReject> Tree::add_link(const ObjectId& object, const Link& link) {
  auto it = nodes_.find(object);
  if (it == nodes_.end()) return reject(OpRejectKind::NoSuchObject, object);
  it->second.links.insert(link);
  children_.insert_or_assign(link, object);
  return std::nullopt;
}

// Replaces the revision and body but leaves the links, so the object stays where it is.
std::optional<OpReject> Tree::set_head(const ObjectId& object, const RevisionId& rev,
                                       RevisionBody body) {
  auto it = nodes_.find(object);
  if (it == nodes_.end()) return reject(OpRejectKind::NoSuchObject, object);
  it->second.rev = rev;
  it->second.body = std::move(body);
  return std::nullopt;
}

std::optional<OpReject> Tree::apply(const Op& op) { return tree::Rules::apply(*this, op); }

const ObjectId* Tree::linked(const Link& link) const {
  auto it = children_.find(link);
  return it == children_.end() ? nullptr : &it->second;
}

// The overlay.

std::optional<OpReject> TreeOverlay::apply(const Op& op) { return tree::Rules::apply(*this, op); }

const Node* TreeOverlay::find(const ObjectId& object) const {
  // The overlay's own copy hides the base node completely, links included.
  if (auto it = nodes_.find(object); it != nodes_.end()) return &it->second;
  return under_->find(object);
}

const Node* TreeOverlay::get_live(const ObjectId& object) const {
  const Node* node = find(object);
  if (!node) return nullptr;
  if (object == kRootId || !node->links.empty()) return node;
  return nullptr;
}

const ObjectId* TreeOverlay::linked(const Link& link) const {
  // An entry holding no id marks a link removed here, so the answer is null and the base is not
  // asked.
  if (auto it = children_.find(link); it != children_.end()) return it->second ? &*it->second : nullptr;
  return under_->linked(link);
}

// Looks first for a child added here, then for a base child the overlay says nothing about. If the
// base has a and b under a folder and only a was removed here, b still counts; with both removed
// the result is false.
bool TreeOverlay::any_child(const ObjectId& object) const {
  for (auto it = children_.lower_bound(object); it != children_.end() && it->first.parent == object; ++it)
    if (it->second) return true;
  const Tree::Children& below = under_->children_;
  for (auto it = below.lower_bound(object); it != below.end() && it->first.parent == object; ++it)
    if (!children_.contains(it->first)) return true;
  return false;
}

// Copies the base node into the overlay on the first write, so that edits never reach the base.
// Gives null when neither layer knows the object.
Node* TreeOverlay::writable(const ObjectId& object) {
  if (auto it = nodes_.find(object); it != nodes_.end()) return &it->second;
  const Node* below = under_->find(object);
  if (!below) return nullptr;
  return &nodes_.emplace(object, *below).first->second;
}

std::optional<OpReject> TreeOverlay::remove_link(const ObjectId& object, const Link& link) {
  Node* node = writable(object);
  if (!node) return reject(OpRejectKind::NoSuchObject, object);
  node->links.erase(link);
  // Records the removal instead of erasing the entry: with no entry here, linked and any_child
  // would see the base's link again.
  children_.insert_or_assign(link, std::nullopt);
  return std::nullopt;
}

std::optional<OpReject> TreeOverlay::insert_object(const ObjectId& object, const RevisionId& rev,
                                                   RevisionBody body) {
  nodes_.insert_or_assign(object, Node{rev, std::move(body), {}});
  return std::nullopt;
}

std::optional<OpReject> TreeOverlay::add_link(const ObjectId& object, const Link& link) {
  Node* node = writable(object);
  if (!node) return reject(OpRejectKind::NoSuchObject, object);
  node->links.insert(link);
  // Also overwrites a removal mark, so a link removed earlier in this overlay can be added again.
  children_.insert_or_assign(link, object);
  return std::nullopt;
}

std::optional<OpReject> TreeOverlay::set_head(const ObjectId& object, const RevisionId& rev, RevisionBody body) {
  Node* node = writable(object);
  if (!node) return reject(OpRejectKind::NoSuchObject, object);
  node->rev = rev;
  node->body = std::move(body);
  return std::nullopt;
}

// Applies the differences to a copy of the base: changed nodes replace theirs, and removal marks
// become erasures.
Tree TreeOverlay::into_tree() && {
  Tree out = *under_;
  for (auto& [id, node] : nodes_) out.nodes_.insert_or_assign(id, std::move(node));
  for (auto& [link, to] : children_) {
    if (to) out.children_.insert_or_assign(link, *to);
    else out.children_.erase(link);
  }
  // The nodes were moved from, so they are dropped rather than left to hide the base's.
  nodes_.clear();
  children_.clear();
  return out;
}

}  // namespace tovik
