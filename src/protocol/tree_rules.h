// The checks and changes of each operation, written once for every store of
// a tree: the Tree, an overlay of one, and the server's compact folder
// trees, so that all of them refuse exactly the same operations in the same
// order. Included only where a store is defined.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <variant>

#include "protocol/tree.h"

namespace tovik::tree {

inline OpReject reject(OpRejectKind kind, const ObjectId& object) { return OpReject{kind, object}; }

// What the rules read of one object's node: whether there is one, its kind
// and head, and its links (none, or the parent of the first in link order).
class NodeRef {
 public:
  NodeRef(const Node* node) : node_(node) {}
  explicit operator bool() const { return node_ != nullptr; }
  bool is_dir() const { return node_->body.content.is_dir(); }
  ObjectKind kind() const { return node_->body.content.kind(); }
  const RevisionId& rev() const { return node_->rev; }
  bool unlinked() const { return node_->links.empty(); }
  const ObjectId& first_parent() const { return node_->links.begin()->parent; }

 private:
  const Node* node_;
};

// The view of what a store's find gives: a node, or a store's own handle
// with NodeRef's members.
inline NodeRef node_ref(const Node* node) { return NodeRef(node); }
template <class Ref>
Ref node_ref(Ref ref) {
  return ref;
}

// A store S gives find (a node or a handle, see node_ref), linked (the
// object at a link, or null), any_child and the changes remove_link,
// insert_object, add_link and set_head, each none on success.
struct Rules {
  template <class S>
  static std::optional<OpReject> check_link(const S& s, const ObjectId& object, const Link& link) {
    if (link.parent == kRootId && link.name.view() == kReservedName)
      return reject(OpRejectKind::ReservedName, object);
    const auto parent = node_ref(s.find(link.parent));
    if (!parent || !parent.is_dir()) return reject(OpRejectKind::BadParent, object);
    if (link.parent != kRootId && parent.unlinked()) return reject(OpRejectKind::BadParent, object);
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
      const auto node = node_ref(s.find(current));
      if (!node || node.unlinked()) return std::nullopt;
      current = node.first_parent();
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
    if (node_ref(s.find(op.object))) return reject(OpRejectKind::ObjectExists, op.object);
    if (auto r = check_link(s, op.object, op.link)) return r;
    if (auto r = s.insert_object(op.object, op.revision, op.body)) return r;
    return s.add_link(op.object, op.link);
  }

  template <class S>
  static std::optional<OpReject> link(S& s, const Op::Link& op) {
    if (op.object == kRootId) return reject(OpRejectKind::RootEntry, op.object);
    const auto node = node_ref(s.find(op.object));
    if (!node) return reject(OpRejectKind::NoSuchObject, op.object);
    if (auto r = check_link(s, op.object, op.link)) return r;
    if (node.is_dir()) {
      if (!node.unlinked()) return reject(OpRejectKind::DirMultiLink, op.object);
      if (auto r = check_cycle(s, op.object, op.link.parent)) return r;
    }
    return s.add_link(op.object, op.link);
  }

  template <class S>
  static std::optional<OpReject> unlink(S& s, const Op::Unlink& op) {
    if (auto r = check_standing(s, op.object, op.link)) return r;
    const auto node = node_ref(s.find(op.object));
    if (op.base && (!node || node.rev() != *op.base)) return reject(OpRejectKind::StaleBase, op.object);
    if (node && node.is_dir() && s.any_child(op.object)) return reject(OpRejectKind::NotEmpty, op.object);
    return s.remove_link(op.object, op.link);
  }

  template <class S>
  static std::optional<OpReject> move(S& s, const Op::Move& op) {
    if (auto r = check_standing(s, op.object, op.from)) return r;
    if (auto r = check_link(s, op.object, op.to)) return r;
    const auto node = node_ref(s.find(op.object));
    if (node && node.is_dir())
      if (auto r = check_cycle(s, op.object, op.to.parent)) return r;
    if (auto r = s.remove_link(op.object, op.from)) return r;
    return s.add_link(op.object, op.to);
  }

  template <class S>
  static std::optional<OpReject> update(S& s, const Op::Update& op) {
    const auto node = node_ref(s.find(op.object));
    if (!node) return reject(OpRejectKind::NoSuchObject, op.object);
    if (node.rev() != op.base) return reject(OpRejectKind::StaleBase, op.object);
    if (node.kind() != op.body.content.kind()) return reject(OpRejectKind::KindChange, op.object);
    if (op.object != kRootId && node.unlinked()) return reject(OpRejectKind::Deleted, op.object);
    return s.set_head(op.object, op.revision, op.body);
  }

  template <class S>
  static std::optional<OpReject> note(const S& s, const Op::Note& op) {
    if (!node_ref(s.find(op.object))) return reject(OpRejectKind::NoSuchObject, op.object);
    for (const ObjectId& id : op.also)
      if (!node_ref(s.find(id))) return reject(OpRejectKind::NoSuchObject, id);
    return std::nullopt;
  }
};

}  // namespace tovik::tree
