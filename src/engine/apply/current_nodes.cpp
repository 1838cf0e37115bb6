/*
 * Builds the applier's picture of what each object is on this device and turns it into ordered
 * steps toward the decided tree. Identified nodes are joined with the scan's entries to make the
 * map; the map and the decided tree are then reduced to id, kind and links, which is what the
 * scheduler orders. When conflict copies exist, planning works on a copy of the map in which they
 * have already been moved aside.
 */
#include "engine/apply/current_nodes.h"

#include "engine/apply/schedule.h"
#include "engine/decide/identify.h"
#include "protocol/keyed_hash.h"

#include <unordered_map>
#include <utility>
#include <vector>

namespace tovik::apply {

CurNodes cur_from_identified(const LocalSide& nodes,
                             const std::map<ObjectId, scan::Scanned>& scanned,
                             const std::map<ObjectId, ObjectId>& adopted) {
  // `adopted` runs from old id to new id, while the loop below starts from the new id, so the map
  // is turned round. The scan still files an adopted object under its old id.
  std::unordered_map<ObjectId, ObjectId, keyed_hash::Seeded> had_here;
  had_here.reserve(adopted.size());
  for (const auto& [here, as] : adopted) had_here.emplace(as, here);

  // The nodes come in id order: each goes in at the end.
  CurNodes out;
  for (const auto& [id, node] : nodes) {
    const auto was = had_here.find(id);
    const ObjectId& scan_id = was != had_here.end() ? was->second : id;
    const auto entry = scanned.find(scan_id);
    const scan::Scanned* s = entry != scanned.end() ? &entry->second : nullptr;
    CurNode cur;
    cur.metadata = node.apply_from;
    cur.content = node.content;
    if (s && !node.carried) cur.fingerprint = s->fp;
    cur.links = node.links;
    // A folder holding only what this device leaves out: removing it here
    // is bookkeeping only.
    cur.flag = s && s->only_excluded != 0;
    out.emplace_hint(out.end(), id, std::move(cur));
  }
  return out;
}

Result<std::vector<TopoOp>> local_steps(const CurNodes& current, const MergedTree& decided) {
  std::vector<schedule::Entry> here;
  here.reserve(current.size());
  // Each entry points at the links inside the map instead of copying them, so both trees must stay
  // unchanged until the schedule is made.
  for (const auto& [object, node] : current) here.push_back({object, node.kind(), &node.links});
  std::vector<schedule::Entry> wanted;
  wanted.reserve(decided.size());
  for (const auto& [object, node] : decided) wanted.push_back({object, node.body.content.kind(), &node.links});
  auto steps = schedule::schedule(here, wanted);
  if (!steps.ok()) return std::move(steps).error().context("ordering local changes");
  return steps;
}

bool set_aside(CurNodes& current, const ConflictCopy& copy) {
  const auto here = current.find(copy.object);
  if (here == current.end()) return false;
  CurNode node = std::move(here->second);
  current.erase(here);
  for (const Rename& m : copy.moves) {
    // Moves apply in order, and one whose source link is not held does nothing: with a link at x,
    // the moves x to y and y to z leave it at z. Links that no move names go to the copy as they
    // are.
    if (node.links.erase(m.from) > 0) node.links.insert(m.to);
  }
  current[copy.copy] = std::move(node);
  return true;
}

Result<std::vector<TopoOp>> local_plan(const CurNodes& current, const MergedTree& decided,
                                       std::span<const ConflictCopy> copies) {
  if (copies.empty()) return local_steps(current, decided);
  CurNodes aside = current;
  for (const ConflictCopy& c : copies) set_aside(aside, c);
  return local_steps(aside, decided);
}

}  // namespace tovik::apply
