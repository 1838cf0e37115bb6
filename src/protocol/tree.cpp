#include "protocol/tree.h"

#include <utility>
#include <vector>

namespace tovik {
namespace {

OpReject reject(OpRejectKind kind, const ObjectId& object) { return OpReject{kind, object}; }

}  // namespace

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

std::optional<ObjectId> Tree::resolve(const Path& path) const {
  ObjectId current = kRootId;
  for (const Name& name : path) {
    auto next = child(current, name);
    if (!next) return std::nullopt;
    current = *next;
  }
  return current;
}

std::set<ObjectId> Tree::subtree(const ObjectId& object) const {
  std::set<ObjectId> out;
  std::vector<ObjectId> stack{object};
  while (!stack.empty()) {
    const ObjectId id = stack.back();
    stack.pop_back();
    if (!out.insert(id).second) continue;
    for (auto it = children_.lower_bound(id); it != children_.end() && it->first.parent == id; ++it)
      stack.push_back(it->second);
  }
  return out;
}

const Node* Tree::get_live(const ObjectId& object) const {
  const Node* node = find(object);
  if (!node) return nullptr;
  if (object == kRootId || !node->links.empty()) return node;
  return nullptr;
}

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
  it->second.links.erase(link);
  children_.erase(link);
  return std::nullopt;
}

bool Tree::any_child(const ObjectId& object) const {
  auto it = children_.lower_bound(object);
  return it != children_.end() && it->first.parent == object;
}

Refusable<bool> Tree::has_children(const ObjectId& object) const { return any_child(object); }

std::optional<OpReject> Tree::insert_object(const ObjectId& object, const RevisionId& rev,
                                            RevisionBody body) {
  nodes_.insert_or_assign(object, Node{rev, std::move(body), {}});
  return std::nullopt;
}

Refusable<std::optional<ObjectHead>> Tree::object(const ObjectId& object) const {
  const Node* node = find(object);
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

std::optional<OpReject> Tree::set_head(const ObjectId& object, const RevisionId& rev,
                                       RevisionBody body) {
  auto it = nodes_.find(object);
  if (it == nodes_.end()) return reject(OpRejectKind::NoSuchObject, object);
  it->second.rev = rev;
  it->second.body = std::move(body);
  return std::nullopt;
}

// Checks.

std::optional<OpReject> Tree::check_link(const ObjectId& object, const Link& link) const {
  if (link.parent == kRootId && link.name.view() == kReservedName)
    return reject(OpRejectKind::ReservedName, object);
  const Node* parent = find(link.parent);
  if (!parent || !parent->body.content.is_dir()) return reject(OpRejectKind::BadParent, object);
  if (link.parent != kRootId && parent->links.empty())
    return reject(OpRejectKind::BadParent, object);
  if (children_.contains(link)) return reject(OpRejectKind::NameTaken, object);
  return std::nullopt;
}

std::optional<OpReject> Tree::check_cycle(const ObjectId& object,
                                          const ObjectId& new_parent) const {
  if (new_parent == object) return reject(OpRejectKind::Cycle, object);
  ObjectId current = new_parent;
  // A tree that apply built holds no cycle; one built from damaged nodes may,
  // so the walk is bounded like path_of_link and refuses where it runs out.
  for (std::size_t steps = 0; steps < kMaxDepth; ++steps) {
    const Node* node = find(current);
    if (!node || node->links.empty()) return std::nullopt;
    current = node->links.begin()->parent;
    if (current == object) return reject(OpRejectKind::Cycle, object);
  }
  return reject(OpRejectKind::Cycle, object);
}

// Operations.

std::optional<OpReject> Tree::apply(const Op& op) {
  return std::visit(
      [this](const auto& v) -> std::optional<OpReject> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Op::Create>) return apply_create(v);
        else if constexpr (std::is_same_v<T, Op::Link>) return apply_link(v);
        else if constexpr (std::is_same_v<T, Op::Unlink>) return apply_unlink(v);
        else if constexpr (std::is_same_v<T, Op::Move>) return apply_move(v);
        else if constexpr (std::is_same_v<T, Op::Update>) return apply_update(v);
        else return apply_note(v);
      },
      op.value);
}

std::optional<OpReject> Tree::apply_create(const Op::Create& op) {
  if (op.object == kRootId) return reject(OpRejectKind::RootEntry, op.object);
  if (nodes_.contains(op.object)) return reject(OpRejectKind::ObjectExists, op.object);
  if (auto r = check_link(op.object, op.link)) return r;
  if (auto r = insert_object(op.object, op.revision, op.body)) return r;
  return add_link(op.object, op.link);
}

std::optional<OpReject> Tree::apply_link(const Op::Link& op) {
  if (op.object == kRootId) return reject(OpRejectKind::RootEntry, op.object);
  const Node* node = find(op.object);
  if (!node) return reject(OpRejectKind::NoSuchObject, op.object);
  if (auto r = check_link(op.object, op.link)) return r;
  if (node->body.content.is_dir()) {
    if (!node->links.empty()) return reject(OpRejectKind::DirMultiLink, op.object);
    if (auto r = check_cycle(op.object, op.link.parent)) return r;
  }
  return add_link(op.object, op.link);
}

std::optional<OpReject> Tree::apply_unlink(const Op::Unlink& op) {
  if (op.object == kRootId) return reject(OpRejectKind::RootEntry, op.object);
  auto at = children_.find(op.link);
  if (at == children_.end() || at->second != op.object)
    return reject(OpRejectKind::NoSuchEntry, op.object);
  const Node* node = find(op.object);
  if (op.base && (!node || node->rev != *op.base))
    return reject(OpRejectKind::StaleBase, op.object);
  if (node && node->body.content.is_dir() && any_child(op.object))
    return reject(OpRejectKind::NotEmpty, op.object);
  return remove_link(op.object, op.link);
}

std::optional<OpReject> Tree::apply_move(const Op::Move& op) {
  if (op.object == kRootId) return reject(OpRejectKind::RootEntry, op.object);
  auto at = children_.find(op.from);
  if (at == children_.end() || at->second != op.object)
    return reject(OpRejectKind::NoSuchEntry, op.object);
  if (auto r = check_link(op.object, op.to)) return r;
  const Node* node = find(op.object);
  if (node && node->body.content.is_dir())
    if (auto r = check_cycle(op.object, op.to.parent)) return r;
  if (auto r = remove_link(op.object, op.from)) return r;
  return add_link(op.object, op.to);
}

std::optional<OpReject> Tree::apply_update(const Op::Update& op) {
  const Node* node = find(op.object);
  if (!node) return reject(OpRejectKind::NoSuchObject, op.object);
  if (node->rev != op.base) return reject(OpRejectKind::StaleBase, op.object);
  if (node->body.content.kind() != op.body.content.kind())
    return reject(OpRejectKind::KindChange, op.object);
  if (op.object != kRootId && node->links.empty())
    return reject(OpRejectKind::Deleted, op.object);
  return set_head(op.object, op.revision, op.body);
}

std::optional<OpReject> Tree::apply_note(const Op::Note& op) const {
  if (!nodes_.contains(op.object)) return reject(OpRejectKind::NoSuchObject, op.object);
  for (const ObjectId& id : op.also)
    if (!nodes_.contains(id)) return reject(OpRejectKind::NoSuchObject, id);
  return std::nullopt;
}

}  // namespace tovik
