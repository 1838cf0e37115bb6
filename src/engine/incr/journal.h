// The server's journal since the state's cursor, folded per object while the
// round reads it: which objects the server changed, how (a link gained or
// lost, or only an update), and which folders gained children. A ledger
// entry is trusted only where neither the disk nor this journal moved.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/incr/fx.h"
#include "protocol/ids.h"
#include "protocol/ops.h"

namespace tovik::incr {

struct Journal {
  // Every operation in the order read, notes included.
  std::vector<Op> ops;
  // Per object, every link an operation names for it (lost ones too).
  std::unordered_map<ObjectId, std::vector<Link>, Fx> links;
  // Per parent, the objects an operation gave a link under it.
  std::unordered_map<ObjectId, std::vector<ObjectId>, Fx> added;
  // The kind of each object the journal created.
  std::unordered_map<ObjectId, ObjectKind, Fx> kinds;
  // Per updated object, the commit of each update.
  std::unordered_map<ObjectId, std::vector<OpId>, Fx> updates;
  // Objects whose links the journal changed.
  std::unordered_set<ObjectId, Fx> changed;
  // Objects named by any operation but a note.
  std::set<ObjectId> touched;
  // Objects given a link by a link or a move.
  std::set<ObjectId> relinked;
  std::uint64_t notes = 0;

  void add(const Op& op);
  // One operation of the commit `op_id`; never fails.
  void add_of(const Op& op, const OpId& op_id);
  // Whether the journal changed the object by updates only (all of them
  // from the commit `by`, when given).
  bool only_updated(const ObjectId& object, const std::optional<OpId>& by) const;
};

}  // namespace tovik::incr
