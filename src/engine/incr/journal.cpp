/*
 * Folds operations, in the order read, into per-object and per-parent tables. add_of records the
 * commit of an update and then hands the operation to add, so updates passed straight to add are
 * unknown to only_updated.
 */
#include "engine/incr/journal.h"

#include <algorithm>

namespace tovik::incr {

void Journal::add(const Op& op) {
  const ObjectId& object = op.object();
  auto gains = [&](const Link& link) {
    links[object].push_back(link);
    added[link.parent].push_back(object);
  };
  if (const auto* c = op.as<Op::Create>()) {
    gains(c->link);
    kinds[object] = c->body.content.kind();
    changed.insert(object);
  } else if (const auto* l = op.as<Op::Link>()) {
    gains(l->link);
    changed.insert(object);
    relinked.insert(object);
  } else if (const auto* u = op.as<Op::Unlink>()) {
    // The lost link is kept for the object, but the parent gains no child.
    links[object].push_back(u->link);
    changed.insert(object);
  } else if (const auto* m = op.as<Op::Move>()) {
    links[object].push_back(m->from);
    gains(m->to);
    changed.insert(object);
    relinked.insert(object);
  } else if (op.is<Op::Note>()) {
    ++notes;
  }
  if (!op.is<Op::Note>()) touched.insert(object);
  ops.push_back(op);
}

void Journal::add_of(const Op& op, const OpId& op_id) {
  if (op.is<Op::Update>()) updates[op.object()].push_back(op_id);
  add(op);
}

bool Journal::only_updated(const ObjectId& object, const std::optional<OpId>& by) const {
  // Any link change outweighs updates, whatever their commit.
  if (changed.contains(object)) return false;
  auto it = updates.find(object);
  if (it == updates.end()) return false;
  if (!by) return true;
  // One update from another commit is enough to answer false.
  return std::all_of(it->second.begin(), it->second.end(), [&](const OpId& id) { return id == *by; });
}

}  // namespace tovik::incr
