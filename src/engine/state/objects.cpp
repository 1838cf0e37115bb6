// The objects table: base nodes and rows per object, and the dirty marks.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/state/state_internal.h"

namespace tovik::state {
namespace {

namespace rec = engine::record;
using detail::blob_of;
using detail::stored_id;

// Either column can be null: an object may have a node without a row, or a row without a node.
constexpr const char* kSelectRecord = "SELECT node, row FROM objects WHERE object = ?1";
// The upsert sets both columns every time, so a caller must bind the column it means to keep as
// well. A null binding clears that column.
constexpr const char* kUpsertRecord =
    "INSERT INTO objects (object, node, row) VALUES (?1, ?2, ?3) ON CONFLICT (object) DO UPDATE SET node = "
    "excluded.node, row = excluded.row";
constexpr const char* kDeleteRecord = "DELETE FROM objects WHERE object = ?1";
constexpr const char* kDeleteIntent = "DELETE FROM intents WHERE key = ?1";
// An insert that would break uniqueness is skipped without an error, so marking again needs no
// check first.
constexpr const char* kMarkDirty = "INSERT OR IGNORE INTO dirty (object) VALUES (?1)";
constexpr const char* kUpsertLedger =
    "INSERT INTO ledger (object, entry) VALUES (?1, ?2) ON CONFLICT (object) DO UPDATE SET entry = excluded.entry";
constexpr const char* kUpsertKv =
    "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value";

// Rows a worker decodes at a time: small enough that the few batches in
// flight, whose buffers go round again, take little memory.
constexpr std::size_t kGlanceBatch = 1024;
// The page cache while every row is read once, in pages.
constexpr std::int64_t kGlanceCachePages = 256;

std::span<const std::uint8_t> id_bytes(const ObjectId& id) { return id.bytes(); }

// The whole ledger and dirty set made the given ones (`entries` ascending),
// writing only what differs from what is stored: the tables end as
// emptying both and writing everything would leave them, while a round
// that changed little writes little.
Result<void> replace_ledger(sql::Db& db, const LedgerUpdate& ledger) {
  // `gone` holds stored ids that have no new entry, `changed` holds indexes into `entries` that
  // are new or differ. Both are filled before the first write, so the select never steps through a
  // table that is being changed.
  std::vector<ObjectId> gone;
  std::vector<std::size_t> changed;
  {
    const auto& entries = ledger.entries;
    // Stored A, B, D against entries B (other bytes), C, D: A goes to `gone`; B differs, so index
    // 0 is changed; at D the inner loop first passes C, so index 1 is changed; D is equal and is
    // left alone.
    std::size_t i = 0;
    // The merge needs both sides in one order. SQLite sorts blobs byte by byte, so the `<` of
    // ObjectId has to agree with that.
    auto st = TOVIK_TRY(db.prepare("SELECT object, entry FROM ledger ORDER BY object"));
    while (TOVIK_TRY(st.step())) {
      const ObjectId id = TOVIK_TRY(stored_id(st.blob(0)));
      while (i < entries.size() && entries[i].first < id) changed.push_back(i++);
      if (i < entries.size() && entries[i].first == id) {
        // A stored value of another type counts as changed even when its bytes match, so it is
        // written again as a blob.
        if (st.type(1) != SQLITE_BLOB || !std::ranges::equal(st.blob(1), entries[i].second)) changed.push_back(i);
        ++i;
      } else {
        gone.push_back(id);
      }
    }
    while (i < entries.size()) changed.push_back(i++);
  }
  // `clean` holds stored marks that must go, `marked` holds stored marks that stay and so need no
  // insert.
  std::vector<ObjectId> clean;
  std::set<ObjectId> marked;
  {
    const std::set<ObjectId> dirty(ledger.dirty.begin(), ledger.dirty.end());
    auto st = TOVIK_TRY(db.prepare("SELECT object FROM dirty"));
    while (TOVIK_TRY(st.step())) {
      const ObjectId id = TOVIK_TRY(stored_id(st.blob(0)));
      if (dirty.contains(id)) marked.insert(id);
      else clean.push_back(id);
    }
  }
  auto del = TOVIK_TRY(db.cached("DELETE FROM ledger WHERE object = ?1"));
  for (const ObjectId& id : gone) {
    del.bind(1, id_bytes(id));
    TOVIK_TRY(del.run());
  }
  auto put = TOVIK_TRY(db.cached(kUpsertLedger));
  for (std::size_t i : changed) {
    put.bind(1, id_bytes(ledger.entries[i].first)).bind(2, std::span<const std::uint8_t>(ledger.entries[i].second));
    TOVIK_TRY(put.run());
  }
  auto unmark = TOVIK_TRY(db.cached("DELETE FROM dirty WHERE object = ?1"));
  for (const ObjectId& id : clean) {
    unmark.bind(1, id_bytes(id));
    TOVIK_TRY(unmark.run());
  }
  auto mark = TOVIK_TRY(db.cached(kMarkDirty));
  for (const ObjectId& id : ledger.dirty) {
    // Only marks that were stored before are skipped here; an id given twice in `ledger.dirty`
    // reaches the insert twice and is left to OR IGNORE.
    if (marked.contains(id)) continue;
    mark.bind(1, id_bytes(id));
    TOVIK_TRY(mark.run());
  }
  return ok();
}

// A nullable blob column.
std::optional<Blob> column_blob(const sql::Stmt& st, int col) {
  // Null and an empty blob are different things: write_objects deletes a record only when both of
  // its columns are absent.
  if (st.is_null(col)) return std::nullopt;
  return blob_of(st.blob(col));
}

// A row decoded against the node blob beside it (none when there is none).
Result<Row> decode_beside(const std::optional<std::span<const std::uint8_t>>& node_blob,
                          std::span<const std::uint8_t> row_blob) {
  // decode_row gets a pointer to this local, which is good only until the function returns.
  std::optional<Node> node;
  if (node_blob) node = TOVIK_TRY(rec::decode_node(*node_blob));
  return rec::decode_row(row_blob, node ? &*node : nullptr);
}

// The span borrows the bytes of `b`, so `b` must outlive it; a temporary would leave it dangling.
std::optional<std::span<const std::uint8_t>> span_of(const std::optional<Blob>& b) {
  if (!b) return std::nullopt;
  return std::span<const std::uint8_t>(*b);
}

// Keep means that nothing was said about the row, Set stores a new one, and Drop clears the row
// while a stored node stays.
enum class RowChange : std::uint8_t { Keep, Set, Drop };

// What is to happen to one object. The pointers borrow from the caller's nodes and rows. A null
// `node` means that the stored node stays, not that it is removed.
struct Change {
  ObjectId id;
  const Node* node = nullptr;
  RowChange row = RowChange::Keep;
  // Not null only together with RowChange::Set.
  const Row* set = nullptr;
};

}  // namespace

// Sorts indexes instead of the strings, so the keys stay where they are: "b", "a", "b" gives 1, 0,
// 2, with equal keys in their given order.
std::vector<std::size_t> in_key_order(const std::vector<std::string>& keys) {
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}

// ---------------------------------------------------------------------------
// Writes

RowsIn::RowsIn(const RowList& rows) {
  // Only the address of each row is kept, so the list must stay alive and unchanged for as long as
  // this object is used.
  refs_.reserve(rows.size());
  for (const auto& [id, row] : rows) refs_.emplace_back(id, &row);
}

// For each id it reads the stored record, works out both new blobs and writes only if one differs.
// It opens no transaction of its own; the callers in this file do, which matters because an error
// midway returns with earlier ids already written.
Result<void> write_objects(sql::Db& db, const NodeRefs& nodes, const RowsIn& rows,
                           const std::vector<ObjectId>& dropped) {
  // One change per id, in id order; a later entry for an id overrides an
  // earlier one (nodes, then rows, then dropped ids).
  std::vector<std::pair<std::size_t, Change>> entries;
  entries.reserve(nodes.size() + rows.size() + dropped.size());
  // std::sort does not keep equal items in order, so each entry carries a sequence number that
  // settles ties between entries of one id.
  std::size_t seq = 0;
  for (const auto& [id, node] : nodes) entries.push_back({seq++, Change{id, node, RowChange::Keep, nullptr}});
  for (const auto& [id, row] : rows) entries.push_back({seq++, Change{id, nullptr, RowChange::Set, row}});
  for (const ObjectId& id : dropped) entries.push_back({seq++, Change{id, nullptr, RowChange::Drop, nullptr}});
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.second.id != b.second.id ? a.second.id < b.second.id : a.first < b.first;
  });
  std::vector<Change> changes;
  changes.reserve(entries.size());
  for (const auto& [order, e] : entries) {
    // Node and row are overridden separately. An id given in all three lists ends as one Change
    // with the new node and Drop, since the dropped entry comes last and also sets `set` back to
    // null.
    if (changes.empty() || changes.back().id != e.id) changes.push_back(Change{e.id});
    Change& c = changes.back();
    if (e.node) c.node = e.node;
    if (e.row != RowChange::Keep) {
      c.row = e.row;
      c.set = e.set;
    }
  }

  auto select = TOVIK_TRY(db.cached(kSelectRecord));
  auto upsert = TOVIK_TRY(db.cached(kUpsertRecord));
  auto remove = TOVIK_TRY(db.cached(kDeleteRecord));
  for (const Change& c : changes) {
    // Reached when a node entry carries a null pointer and no row entry names the id.
    if (!c.node && c.row == RowChange::Keep) continue;
    std::optional<Blob> old_node, old_row;
    select.bind(1, id_bytes(c.id));
    if (TOVIK_TRY(select.step())) {
      old_node = column_blob(select, 0);
      old_row = column_blob(select, 1);
    }
    // The old values are held in the two optionals by now, so the select is let go before the same
    // table is written.
    select.reset();

    // A `new_row` left empty means that no row is stored. Drop has no branch of its own: it works
    // by leaving this unset.
    std::optional<Blob> new_node, new_row;
    if (c.node) {
      new_node = rec::encode_node(*c.node);
      if (c.row == RowChange::Set) {
        new_row = rec::encode_row(*c.set, c.node);
      } else if (c.row == RowChange::Keep && old_row) {
        // A row is encoded against the node beside it. When the node changes, a kept row must be
        // decoded with the old node and encoded with the new one; its old bytes would otherwise be
        // read against the wrong node.
        const Row kept = TOVIK_TRY(decode_beside(span_of(old_node), *old_row));
        new_row = rec::encode_row(kept, c.node);
      }
    } else {
      // Only Set and Drop get here, as Keep without a node was skipped above.
      new_node = old_node;
      if (c.row == RowChange::Set) {
        // Declared outside the `if` so that the node is still alive when encode_row uses the
        // pointer to it.
        std::optional<Node> beside;
        if (old_node) beside = TOVIK_TRY(rec::decode_node(*old_node));
        new_row = rec::encode_row(*c.set, beside ? &*beside : nullptr);
      }
    }

    // Equal bytes need no write. This also covers dropping an id that has no record, where old and
    // new are both absent.
    if (new_node == old_node && new_row == old_row) continue;
    // A record with neither part is removed instead of being left with two nulls. Dropping the row
    // of an object that has a node takes the other branch and keeps the node.
    if (!new_node && !new_row) {
      remove.bind(1, id_bytes(c.id));
      TOVIK_TRY(remove.run());
    } else {
      upsert.bind(1, id_bytes(c.id)).bind(2, new_node).bind(3, new_row);
      TOVIK_TRY(upsert.run());
    }
  }
  return ok();
}

