// The in-memory tree of a sync root: every known object with its head and
// links, and an index from each link to the object it leads to. It is built
// from stored nodes and changed only by replaying operations through apply,
// which refuses exactly what the server refuses, in the same order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "protocol/ops.h"

namespace tovik {

// Link order, also able to find the first link of a folder: a bare ObjectId
// compares as the smallest link under that parent.
struct LinkOrder {
  using is_transparent = void;
  bool operator()(const Link& a, const Link& b) const { return a < b; }
  bool operator()(const Link& a, const ObjectId& parent) const { return a.parent < parent; }
  bool operator()(const ObjectId& parent, const Link& b) const { return parent < b.parent; }
};

namespace tree {
struct Rules;
}

class Tree final : public TreeStore {
 public:
  using Nodes = std::map<ObjectId, Node>;
  using Children = std::map<Link, ObjectId, LinkOrder>;

  // How far the walks up the parents go before giving up on a damaged tree.
  static constexpr std::size_t kMaxDepth = std::size_t{1} << 20;

  // A tree holding only the root.
  Tree();
  // Takes the nodes as they are (no invariant is checked), adds the root when
  // missing and builds the index; where two objects claim one link the one
  // with the greater id wins.
  static Tree from_nodes(Nodes nodes);

  // Checks and applies one operation; on a refusal nothing changes.
  std::optional<OpReject> apply(const Op& op);

  // The object linked under `parent` with `name`, or none.
  std::optional<ObjectId> child(const ObjectId& parent, const Name& name) const;
  // The object at a path from the root (the empty path is the root), or none.
  std::optional<ObjectId> resolve(const Path& path) const;
  // The object and everything below it, by id; always holds `object`.
  std::set<ObjectId> subtree(const ObjectId& object) const;
  // The node of a live object (the root, or one with a link), else none.
  const Node* get_live(const ObjectId& object) const;
  // The path from the root of the entry given by one of its links, or none
  // when its parents do not lead up to the root.
  std::optional<Path> path_of_link(const Link& link) const;

  const Nodes& nodes() const { return nodes_; }
  const Children& children() const { return children_; }
  // The node of an object, live or not, or null.
  const Node* find(const ObjectId& object) const;

  // TreeStore.
  std::optional<OpReject> remove_link(const ObjectId& object, const Link& link) override;
  Refusable<bool> has_children(const ObjectId& object) const override;
  std::optional<OpReject> insert_object(const ObjectId& object, const RevisionId& rev,
                                        RevisionBody body) override;
  Refusable<std::optional<ObjectHead>> object(const ObjectId& object) const override;
  std::optional<OpReject> add_link(const ObjectId& object, const Link& link) override;
  std::optional<OpReject> set_head(const ObjectId& object, const RevisionId& rev,
                                   RevisionBody body) override;

  friend bool operator==(const Tree& a, const Tree& b) {
    return a.nodes_ == b.nodes_ && a.children_ == b.children_;
  }

 private:
  friend struct tree::Rules;
  friend class TreeOverlay;

  // The object a link leads to, or null.
  const ObjectId* linked(const Link& link) const;
  bool any_child(const ObjectId& object) const;

  Nodes nodes_;
  Children children_;
};

// Operations applied over a tree that stays as it is: the overlay holds
// only the nodes and links they change, checks every operation as
// Tree::apply would on a copy of the tree, and makes that copy only when
// asked. The tree beneath must outlive it and stay unchanged meanwhile.
class TreeOverlay {
 public:
  explicit TreeOverlay(const Tree& under) : under_(&under) {}

  // Checks and applies one operation; on a refusal nothing changes.
  std::optional<OpReject> apply(const Op& op);

  // The node of an object as the operations left it, live or not, or null.
  const Node* find(const ObjectId& object) const;
  // The node of a live object (the root, or one with a link), else none.
  const Node* get_live(const ObjectId& object) const;
  // Objects whose node the operations changed.
  std::size_t changed() const { return nodes_.size(); }

  // The tree beneath with the operations applied.
  Tree into_tree() &&;

 private:
  friend struct tree::Rules;

  const ObjectId* linked(const Link& link) const;
  bool any_child(const ObjectId& object) const;
  // The overlay's own node of an existing object, copied up when needed;
  // null when neither holds it.
  Node* writable(const ObjectId& object);

  std::optional<OpReject> remove_link(const ObjectId& object, const Link& link);
  std::optional<OpReject> insert_object(const ObjectId& object, const RevisionId& rev, RevisionBody body);
  std::optional<OpReject> add_link(const ObjectId& object, const Link& link);
  std::optional<OpReject> set_head(const ObjectId& object, const RevisionId& rev, RevisionBody body);

  const Tree* under_;
  Tree::Nodes nodes_;
  // Links the operations added (the object) or removed (none).
  std::map<Link, std::optional<ObjectId>, LinkOrder> children_;
};

namespace tree {

// The root as a tree built from nodes adds it: an empty folder, revision
// zero, every metadata field zero or empty (time precision 0), no links.
Node root_node();

}  // namespace tree
}  // namespace tovik
