// The move of a state from the older layout, which kept base nodes, rows and
// manifests as JSON text, to the current one with binary blobs.

#include <sqlite3.h>

#include "engine/state/record.h"
#include "engine/state/space.h"
#include "engine/state/state_internal.h"
#include "protocol/json/json.h"
#include "protocol/ops_json.h"
#include "protocol/text.h"

namespace tovik::state {
namespace {

// The older layout's node: the links as an array (a repeated link counts
// once once they are put into the node's set).
struct NodeJson {
  RevisionId rev;
  RevisionBody body;
  std::vector<Link> links;
};

const json::Record<NodeJson> kNodeJson = json::Record<NodeJson>("Node")
                                             .required("rev", &NodeJson::rev)
                                             .required("body", &NodeJson::body)
                                             .required("links", &NodeJson::links);

Result<void> json_read(json::Reader& r, NodeJson& v) { return kNodeJson.read(r, v); }

constexpr std::uint64_t kMargin = 8 * 1024 * 1024;

std::string hex(const ObjectId& id) { return id.to_string(); }

// One side of the merge of the older tables: (id, text) in id order.
class Side {
 public:
  // The statement starts before its first line, so next() must run once before id() or text()
  // means anything.
  explicit Side(sql::Stmt st) : st_(std::move(st)) {}
  // Steps to the next line; false at the end.
  Result<bool> next() {
    // At the end id_ keeps the last id, so callers must ask done() before they compare ids.
    if (!TOVIK_TRY(st_.step())) {
      done_ = true;
      return false;
    }
    id_ = TOVIK_TRY(detail::stored_id(st_.blob(0)));
    // The type is checked before the text is fetched, because SQLite would otherwise convert a
    // blob or number to text without complaint.
    if (st_.type(1) != SQLITE_TEXT)
      return Error(ErrorKind::Sqlite, "a stored JSON text is not text", SQLITE_MISMATCH);
    return true;
  }
  bool done() const { return done_; }
  const ObjectId& id() const { return id_; }
  // The view points into the statement's current line and must be used before next() steps on.
  std::string_view text() const { return st_.text(1); }