// Passes no nodes, so stored nodes stay as they are and each row is encoded against the one
// already there. With nothing to do, no transaction is opened.
Result<void> State::store_rows(const RowsIn& rows, const std::vector<ObjectId>& dropped) {
  if (rows.empty() && dropped.empty()) return ok();
  return sql::in_transaction(*db_, [&] { return write_objects(*db_, {}, rows, dropped); });
}

// The value shares the transaction of the rows, so the two are stored together. There is no early
// return for empty lists, because the key must be written even then.
Result<void> State::store_rows_and_set(const RowsIn& rows, const std::vector<ObjectId>& dropped,
                                       std::string_view key, std::string_view value) {
  return sql::in_transaction(*db_, [&]() -> Result<void> {
    TOVIK_TRY(write_objects(*db_, {}, rows, dropped));
    return detail::put_kv(*db_, key, value);
  });
}

// The rows are written and the intents deleted in one transaction, so an intent does not go away
// without the rows that were given along with it.
Result<void> State::store_rows_dropping(const RowsIn& rows, const std::vector<std::string>& keys) {
  if (rows.empty() && keys.empty()) return ok();
  return sql::in_transaction(*db_, [&]() -> Result<void> {
    TOVIK_TRY(write_objects(*db_, {}, rows, {}));
    auto del = TOVIK_TRY(db_->cached(kDeleteIntent));
    // Going by index leaves the strings in `keys`, so the bound text is still alive when the
    // delete runs.
    for (std::size_t i : in_key_order(keys)) {
      del.bind_text(1, keys[i]);
      TOVIK_TRY(del.run());
    }
    return ok();
  });
}

