/*
 * Builds the partial tree an incremental pass decides on, then finds which loaded objects its
 * decisions touched outside the walked part. world() gathers nodes and rows, replays the journal
 * on a copy of the base, and rebuilds the scan's entries. It ends in a World, a reason text or an
 * error. decided_outside() compares the server, the local sides, the merge result and the rows to
 * name objects the pass affected without walking them.
 */
#include "engine/incr/world.h"

#include <sstream>

#include "engine/incr/agreement.h"
#include "engine/incr/before.h"
#include "engine/incr/reach.h"
#include "engine/state/state.h"

namespace tovik::incr {

Result<std::variant<World, std::string>> world(const Loads& loads, const Before& before,
                                               const scan::ScanResult& scan, const Reach& reach) {
  // Clean objects are fetched from the state, while dirty ones are taken from before further down;
  // a dirty object without a node or row there is left out of that map.
  std::vector<ObjectId> unloaded;
  for (const ObjectId& id : reach.objects)
    if (!before.dirty.contains(id)) unloaded.push_back(id);
  auto nodes = loads.nodes_of(unloaded);
  if (!nodes.ok()) return std::move(nodes).error();
  auto rows = loads.rows_of(unloaded);
  if (!rows.ok()) return std::move(rows).error();
  Tree::Nodes node_map = std::move(nodes).take();
  std::map<ObjectId, Row> row_map = std::move(rows).take();
  for (const ObjectId& id : reach.objects) {
    if (!before.dirty.contains(id)) continue;
    if (auto it = before.nodes.find(id); it != before.nodes.end()) node_map.insert_or_assign(id, it->second);
    if (auto it = before.rows.find(id); it != before.rows.end()) row_map.insert_or_assign(id, it->second);
  }

  World out;
  out.base = Tree::from_nodes(std::move(node_map));
  // The journal is replayed on a copy, so the base stays as it was before those operations.
  out.server = out.base;
  for (const Op& op : before.journal.ops) {
    if (op.is<Op::Note>()) continue;
    // The first refused operation ends the attempt with a reason rather than an error.
    if (auto refused = out.server.apply(op)) {
      std::ostringstream text;
      text << *refused;
      return std::variant<World, std::string>(
          "the journal since the cursor does not replay on the part of the tree loaded for it (" + text.str() + ")");
    }
  }

  std::vector<scan::Scanned> entries;
  entries.reserve(reach.slots.size());
  for (const auto& [number, slot] : reach.slots) {
    if (slot.tag == scan::Slot::kQuiet) {
      const scan::Quiet& q = scan.quiet[slot.index];
      const auto row = row_map.find(q.id);
      // A quiet record rests on a row, so a missing row is an error, whereas a record that again()
      // cannot rebuild gives only a reason.
      if (row == row_map.end())
        return Error::other("the row of " + q.id.to_string() +
                            ", which the scan found as the ledger has it, is not in the state");
      auto rebuilt = again(before.ledger, scan, q, row->second);
      if (auto* reason = std::get_if<std::string>(&rebuilt)) return std::variant<World, std::string>(std::move(*reason));
      entries.push_back(std::move(std::get<scan::Scanned>(rebuilt)));
    } else if (slot.tag == scan::Slot::kEntry && slot.index < scan.entries.size() && scan.entries[slot.index]) {
      entries.push_back(*scan.entries[slot.index]);
    }
  }
  // Needs the loaded rows, so it has to come before row_map is moved into the world.
  TOVIK_TRY(fill_unread(before, entries, row_map));
  std::vector<std::optional<scan::Scanned>> kept;
  kept.reserve(entries.size());
  for (scan::Scanned& e : entries) kept.emplace_back(std::move(e));
  out.scan = scan.with_nodes(std::move(kept));
  out.rows = std::move(row_map);
  return std::variant<World, std::string>(std::move(out));
}

Result<std::variant<World, std::string>> world(state::State& state, const Before& before,
                                               const scan::ScanResult& scan, const Reach& reach) {
  const Loads loads{[&](const std::vector<ObjectId>& ids) { return state.nodes_of(ids); },
                    [&](const std::vector<ObjectId>& ids) { return state.rows_of(ids); }};
  return world(loads, before, scan, reach);
}

std::set<ObjectId> decided_outside(const Reach& reach, const Tree& server, const LocalSide& held_local,
                                   const LocalSide& local, const Merged& merged,
                                   const std::map<ObjectId, Row>& rows_loaded,
                                   const std::map<ObjectId, Row>& rows_now) {
  std::set<ObjectId> out;
  auto note = [&](const ObjectId& id) {
    // Keeps an object only if it was loaded but not walked; other ids are dropped here, so most
    // loops below can pass ids on untested.
    if (reach.objects.contains(id) && !reach.walked.contains(id)) out.insert(id);
  };
  for (const auto& [old_id, new_id] : merged.renumbered) {
    note(old_id);
    note(new_id);
  }
  for (const ConflictCopy& c : merged.copies) {
    note(c.object);
    note(c.copy);
  }
  for (const Report& r : merged.reports) note(r.object);
  for (const auto& [object, text] : merged.notes) note(object);
  for (const auto& [id, merged_node] : merged.tree) {
    if (!reach.objects.contains(id) || reach.walked.contains(id)) continue;
    const Node* there = server.get_live(id);
    const bool server_holds = there && there->links == merged_node.links &&
                              there->body.content == merged_node.body.content &&
                              there->body.metadata == merged_node.body.metadata;
    const auto here = merged.local.find(id);
    const bool local_holds = here != merged.local.end() && here->second.links == merged_node.links &&
                             here->second.content == merged_node.body.content &&
                             here->second.apply_from == merged_node.body.metadata && !here->second.carried;
    // Both sides must already hold the merged node. If the server has the same links and body but
    // the local node is absent, carried or different in one compared field, the object is noted.
    if (!server_holds || !local_holds) note(id);
  }
  for (const auto* side : {&merged.local, &local})
    for (const auto& [id, node] : *side)
      if (!merged.tree.contains(id)) note(id);
  for (const auto& [id, before_holds] : held_local) {
    const auto after = local.find(id);
    if (after == local.end() || after->second.carried != before_holds.carried ||
        after->second.links != before_holds.links || after->second.content != before_holds.content ||
        after->second.stored != before_holds.stored || after->second.apply_from != before_holds.apply_from)
      note(id);
  }
  // This loop catches rows changed or gone, the next one rows that are new; neither would find the
  // other's cases.
  for (const auto& [id, row] : rows_loaded) {
    const auto now = rows_now.find(id);
    if (now == rows_now.end() || !(now->second == row)) note(id);
  }
  for (const auto& [id, row] : rows_now)
    if (!rows_loaded.contains(id)) note(id);
  return out;
}

}  // namespace tovik::incr
