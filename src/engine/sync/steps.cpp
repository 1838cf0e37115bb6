/*
 * Turns the difference between the merged tree and the server's into operations, and keeps the
 * rows in line with what became of them. remote_ops builds the batch. Once it is pushed,
 * settle_pushed replays it on the base and marks the rows that now agree with the disk; for a
 * refused one, keep_refused_notes and refused_unlinks pick out what must be carried over or looked
 * at again. The functions share no state beyond their arguments.
 */
#include "engine/sync/steps.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "engine/state/state.h"
#include "protocol/tree.h"

namespace tovik::sync {
namespace {

// Each entry points at its node's links instead of copying them, so the map must stay alive and
// unchanged while the entries are in use.
template <class Map, class KindOf>
std::vector<schedule::Entry> entries_of(const Map& nodes, KindOf kind_of) {
  std::vector<schedule::Entry> out;
  out.reserve(nodes.size());
  for (const auto& [id, node] : nodes) out.push_back({id, kind_of(node), &node.links});
  return out;
}

std::vector<schedule::Entry> target_entries(const Merged& merged) {
  return entries_of(merged.tree, [](const TNode& t) { return t.body.content.kind(); });
}

}  // namespace

Result<std::vector<Op>> remote_ops(const Tree& server, const Merged& merged) {
  const Tree::Nodes& nodes = server.nodes();
  const auto there = entries_of(nodes, [](const Node& n) { return n.body.content.kind(); });
  const auto wanted = target_entries(merged);
  // The scheduler sees ids, kinds and links, but no bodies. An object whose metadata alone changed
  // gets no step here; the loop over the merged tree at the end finds it.
  auto steps = schedule::schedule(there, wanted).context("ordering the push");
  if (!steps.ok()) return std::move(steps).error();

  std::vector<Op> ops;
  ops.reserve(steps->size());
  for (TopoOp& step : *steps) {
    switch (step.kind) {
      case TopoOp::Kind::Create:
        // An object the server knows without a place gets a link back.
        if (nodes.contains(step.object)) {
          ops.push_back(Op::Link{step.object, std::move(step.link)});
        } else {
          const TNode& t = merged.tree.at(step.object);
          ops.push_back(Op::Create{step.object, RevisionId::random(), t.body, std::move(step.link),
                                   t.conflict_of});
        }
        break;
      case TopoOp::Kind::Link:
        ops.push_back(Op::Link{step.object, std::move(step.link)});
        break;
      case TopoOp::Kind::Unlink: {
        const auto it = nodes.find(step.object);
        std::optional<RevisionId> base;
        // The unlink names the revision the server's tree holds for the object, or none when the
        // object is not in that tree.
        if (it != nodes.end()) base = it->second.rev;
        ops.push_back(Op::Unlink{step.object, std::move(step.link), base});
        break;
      }
      case TopoOp::Kind::Move:
        ops.push_back(Op::Move{step.object, std::move(step.link), std::move(step.to)});
        break;
    }
  }
  // Updates follow all structural steps, so an object both moved and edited gives a Move and later
  // an Update. Objects the server lacks are skipped because their Create already carries the body.
  for (const auto& [id, t] : merged.tree) {
    const auto it = nodes.find(id);
    if (it == nodes.end() || it->second.body == t.body) continue;
    ops.push_back(Op::Update{id, it->second.rev, RevisionId::random(), t.body, std::nullopt});
  }
  return ops;
}

std::vector<ObjectId> settle_pushed(Rows& rows, TreeOverlay& base, const apply::CurNodes& current,
                                    std::span<const Op> ops, const OpId& commit) {
  std::set<ObjectId> touched;
  std::set<ObjectId> out;
  for (const Op& op : ops) {
    // No row is written until the whole batch has been applied, so returning here leaves every row
    // as it was.
    if (base.apply(op)) return {};
    if (op.is<Op::Note>()) continue;
    touched.insert(op.object());
    // The base may have no live node left for an unlinked object, and the loop below would then
    // pass it over. It is therefore added here, if its row still holds the removed link.
    if (const auto* u = op.as<Op::Unlink>()) {
      const auto row = rows.find(u->object);
      if (row != rows.end() && row->second.held && row->second.held->contains(u->link)) {
        out.insert(u->object);
      }
    }
  }
  for (const ObjectId& id : touched) {
    const Node* node = base.get_live(id);
    if (!node) continue;
    const auto row = rows.find(id);
    if (row == rows.end() || row->second.incomplete) continue;
    const auto here = current.find(id);
    if (here == current.end() || !here->second.fingerprint) continue;
    const apply::CurNode& cur = here->second;
    // If the disk differs from the pushed state, the row keeps its former synced part, so the
    // difference is not taken for agreed.
    if (cur.content != node->body.content || cur.metadata != node->body.metadata ||
        cur.links != node->links) {
      continue;
    }
    // Starts from the existing synced part, so fields not set below keep their values.
    Synced synced = row->second.synced ? std::move(*row->second.synced) : Synced{};
    synced.body = node->body;
    synced.links = node->links;
    // What the disk holds stands for the pushed body: a field this disk
    // keeps otherwise (a birth time it cannot take) is not a change here.
    synced.applied = row->second.scan;
    synced.commit = commit;
    synced.unapplied = false;
    row->second.synced = std::move(synced);
    out.insert(id);
  }
  return {out.begin(), out.end()};
}

std::string describe_ops(const Op& op) {
  if (const auto* c = op.as<Op::Create>()) return "create " + c->link.name.display();
  if (const auto* l = op.as<Op::Link>()) return "link " + l->link.name.display();
  if (const auto* u = op.as<Op::Unlink>()) return "delete " + u->link.name.display();
  if (const auto* m = op.as<Op::Move>()) {
    return "move " + m->from.name.display() + " -> " + m->to.name.display();
  }
  if (const auto* u = op.as<Op::Update>()) return "update " + u->object.to_string();
  // The last kind left: std::get throws if the operation is not a Note. The count adds the note's
  // first object, so two further ones read "(3 files and folders)".
  const auto& n = std::get<Op::Note>(op.value);
  std::string text = "note: " + n.text;
  if (!n.also.empty()) text += " (" + std::to_string(n.also.size() + 1) + " files and folders)";
  return text;
}

std::vector<std::pair<std::string, NoteIntent>> note_intents(std::span<const Op> ops) {
  std::vector<std::pair<std::string, NoteIntent>> out;
  std::set<std::string> keys;
  const auto add = [&](const ObjectId& object, const std::string& text) {
    NoteIntent intent{object, text};
    std::string key = engine::record::note_key(intent);
    // The first intent with a key keeps its place, and later ones with the same key are dropped.
    if (keys.insert(key).second) out.emplace_back(std::move(key), std::move(intent));
  };
  for (const Op& op : ops) {
    const auto* n = op.as<Op::Note>();
    if (!n) continue;
    add(n->object, n->text);
    for (const ObjectId& o : n->also) add(o, n->text);
  }
  return out;
}

Result<void> keep_refused_notes(state::State& state, std::span<const Op> ops) {
  const auto intents = note_intents(ops);
  if (intents.empty()) return {};
  return state.put_intents(intents);
}

std::vector<ObjectId> refused_unlinks(std::span<const Op> ops, const Rows& rows) {
  std::set<ObjectId> out;
  for (const Op& op : ops) {
    const auto* u = op.as<Op::Unlink>();
    if (!u) continue;
    const auto row = rows.find(u->object);
    if (row == rows.end() || !row->second.synced) continue;
    // For a refused unlink of link A, a row synced at B alone gives its object, while one synced
    // at A and B does not.
    if (!row->second.synced->links.contains(u->link)) out.insert(u->object);
  }
  return {out.begin(), out.end()};
}

RowRefs row_refs(std::span<const ObjectId> ids, const Rows& rows) {
  RowRefs out;
  out.reserve(ids.size());
  for (const ObjectId& id : ids) {
    const auto it = rows.find(id);
    if (it == rows.end()) {
      std::fprintf(stderr, "no entry found for key %s\n", id.to_string().c_str());
      std::abort();
    }
    // Points into `rows`, so the result is valid only while that row stays in the map.
    out.emplace_back(id, &it->second);
  }
  return out;
}

}  // namespace tovik::sync