// Nodes, rows, cursor, ledger and anchor go through one transaction, so the cursor does not move
// without the base it belongs to. A null `ledger` leaves ledger, dirty marks and anchor untouched.
Result<void> State::store_base_with(const Tree::Nodes& old, const Tree::Nodes& next, std::uint64_t cursor,
                                    const std::optional<OpId>& cursor_op, const RowsIn& rows,
                                    const std::vector<ObjectId>& dropped, const LedgerUpdate* ledger) {
  return sql::in_transaction(*db_, [&]() -> Result<void> {
    NodeRefs nodes;
    // Compares addresses, not contents: passing the same map twice says that no node changed and
    // saves the walk.
    if (&old != &next) {
      // Both in id order: one walk through each.
      auto it = old.begin();
      // With old 1:a, 2:b, 4:d and next 1:a, 2:c, 3:x, 4:d, only 2 and 3 are collected. An id
      // found only in `old` is passed over and causes no write. The collected pointers lead into
      // `next`.
      for (const auto& [id, node] : next) {
        while (it != old.end() && it->first < id) ++it;
        if (it == old.end() || it->first != id || !(it->second == node)) nodes.emplace_back(id, &node);
      }
    }
    TOVIK_TRY(write_objects(*db_, nodes, rows, dropped));
    {
      auto st = TOVIK_TRY(db_->prepare(kUpsertKv));
      // Bound texts are not copied: they must outlive the statement's run.
      const std::string decimal = std::to_string(cursor);
      st.bind_text(1, "cursor").bind_text(2, decimal);
      TOVIK_TRY(st.run());
      // Without an operation id the stored "cursor_op" is left as it was, while "cursor" is still
      // updated.
      if (cursor_op) {
        const std::string hex = cursor_op->to_string();
        st.bind_text(1, "cursor_op").bind_text(2, hex);
        TOVIK_TRY(st.run());
      }
    }
    if (!ledger) return ok();
    const auto& entries = ledger->entries;
    // Looks for a neighbouring pair that does not strictly rise, so a repeated id also counts as
    // not ascending. An empty list passes. The merge in replace_ledger depends on this.
    const bool ascending = std::adjacent_find(entries.begin(), entries.end(), [](const auto& x, const auto& y) {
                             return !(x.first < y.first);
                           }) == entries.end();
    // Comparing needs the whole ledger at hand, which a producer does not give. `removed` and
    // `clean` are not read on this path: whatever is missing from `entries` and `dirty` goes
    // anyway.
    if (ledger->anew && !ledger->producer && ascending) {
      TOVIK_TRY(replace_ledger(*db_, *ledger));
    } else {
      if (ledger->anew) TOVIK_TRY(db_->exec("DELETE FROM ledger; DELETE FROM dirty;"));
      {
        // Removal comes before the inserts, so an id that is both removed and given an entry ends
        // up stored.
        auto del = TOVIK_TRY(db_->cached("DELETE FROM ledger WHERE object = ?1"));
        for (const ObjectId& id : ledger->removed) {
          del.bind(1, id_bytes(id));
          TOVIK_TRY(del.run());
        }
      }
      {
        auto put = TOVIK_TRY(db_->cached(kUpsertLedger));
        // The sink refers to `put`, so a producer may call it only while it runs and must not keep
        // it. The entry bytes have to last only until the call returns.
        const LedgerSink sink = [&](const ObjectId& id, std::span<const std::uint8_t> entry) -> Result<void> {
          put.bind(1, id_bytes(id)).bind(2, entry);
          return put.run();
        };
        if (ledger->producer) TOVIK_TRY(ledger->producer(sink));
        // These come after the producer's entries, so for an id given by both, the one in the list
        // wins.
        for (const auto& [id, entry] : ledger->entries) TOVIK_TRY(sink(id, entry));
      }
      {
        // Unmarking comes before marking, so an id in both lists ends up dirty.
        auto clean = TOVIK_TRY(db_->cached("DELETE FROM dirty WHERE object = ?1"));
        for (const ObjectId& id : ledger->clean) {
          clean.bind(1, id_bytes(id));
          TOVIK_TRY(clean.run());
        }
        auto mark = TOVIK_TRY(db_->cached(kMarkDirty));
        for (const ObjectId& id : ledger->dirty) {
          mark.bind(1, id_bytes(id));
          TOVIK_TRY(mark.run());
        }
      }
    }
    // Everything in the table is deleted before the insert, so a single anchor is left whatever
    // was stored before.
    if (ledger->anchor) {
      auto del = TOVIK_TRY(db_->prepare("DELETE FROM ledger_anchor"));
      TOVIK_TRY(del.run());
      auto ins = TOVIK_TRY(db_->prepare("INSERT INTO ledger_anchor (k, v) VALUES (1, ?1)"));
      ins.bind_text(1, *ledger->anchor);
      TOVIK_TRY(ins.run());
    }
    return ok();
  });
}

