/*
 * Builds and queues the rows that describe what a run leaves on disk, and hands them to the state
 * at set points. Two functions work from the planned steps before they run; the others work from
 * objects as they stand during or after the steps. record_applied and hold_at_no_place put a row
 * both in the round's `rows`, when there is such a map, and in `pending_rows`, which the
 * store_pending_rows functions empty. A row's `synced` part takes new values only where the
 * decided node equals the server's live node.
 */
#include "engine/apply/rows.h"

#include <set>

#include "engine/fs/metadata.h"
#include "engine/state/state.h"
#include "protocol/tree.h"

namespace tovik::apply {
namespace {

constexpr std::size_t kPendingRowsAtOnce = 4096;

const Row* stored_row(const RunState& applier, const ObjectId& object) {
  if (applier.rows == nullptr) return nullptr;
  auto it = applier.rows->find(object);
  return it == applier.rows->end() ? nullptr : &it->second;
}

const Node* live_node(const RunState& applier, const ObjectId& object) {
  return applier.server == nullptr ? nullptr : applier.server->get_live(object);
}

Fingerprint fingerprint_of(const fsops::Stat& st) {
  return Fingerprint{st.dev, st.ino, st.size, st.mtime, st.ctime, st.btime};
}

}  // namespace

// With steps creating B then A, and A, B and C coming down, the order is B, A, C and the positions
// are 0, 1, 2. `listed` keeps an object from entering twice.
void plan_write_order(RunState& applier, std::span<const TopoOp> steps, const MergedTree& decided) {
  std::vector<ObjectId> order;
  std::set<ObjectId> listed;
  for (const TopoOp& op : steps) {
    if (op.kind == TopoOp::Kind::Create && applier.coming_down.contains(op.object) && listed.insert(op.object).second) {
      order.push_back(op.object);
    }
  }
  for (const auto& [object, node] : decided) {
    if (applier.coming_down.contains(object) && listed.insert(object).second) order.push_back(object);
  }
  applier.write_order = std::move(order);
  applier.write_position.clear();
  for (std::size_t i = 0; i < applier.write_order.size(); ++i) applier.write_position[applier.write_order[i]] = i;
}

Result<void> store_rows_before(RunState& applier, std::span<const TopoOp> steps) {
  std::set<ObjectId> losing;
  for (const TopoOp& op : steps) {
    if (op.kind != TopoOp::Kind::Unlink) continue;
    const Row* row = stored_row(applier, op.object);
    if (row == nullptr) continue;
    // Either part of the row may name the link that goes away; a row that names it in neither is
    // not stored here.
    const bool named = (row->synced && row->synced->links.contains(op.link)) || (row->held && row->held->contains(op.link));
    if (named) losing.insert(op.object);
  }
  if (losing.empty()) return ok();
  state::RowList rows;
  // The lookup cannot give null: an object got into `losing` only after its row was found.
  for (const ObjectId& o : losing) rows.emplace_back(o, *stored_row(applier, o));
  return applier.root().state->store_rows(rows, {});
}

Result<void> store_moved_rows(RunState& applier, const MergedTree& decided) {
  state::RowList rows;
  for (const ObjectId& object : applier.moved) {
    auto d = decided.find(object);
    const Node* live = live_node(applier, object);
    auto cur = applier.current.find(object);
    // An object lacking a decided node, a live node, a current entry or a row is passed over
    // without an error.
    if (d == decided.end() || live == nullptr || cur == applier.current.end() || applier.rows == nullptr) continue;
    auto row = applier.rows->find(object);
    if (row == applier.rows->end()) continue;
    const TNode& node = d->second;
    // New links are written only when the decided node matches the server in full and the links
    // here match it too. A move that went only partly through therefore keeps its old row.
    if (node.body.content != live->body.content || node.body.metadata != live->body.metadata ||
        node.links != live->links || node.links != cur->second.links) {
      continue;
    }
    // Only parts the row already has are changed, so a move does not make an object count as
    // synced or held for the first time.
    if (row->second.synced) row->second.synced->links = node.links;
    if (row->second.held) row->second.held = node.links;
    rows.emplace_back(object, row->second);
  }
  return applier.root().state->store_rows(rows, {});
}

Result<void> store_pending_rows(RunState& applier, const std::vector<std::string>& keys) {
  Rows pending = std::move(applier.pending_rows);
  // A moved-from map has no promised contents, so it is cleared before rows are queued again.
  applier.pending_rows.clear();
  state::RowList rows;
  rows.reserve(pending.size());
  for (auto& [object, row] : pending) rows.emplace_back(object, std::move(row));
  return applier.root().state->store_rows_dropping(rows, keys);
}

Result<void> store_pending_rows_settling(RunState& applier, const MergedTree& decided,
                                         const std::vector<std::pair<ObjectId, std::string>>& settling) {
  std::vector<std::string> keys;
  for (const auto& [object, key] : settling) {
    // A record whose object has no decided node keeps its intent.
    if (decided.contains(object)) keys.push_back(key);
  }
  return store_pending_rows(applier, keys);
}

void hold_at_no_place(RunState& applier, const ObjectId& object) {
  Row row;
  if (const Row* stored = stored_row(applier, object)) row = *stored;
  // An empty set means held at no place, while no set at all means nothing is recorded. A row that
  // is already in the first state is not queued again.
  if (row.held && row.held->empty()) return;
  row.held = std::set<Link>{};
  if (applier.rows != nullptr) (*applier.rows)[object] = row;
  applier.pending_rows[object] = std::move(row);
}

Stepped<void> record_applied(RunState& applier, const MergedTree& decided, const ObjectId& object,
                             const fsops::Dir& folder, std::string_view name) {
  auto cur = applier.current.find(object);
  // Without a current entry there is nothing to describe, so this succeeds before touching the
  // disk.
  if (cur == applier.current.end()) return {};
  auto st = folder.stat(name);
  if (!st.ok()) return StepError::from(st.error());
  if (!applier.time_precision) applier.time_precision = applier.root().dir->fstype_precision_ns();
  const std::uint32_t precision = *applier.time_precision;
  std::vector<std::string> unread;
  Metadata captured = engine::metadata::capture(folder, name, *st, applier.names, precision, unread);

  const Node* live = live_node(applier, object);
  auto d = decided.find(object);
  const bool as_server = live != nullptr && d != decided.end() &&
                         d->second.body.content == live->body.content &&
                         d->second.body.metadata == live->body.metadata && d->second.links == live->links;
  const std::optional<Fingerprint>& fp = cur->second.fingerprint;
  // For anything but a folder, the entry must still have the inode, size and mtime in the current
  // node. Otherwise the captured state may belong to another file, and the row gets no `synced`
  // part at all.
  const bool known = cur->second.kind() == ObjectKind::Dir ||
                     (fp && fp->ino == st->ino && fp->size == st->size && fp->mtime == st->mtime);

  const Row* stored = stored_row(applier, object);
  Row row;
  row.fp = fingerprint_of(*st);
  row.scan = std::move(captured);
  row.content = cur->second.content;
  std::set<Link> held = cur->second.links;
  // Links held before are kept beside the current ones: stored {a} and current {b} give {a, b}.
  if (stored != nullptr && stored->held) held.insert(stored->held->begin(), stored->held->end());
  row.held = std::move(held);
  row.applied = stored != nullptr ? stored->applied : std::nullopt;
  row.incomplete = !unread.empty();
  // The row escapes `racy` only if a settled, complete stored row had the same file content and
  // fingerprint. Folders have no file content, so their rows are racy.
  row.racy = !(stored != nullptr && stored->content.file() != nullptr && stored->content == row.content &&
               stored->fp == row.fp && !stored->racy && !stored->incomplete);
  if (known) {
    // When the stored row was incomplete with an unapplied part, matching the server is not
    // enough: the old `synced` is carried over instead of being replaced.
    const bool unapplied_before = stored != nullptr && stored->incomplete && stored->synced && stored->synced->unapplied;
    if (as_server && !unapplied_before) {
      Synced s;
      s.body = d->second.body;
      s.links = d->second.links;
      s.applied = row.scan;
      row.synced = std::move(s);
    } else if (stored != nullptr) {
      row.synced = stored->synced;
    }
  }
  if (applier.rows != nullptr) (*applier.rows)[object] = row;
  applier.pending_rows[object] = std::move(row);
  // The queue is keyed by object, so recording one object twice counts once towards the limit.
  if (applier.pending_rows.size() >= kPendingRowsAtOnce) {
    if (auto stored_now = store_pending_rows(applier, {}); !stored_now.ok()) {
      return StepError::fatal(std::move(stored_now).error());
    }
  }
  return {};
}

}  // namespace tovik::apply