 private:
  sql::Stmt st_;
  ObjectId id_;
  bool done_ = false;
};

// Steps 3 to 11 of the move, inside the transaction.
Result<std::uint64_t> move_tables(sql::Db& db) {
  // Read again under the write lock: another process may have moved the state before this
  // transaction began.
  if (TOVIK_TRY(db.pragma_int("user_version")) != 1)
    return Error::other("the state's layout changed while it was being moved");

  // The names are gathered first and the statement is closed with its block, so the schema isn't
  // changed while it is being read.
  std::vector<std::string> triggers;
  {
    auto st = TOVIK_TRY(db.prepare("SELECT name FROM sqlite_master WHERE type = 'trigger'"));
    while (TOVIK_TRY(st.step())) triggers.emplace_back(st.text(0));
  }
  for (const std::string& name : triggers) TOVIK_TRY(db.exec(detail::drop_trigger(name)));

  TOVIK_TRY(db.exec(detail::kCreateObjects));

  std::uint64_t objects = 0;
  {
    // Both sides come in id order, which the merge below depends on. The block ends their
    // statements before the old tables are dropped, since SQLite refuses to drop a table that is
    // still being read.
    Side base(TOVIK_TRY(db.prepare("SELECT object, node FROM base ORDER BY object")));
    Side rows(TOVIK_TRY(db.prepare("SELECT object, row FROM rows ORDER BY object")));
    auto insert = TOVIK_TRY(db.prepare("INSERT INTO objects (object, node, row) VALUES (?1, ?2, ?3)"));
    TOVIK_TRY(base.next());
    TOVIK_TRY(rows.next());
    while (!base.done() || !rows.done()) {
      // The smaller id goes first, and equal ids are taken together. Nodes at 1 and 3 with rows at
      // 2 and 3 give three objects: 1 with a node only, 2 with a row only, 3 with both.
      const bool take_base = !base.done() && (rows.done() || base.id() <= rows.id());
      const bool take_row = !rows.done() && (base.done() || rows.id() <= base.id());
      const ObjectId id = take_base ? base.id() : rows.id();
      std::optional<Node> node;
      std::optional<Blob> node_blob, row_blob;
      if (take_base) {
        auto read = node_from_json(base.text());
        if (!read.ok()) return std::move(read).error().context("read the base node of " + hex(id));
        node = std::move(read).take();
        node_blob = engine::record::encode_node(*node);
      }
      if (take_row) {
        auto row = engine::record::from_json<Row>(rows.text());
        if (!row.ok()) return std::move(row).error().context("read the row of " + hex(id));
        // The row is encoded against the node written in the same line, or none, because decoding
        // it later needs that very node.
        row_blob = engine::record::encode_row(*row, node ? &*node : nullptr);
      }
      insert.bind(1, id.bytes()).bind(2, node_blob).bind(3, row_blob);
      TOVIK_TRY(insert.run());
      ++objects;
      if (take_base) TOVIK_TRY(base.next());
      if (take_row) TOVIK_TRY(rows.next());
    }
  }
  {
    auto st = TOVIK_TRY(db.prepare("SELECT hash, bytes FROM manifests ORDER BY hash"));
    auto insert = TOVIK_TRY(db.prepare("INSERT INTO manifests_v2 (hash, bytes) VALUES (?1, ?2)"));
    while (TOVIK_TRY(st.step())) {
      if (st.type(0) != SQLITE_BLOB || st.type(1) != SQLITE_BLOB)
        return Error(ErrorKind::Sqlite, "a stored manifest is not a blob", SQLITE_MISMATCH);
      const auto text = st.blob(1);
      // The text isn't judged here: one that isn't a canonical manifest is stored raw, so it
      // doesn't stop the move.
      const Blob blob = engine::record::encode_manifest(
          std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
      insert.bind(1, st.blob(0)).bind(2, std::span<const std::uint8_t>(blob));
      TOVIK_TRY(insert.run());
    }
  }
  // The old table must go first, since the new one takes over its name.
  TOVIK_TRY(db.exec("DROP TABLE base; DROP TABLE rows; DROP TABLE manifests;"
                    "ALTER TABLE manifests_v2 RENAME TO manifests;"));
  TOVIK_TRY(db.exec(detail::kCreateLedgerTables));
  TOVIK_TRY(db.exec(detail::kEmptyLedger));
  // The triggers are made only once the tables are filled and renamed, so the copying above fires
  // none of them.
  for (const auto& family : {detail::generation_triggers(), detail::dirty_triggers()})
    for (const detail::Trigger& t : family) TOVIK_TRY(db.exec(t.text + ";"));
  TOVIK_TRY(detail::delete_steady(db));
  TOVIK_TRY(detail::raise_generation(db));
  // The version is part of the transaction, so it changes together with the tables or not at all;
  // a second run then stops at the check at the top.
  TOVIK_TRY(db.exec("PRAGMA user_version = 2"));
  return objects;
}

// The result is dropped on purpose: if the WAL can't be emptied, its committed pages still count
// and a later checkpoint can move them.
void checkpoint(sql::Db& db) {
  if (auto st = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)"); st.ok()) (void)st->run();
}

}  // namespace

Result<Node> node_from_json(std::string_view text) {
  auto read = json::read<NodeJson>(text);
  if (!read.ok()) return std::move(read).error();
  Node node;
  node.rev = read->rev;
  node.body = std::move(read->body);
  node.links = std::set<Link>(read->links.begin(), read->links.end());
  return node;
}

namespace detail {

Result<Migration> move_layout(sql::Db& db, const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  const Pages before = TOVIK_TRY(read_pages(db));

  // The room check. The arithmetic saturates: a damaged page count must not
  // wrap into a small need.
  const std::uint64_t used = before.used();
  // Dividing before multiplying keeps the product within range, at the cost of up to three bytes.
  const std::uint64_t t = sat_mul(used / 4, 3);
  const std::uint64_t inside = sat_mul(before.freelist_count, before.page_size);
  // Free pages inside the file can be reused, so only the rest of t counts as growth, and the
  // comparison keeps the unsigned difference from wrapping. With 400 MiB used and 100 MiB free
  // inside, t is 300 and the need 300 + 37.5 + 200 + 8 = 545.5 MiB.
  const std::uint64_t need = sat_add(sat_add(sat_add(t, t / 8), t > inside ? t - inside : 0), kMargin);
  if (auto folder = folder_of(path)) {
    if (auto room = free_space(*folder); room && *room < need)
      return Error(ErrorKind::Outdated,
                   std::string(kNotMigratedPrefix) + ", which this one moves to its own before it syncs: that takes " +
                       local::bytes(need) + " where " + *folder + " is, which has " + local::bytes(*room) +
                       " free. The state stays as it was, and no sync runs here until there is room");
  }

  // The lambda gathers every failure from begin to commit in one result, and the transaction
  // object is gone before that result is looked at.
  Result<std::uint64_t> moved = [&]() -> Result<std::uint64_t> {
    auto tx = TOVIK_TRY(sql::Tx::begin(db, "BEGIN IMMEDIATE"));
    const std::uint64_t objects = TOVIK_TRY(move_tables(db));
    TOVIK_TRY(tx.commit());
    return objects;
  }();
  if (!moved.ok()) {
    // SQLite rolls back by itself on some errors, such as a full disk, and is then in autocommit
    // again; a ROLLBACK is sent only if a transaction is still open.
    if (!db.autocommit()) (void)db.exec("ROLLBACK");
    // A large transaction can spill pages into the WAL before it commits, so emptying it after a
    // failure can give that room back.
    checkpoint(db);
    Error e = std::move(moved).error();
    // Running out of room midway is reported with the same kind as the room check above; other
    // errors are passed on with context.
    if (is_disk_full(e))
      return Error(ErrorKind::Outdated, std::string(kNotMigratedPrefix) +
                                           ", and moving it to this one's ran out of room on the disk that holds it (" +
                                           e.to_string() +
                                           "). The state stays as it was, and no sync runs here until there is room");
    return std::move(e).context("move the state to this build's layout; it stays as it was");
  }
  checkpoint(db);
  const Pages after = TOVIK_TRY(read_pages(db));
  Migration m;
  m.used_before = used;
  m.used_after = after.used();
  m.objects = *moved;
  m.took = std::chrono::steady_clock::now() - start;
  return m;
}

}  // namespace detail
}  // namespace tovik::state