Result<void> State::mark_dirty(const std::vector<ObjectId>& ids) {
  std::vector<ObjectId> sorted = ids;
  std::stable_sort(sorted.begin(), sorted.end());
  return sql::in_transaction(*db_, [&]() -> Result<void> {
    auto mark = TOVIK_TRY(db_->cached(kMarkDirty));
    for (const ObjectId& id : sorted) {
      mark.bind(1, id_bytes(id));
      TOVIK_TRY(mark.run());
    }
    return ok();
  });
}

// ---------------------------------------------------------------------------
// Reads

Result<std::set<ObjectId>> State::dirty() {
  auto st = TOVIK_TRY(db_->prepare("SELECT object FROM dirty"));
  std::set<ObjectId> out;
  while (TOVIK_TRY(st.step())) out.insert(TOVIK_TRY(stored_id(st.blob(0))));
  return out;
}

// The node is fetched along with the row because decoding the row needs it. The first id or blob
// that does not decode fails the whole load.
Result<std::map<ObjectId, Row>> State::load_rows() {
  auto st = TOVIK_TRY(db_->prepare("SELECT object, node, row FROM objects WHERE row IS NOT NULL"));
  std::map<ObjectId, Row> out;
  while (TOVIK_TRY(st.step())) {
    const ObjectId id = TOVIK_TRY(stored_id(st.blob(0)));
    std::optional<std::span<const std::uint8_t>> node;
    // The span points into SQLite's column memory, which is valid only until the next step, so the
    // row is decoded within this turn of the loop.
    if (!st.is_null(1)) node = st.blob(1);
    out.insert_or_assign(id, TOVIK_TRY(decode_beside(node, st.blob(2))));
  }
  return out;
}

