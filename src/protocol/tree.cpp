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

// The checks and changes of each operation, the same over a tree and over
// an overlay of one. A store S gives find, linked, any_child and the
// changes remove_link, insert_object, add_link and set_head.
struct tree::Rules {
  template <class S>
  static std::optional<OpReject> check_link(const S& s, const ObjectId& object, const Link& link) {
    if (link.parent == kRootId && link.name.view() == kReservedName)
      return reject(OpRejectKind::ReservedName, object);
    const Node* parent = s.find(link.parent);
    if (!parent || !parent->body.content.is_dir()) return reject(OpRejectKind::BadParent, object);
    if (link.parent != kRootId && parent->links.empty())
      return reject(OpRejectKind::BadParent, object);
    if (s.linked(link)) return reject(OpRejectKind::NameTaken, object);
    return std::nullopt;
  }

  template <class S>
  static std::optional<OpReject> check_cycle(const S& s, const ObjectId& object, const ObjectId& new_parent) {
    if (new_parent == object) return reject(OpRejectKind::Cycle, object);
    ObjectId current = new_parent;
    // A tree that apply built holds no cycle; one built from damaged nodes
    // may, so the walk is bounded like path_of_link and refuses where it
    // runs out.
    for (std::size_t steps = 0; steps < Tree::kMaxDepth; ++steps) {
      const Node* node = s.find(current);
      if (!node || node->links.empty()) return std::nullopt;
      current = node->links.begin()->parent;
      if (current == object) return reject(OpRejectKind::Cycle, object);
    }
    return reject(OpRejectKind::Cycle, object);
  }

  // An operation on an entry: never the root, and the object must stand
  // at the link.
  template <class S>
  static std::optional<OpReject> check_standing(const S& s, const ObjectId& object, const Link& link) {
    if (object == kRootId) return reject(OpRejectKind::RootEntry, object);
    const ObjectId* at = s.linked(link);
    if (!at || *at != object) return reject(OpRejectKind::NoSuchEntry, object);
    return std::nullopt;
  }

  template <class S>
  static std::optional<OpReject> apply(S& s, const Op& op) {
    return std::visit(
        [&s](const auto& v) -> std::optional<OpReject> {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Op::Create>) return create(s, v);
          else if constexpr (std::is_same_v<T, Op::Link>) return link(s, v);
          else if constexpr (std::is_same_v<T, Op::Unlink>) return unlink(s, v);
          else if constexpr (std::is_same_v<T, Op::Move>) return move(s, v);
          else if constexpr (std::is_same_v<T, Op::Update>) return update(s, v);
          else return note(s, v);
        },
        op.value);
  }

  template <class S>
  static std::optional<OpReject> create(S& s, const Op::Create& op) {
    if (op.object == kRootId) return reject(OpRejectKind::RootEntry, op.object);
    if (s.find(op.object)) return reject(OpRejectKind::ObjectExists, op.object);
    if (auto r = check_link(s, op.object, op.link)) return r;
    if (auto r = s.insert_object(op.object, op.revision, op.body)) return r;
    return s.add_link(op.object, op.link);
  }

  template <class S>
  static std::optional<OpReject> link(S& s, const Op::Link& op) {
    if (op.object == kRootId) return reject(OpRejectKind::RootEntry, op.object);
    const Node* node = s.find(op.object);
    if (!node) return reject(OpRejectKind::NoSuchObject, op.object);
    if (auto r = check_link(s, op.object, op.link)) return r;
    if (node->body.content.is_dir()) {
      if (!node->links.empty()) return reject(OpRejectKind::DirMultiLink, op.object);
      if (auto r = check_cycle(s, op.object, op.link.parent)) return r;
    }
    return s.add_link(op.object, op.link);
  }

  template <class S>
  static std::optional<OpReject> unlink(S& s, const Op::Unlink& op) {
    if (auto r = check_standing(s, op.object, op.link)) return r;
    const Node* node = s.find(op.object);
    if (op.base && (!node || node->rev != *op.base)) return reject(OpRejectKind::StaleBase, op.object);
    if (node && node->body.content.is_dir() && s.any_child(op.object))
      return reject(OpRejectKind::NotEmpty, op.object);
    return s.remove_link(op.object, op.link);
  }

  template <class S>
  static std::optional<OpReject> move(S& s, const Op::Move& op) {
    if (auto r = check_standing(s, op.object, op.from)) return r;
    if (auto r = check_link(s, op.object, op.to)) return r;
    const Node* node = s.find(op.object);
    if (node && node->body.content.is_dir())
      if (auto r = check_cycle(s, op.object, op.to.parent)) return r;
    if (auto r = s.remove_link(op.object, op.from)) return r;
    return s.add_link(op.object, op.to);
  }

  template <class S>
  static std::optional<OpReject> update(S& s, const Op::Update& op) {
    const Node* node = s.find(op.object);
    if (!node) return reject(OpRejectKind::NoSuchObject, op.object);
    if (node->rev != op.base) return reject(OpRejectKind::StaleBase, op.object);
    if (node->body.content.kind() != op.body.content.kind()) return reject(OpRejectKind::KindChange, op.object);
    if (op.object != kRootId && node->links.empty()) return reject(OpRejectKind::Deleted, op.object);
    return s.set_head(op.object, op.revision, op.body);
  }

  template <class S>
  static std::optional<OpReject> note(const S& s, const Op::Note& op) {
    if (!s.find(op.object)) return reject(OpRejectKind::NoSuchObject, op.object);
    for (const ObjectId& id : op.also)
      if (!s.find(id)) return reject(OpRejectKind::NoSuchObject, id);
    return std::nullopt;
  }
};

std::optional<OpReject> Tree::apply(const Op& op) { return tree::Rules::apply(*this, op); }

const ObjectId* Tree::linked(const Link& link) const {
  auto it = children_.find(link);
  return it == children_.end() ? nullptr : &it->second;
}

// The overlay.

std::optional<OpReject> TreeOverlay::apply(const Op& op) { return tree::Rules::apply(*this, op); }

const Node* TreeOverlay::find(const ObjectId& object) const {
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
  if (auto it = children_.find(link); it != children_.end()) return it->second ? &*it->second : nullptr;
  return under_->linked(link);
}

bool TreeOverlay::any_child(const ObjectId& object) const {
  for (auto it = children_.lower_bound(object); it != children_.end() && it->first.parent == object; ++it)
    if (it->second) return true;
  const Tree::Children& below = under_->children_;
  for (auto it = below.lower_bound(object); it != below.end() && it->first.parent == object; ++it)
    if (!children_.contains(it->first)) return true;
  return false;
}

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

Tree TreeOverlay::into_tree() && {
  Tree out = *under_;
  for (auto& [id, node] : nodes_) out.nodes_.insert_or_assign(id, std::move(node));
  for (auto& [link, to] : children_) {
    if (to) out.children_.insert_or_assign(link, *to);
    else out.children_.erase(link);
  }
  nodes_.clear();
  children_.clear();
  return out;
}

}  // namespace tovik
