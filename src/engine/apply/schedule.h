// The schedule: from the tree as it is to the tree as it should be, an
// ordered list of steps (create, link, unlink, move) each of which is valid
// when it is taken: its parent is in place, its name is free, no folder goes
// under itself and a folder loses its last link only once it is empty. A
// swap or a cycle of moves is broken by parking one object under a stage
// link at the root (protocol/stage.h), which a later move of the same list
// leaves again.
//
// The same order serves the disk (the applier), the server (the push) and
// restore. It is pure: it reads its two inputs and touches nothing else.
#pragma once

#include <iosfwd>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "protocol/error.h"
#include "protocol/ops.h"

namespace tovik {

// One ordered step. For Create, Link and Unlink `link` is the link made or
// removed; a Move leaves `link` for `to`.
struct TopoOp {
  enum class Kind : std::uint8_t { Create, Link, Unlink, Move };

  Kind kind = Kind::Create;
  ObjectId object;
  tovik::Link link;
  tovik::Link to;  // Move only

  static TopoOp create(const ObjectId& o, tovik::Link l) { return {Kind::Create, o, std::move(l), {}}; }
  static TopoOp link_of(const ObjectId& o, tovik::Link l) { return {Kind::Link, o, std::move(l), {}}; }
  static TopoOp unlink(const ObjectId& o, tovik::Link l) { return {Kind::Unlink, o, std::move(l), {}}; }
  static TopoOp move(const ObjectId& o, tovik::Link from, tovik::Link to) {
    return {Kind::Move, o, std::move(from), std::move(to)};
  }
  const tovik::Link& from() const { return link; }

  friend bool operator==(const TopoOp&, const TopoOp&) = default;
};
// "Move(0a1b2c3d, Link { parent: 00000000, name: \"a\" }, Link { ... })".
std::ostream& operator<<(std::ostream& os, const TopoOp& op);

namespace schedule {

// One object of a tree as the schedule sees it: whether it is a folder and
// its links. `links` must outlive the call.
struct Entry {
  ObjectId id;
  ObjectKind kind = ObjectKind::File;
  const std::set<Link>* links = nullptr;
};

// The same, owning its links: the handy form for small trees.
struct Shape {
  ObjectKind kind = ObjectKind::File;
  std::set<Link> links;
  friend bool operator==(const Shape&, const Shape&) = default;
};
using Shapes = std::map<ObjectId, Shape>;

// The steps from `current` to `wanted`, or an error whose message is
// "cannot order the change: {n} step(s) stuck: Some({first pending step})"
// when the wanted tree cannot be reached by valid steps. Entries are in
// ascending id order, each id at most once (else an error too); an entry
// without links, or no entry, means the object is not in that tree. The root
// yields no steps.
Result<std::vector<TopoOp>> schedule(std::span<const Entry> current,
                                     std::span<const Entry> wanted);
Result<std::vector<TopoOp>> schedule(const Shapes& current, const Shapes& wanted);

// Entries over a shape map, pointing into it.
std::vector<Entry> entries(const Shapes& shapes);

// Whether a link is a stage link: in the root, with a stage name.
bool is_stage(const Link& link);

}  // namespace schedule
}  // namespace tovik