// Ids without a row are left out without an error, so the result can be smaller than `ids`.
Result<std::map<ObjectId, Row>> State::rows_of(const std::vector<ObjectId>& ids) {
  auto st = TOVIK_TRY(db_->cached("SELECT node, row FROM objects WHERE object = ?1 AND row IS NOT NULL"));
  std::map<ObjectId, Row> out;
  for (const ObjectId& id : ids) {
    st.bind(1, id_bytes(id));
    if (TOVIK_TRY(st.step())) {
      std::optional<std::span<const std::uint8_t>> node;
      if (!st.is_null(0)) node = st.blob(0);
      // The result is held instead of returned at once: the spans need the statement on its row,
      // and the cached statement must be reset before an error leaves the function.
      auto row = decode_beside(node, st.blob(1));
      st.reset();
      if (!row.ok()) return std::move(row).error();
      out.insert_or_assign(id, std::move(row).take());
    } else {
      st.reset();
    }
  }
  return out;
}

namespace {

// A node column that must hold a blob.
Result<Node> node_column(const sql::Stmt& st, int col) {
  // A value of another type gives a decode error here instead of having its bytes parsed as a
  // node.
  if (st.type(col) != SQLITE_BLOB) return Error::decode(std::string(rec::kNodeDoesNotParse));
  return rec::decode_node(st.blob(col));
}

}  // namespace

Result<Tree> State::load_base() {
  auto st = TOVIK_TRY(db_->prepare("SELECT object, node FROM objects WHERE node IS NOT NULL"));
  Tree::Nodes nodes;
  while (TOVIK_TRY(st.step())) {
    const ObjectId id = TOVIK_TRY(stored_id(st.blob(0)));
    nodes.insert_or_assign(id, TOVIK_TRY(node_column(st, 1)));
  }
  return Tree::from_nodes(std::move(nodes));
}

// One pass serves both results: each node is decoded once, used to decode its row, and then moved
// into the tree.
Result<std::pair<Tree, std::map<ObjectId, Row>>> State::load_base_and_rows() {
  auto st = TOVIK_TRY(db_->prepare("SELECT object, node, row FROM objects"));
  Tree::Nodes nodes;
  std::map<ObjectId, Row> rows;
  // The objects come in key order, so each goes in at the end.
  while (TOVIK_TRY(st.step())) {
    const ObjectId id = TOVIK_TRY(stored_id(st.blob(0)));
    std::optional<Node> node;
    if (!st.is_null(1)) node = TOVIK_TRY(node_column(st, 1));
    // This must come before the node is moved away on the next line. The end position is only a
    // hint: a wrong one would cost time, not correctness.
    if (!st.is_null(2)) rows.insert_or_assign(rows.end(), id, TOVIK_TRY(rec::decode_row(st.blob(2), node ? &*node : nullptr)));
    if (node) nodes.insert_or_assign(nodes.end(), id, std::move(*node));
  }
  return std::pair{Tree::from_nodes(std::move(nodes)), std::move(rows)};
}

// Ids without a node are left out. As in rows_of, the cached statement is reset before a decode
// error is returned.
Result<std::map<ObjectId, Node>> State::nodes_of(const std::vector<ObjectId>& ids) {
  auto st = TOVIK_TRY(db_->cached("SELECT node FROM objects WHERE object = ?1 AND node IS NOT NULL"));
  std::map<ObjectId, Node> out;
  for (const ObjectId& id : ids) {
    st.bind(1, id_bytes(id));
    if (TOVIK_TRY(st.step())) {
      auto node = node_column(st, 0);
      st.reset();
      if (!node.ok()) return std::move(node).error();
      out.insert_or_assign(id, std::move(node).take());
    } else {
      st.reset();
    }
  }
  return out;
}

Result<Tree> State::nodes_for(const std::vector<ObjectId>& ids) {
  return Tree::from_nodes(TOVIK_TRY(nodes_of(ids)));
}

Result<std::uint64_t> State::base_len() {
  auto st = TOVIK_TRY(db_->prepare("SELECT count(*) FROM objects WHERE node IS NOT NULL"));
  // A count gives one row even for an empty table, so whether a row came needs no check.
  TOVIK_TRY(st.step());
  return static_cast<std::uint64_t>(st.int64(0));
}

// The root is not counted: a state whose only node is the root's has no base.
Result<bool> State::has_base() {
  auto st = TOVIK_TRY(db_->prepare("SELECT EXISTS (SELECT 1 FROM objects WHERE object != ?1 AND node IS NOT NULL)"));
  st.bind(1, id_bytes(kRootId));
  TOVIK_TRY(st.step());
  return st.int64(0) != 0;
}

// ---------------------------------------------------------------------------
// All rows as glances, decoded on worker threads

namespace {

// A batch of stored records: their ids, and their blobs in one buffer.
struct Batch {
  // The place in reading order. Workers finish in any order, and glance_batches sorts by this
  // afterwards.
  std::size_t number = 0;
  std::vector<ObjectId> ids;
  std::vector<std::uint8_t> bytes;
  // Per record: where its node starts (or npos), its row starts, its end.
  struct Span {
    // Offsets, not pointers, because `bytes` may move as it grows. A 5-byte node and a 7-byte row
    // put first give node 0 and row 5, and the next record starts at 12.
    std::size_t node = 0, node_len = 0, row = 0, row_len = 0;
    // Tells a missing node from one of length zero; when false, the two node fields mean nothing.
    bool has_node = false;
  };
  std::vector<Span> spans;
};

// A bounded queue from one reader to several workers, with a way back for used buffers. Everything
// shared is guarded by `mu_`; only `send` and `receive` wait for the other side.
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  void send(Batch&& b) {
    std::unique_lock lock(mu_);
    // Holds the reader back while the queue is full. It ends only if some worker goes on
    // receiving, which decode_batches sees to even after a failure.
    space_.wait(lock, [&] { return queue_.size() < capacity_; });
    queue_.push_back(std::move(b));
    ready_.notify_one();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    // All waiting workers must wake to see the end; waking one would leave the others asleep.
    ready_.notify_all();
  }
  // None when closed and empty.
  std::optional<Batch> receive() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
    // An empty queue here means closed. Batches queued before the close are still handed out
    // first.
    if (queue_.empty()) return std::nullopt;
    Batch b = std::move(queue_.front());
    queue_.pop_front();
    space_.notify_one();
    return b;
  }
  // A decoded batch, emptied, for the reader to fill again.
  void give_back(Batch&& b) {
    // Clearing a vector keeps its capacity, which is what makes the batch worth reusing.
    b.ids.clear();
    b.bytes.clear();
    b.spans.clear();
    std::lock_guard lock(mu_);
    spare_.push_back(std::move(b));
  }
  // An emptied batch with its room, if one came back.
  std::optional<Batch> spare() {
    std::lock_guard lock(mu_);
    if (spare_.empty()) return std::nullopt;
    Batch b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_, space_;
  std::deque<Batch> queue_;
  std::vector<Batch> spare_;
  std::size_t capacity_;
  bool closed_ = false;
};

// Each worker writes to its own result, so no lock is needed; they are read only after the threads
// have ended.
struct WorkerResult {
  std::vector<std::pair<std::size_t, Glances>> pieces;
  std::optional<Error> failure;
};

void decode_batches(Channel& channel, WorkerResult& out) {
  while (auto batch = channel.receive()) {
    // After a failure the worker goes on taking batches without decoding them; if it stopped, the
    // reader could wait forever on a full queue.
    if (out.failure) continue;
    Glances list;
    list.reserve(batch->ids.size());
    for (std::size_t i = 0; i < batch->ids.size(); ++i) {
      const Batch::Span& s = batch->spans[i];
      std::optional<std::span<const std::uint8_t>> node;
      if (s.has_node) node = std::span<const std::uint8_t>(batch->bytes.data() + s.node, s.node_len);
      auto row = decode_beside(node, std::span<const std::uint8_t>(batch->bytes.data() + s.row, s.row_len));
      if (!row.ok()) {
        out.failure = std::move(row).error();
        break;
      }
      list.emplace_back(batch->ids[i], Glance(std::move(row).take()));
    }
    if (!out.failure) out.pieces.emplace_back(batch->number, std::move(list));
    channel.give_back(std::move(*batch));
  }
}

}  // namespace

// An unknown or non-positive count gives 1, 4 gives 4, and 16 is capped at 8.
unsigned State::glance_workers(std::optional<long> cpus) {
  if (!cpus || *cpus <= 0) return 1;
  return static_cast<unsigned>(std::min<long>(*cpus, 8));
}

Result<Glances> State::glance_rows() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return glance_rows(glance_workers(online > 0 ? std::optional<long>(online) : std::nullopt));
}

Result<Glances> State::glance_rows(unsigned workers) {
  std::vector<Glances> batches = TOVIK_TRY(glance_batches(workers));
  std::size_t total = 0;
  for (const Glances& b : batches) total += b.size();
  Glances out;
  out.reserve(total);
  for (Glances& b : batches)
    for (auto& g : b) out.push_back(std::move(g));
  return out;
}

Result<std::vector<Glances>> State::glance_batches() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return glance_batches(glance_workers(online > 0 ? std::optional<long>(online) : std::nullopt));
}

// The calling thread alone steps the statement and copies the blobs; the workers only decode. The
// batches returned are in ascending order of object.
Result<std::vector<Glances>> State::glance_batches(unsigned workers) {
  workers = std::max(workers, 1u);
  // Each page is read once here: a page cache as large as the state's
  // would only take fresh memory for every one of them, which costs more
  // than the reading. The cache shrinks for the pass and grows back after.
  const std::int64_t cache = TOVIK_TRY(db_->pragma_int("cache_size"));
  TOVIK_TRY(db_->exec("PRAGMA cache_size = " + std::to_string(kGlanceCachePages)));
  // A destructor restores the size on every way out, early error returns included. It cannot
  // report a failure, so the result is discarded.
  struct Restore {
    sql::Db& db;
    std::int64_t pages;
    ~Restore() { (void)db.exec("PRAGMA cache_size = " + std::to_string(pages)); }
  } restore{*db_, cache};
  auto st = TOVIK_TRY(db_->prepare("SELECT object, node, row FROM objects WHERE row IS NOT NULL ORDER BY object"));
  // Room for two waiting batches per worker: 4 workers give 8 batches, at most 8192 rows.
  Channel channel(2 * static_cast<std::size_t>(workers));
  // Sized before the threads start and not resized after, since each thread writes through a
  // reference to its element.
  std::vector<WorkerResult> results(workers);
  std::optional<Error> reader_failure;
  {
    // A jthread joins when destroyed, so leaving this block waits for the workers. The channel
    // must be closed before that, or the join would never end.
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i)
      threads.emplace_back([&channel, &results, i] { decode_batches(channel, results[i]); });

    Batch batch;
    std::size_t number = 0;
    // Must run after each send, because `batch` has been moved from. It takes a returned buffer if
    // there is one.
    const auto fresh = [&] {
      if (auto spare = channel.spare())
        batch = std::move(*spare);
      else
        batch = Batch{};
      batch.number = number++;
      batch.ids.reserve(kGlanceBatch);
      batch.spans.reserve(kGlanceBatch);
    };
    fresh();
    for (;;) {
      // Errors are stored and the loop is left, not returned from here: a return would skip
      // `close` and hang on joining the threads.
      auto more = st.step();
      if (!more.ok()) {
        reader_failure = std::move(more).error();
        break;
      }
      if (!*more) break;
      auto id = stored_id(st.blob(0));
      if (!id.ok()) {
        reader_failure = std::move(id).error();
        break;
      }
      Batch::Span s;
      if (!st.is_null(1)) {
        const auto node = st.blob(1);
        s.has_node = true;
        s.node = batch.bytes.size();
        s.node_len = node.size();
        // Copied because the column memory is gone after the next step, while a worker may read
        // the batch later.
        batch.bytes.insert(batch.bytes.end(), node.begin(), node.end());
      }
      const auto row = st.blob(2);
      s.row = batch.bytes.size();
      s.row_len = row.size();
      batch.bytes.insert(batch.bytes.end(), row.begin(), row.end());
      batch.ids.push_back(*id);
      batch.spans.push_back(s);
      // 2500 rows make batches of 1024, 1024 and 452. With exactly 1024 rows the last batch is
      // empty and is not sent.
      if (batch.ids.size() == kGlanceBatch) {
        channel.send(std::move(batch));
        fresh();
      }
    }
    if (!reader_failure && !batch.ids.empty()) channel.send(std::move(batch));
    channel.close();
  }  // the workers end here

  // A worker's failure is reported ahead of the reader's, and among workers the lowest index wins,
  // not the earliest record.
  for (WorkerResult& r : results)
    if (r.failure) return std::move(*r.failure);
  if (reader_failure) return std::move(*reader_failure);

  std::vector<std::pair<std::size_t, Glances>> pieces;
  for (WorkerResult& r : results)
    for (auto& p : r.pieces) pieces.push_back(std::move(p));
  std::sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Glances> out;
  out.reserve(pieces.size());
  for (auto& piece : pieces) out.push_back(std::move(piece.second));
  return out;
}

}  // namespace tovik::state
