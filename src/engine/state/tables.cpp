// The manifests, outbox, ledger and intents tables.

#include <sqlite3.h>

#include <algorithm>

#include "engine/state/record.h"
#include "engine/state/state_internal.h"
#include "protocol/wire_api.h"

namespace tovik::state {
namespace {

using detail::blob_of;
using detail::stored_hash;
using detail::stored_id;

// The methods below that write several rows run their statement through `cached` and rebind it for
// each row; single-row writes and reads mostly use `prepare`.
constexpr const char* kDeleteManifest = "DELETE FROM manifests WHERE hash = ?1";
constexpr const char* kDeleteIntent = "DELETE FROM intents WHERE key = ?1";
// Writing an intent whose key exists replaces its value instead of failing, so a step can record
// its progress again under the same key.
constexpr const char* kUpsertIntent =
    "INSERT INTO intents (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value";

// Takes the list by value, so the caller's own list keeps its order.
std::vector<Hash> ascending(std::vector<Hash> hashes) {
  std::stable_sort(hashes.begin(), hashes.end());
  return hashes;
}

}  // namespace

// ---------------------------------------------------------------------------
// Manifests

Result<void> State::put_manifests(const std::vector<std::pair<Hash, std::string>>& items) {
  if (items.empty()) return ok();
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indexes, not items, so the manifest texts stay where they are: hashes C, A, B give the
  // order 1, 2, 0. The insert then skips a hash that is already stored, so storing a manifest
  // again is harmless.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return items[a].first < items[b].first; });
  return sql::in_transaction(*db_, [&]() -> Result<void> {
    auto put = TOVIK_TRY(db_->cached("INSERT OR IGNORE INTO manifests (hash, bytes) VALUES (?1, ?2)"));
    for (std::size_t i : order) {
      const Blob blob = engine::record::encode_manifest(items[i].second);
      put.bind(1, items[i].first.bytes()).bind(2, std::span<const std::uint8_t>(blob));
      TOVIK_TRY(put.run());
    }
    return ok();
  });
}

Result<bool> State::has_manifest(const Hash& hash) {
  auto st = TOVIK_TRY(db_->prepare("SELECT 1 FROM manifests WHERE hash = ?1"));
  st.bind(1, hash.bytes());
  // The answer is whether a row came back. The bytes are not decoded here, so true does not
  // promise that `manifest` will succeed.
  return st.step();
}

Result<std::optional<std::string>> State::manifest(const Hash& hash) {
  auto st = TOVIK_TRY(db_->prepare("SELECT bytes FROM manifests WHERE hash = ?1"));
  st.bind(1, hash.bytes());
  // An unknown hash gives none, whereas a stored manifest that fails to decode gives an error.
  if (!TOVIK_TRY(st.step())) return std::optional<std::string>();
  return std::optional<std::string>(TOVIK_TRY(engine::record::decode_manifest(st.blob(0), hash)));
}

Result<std::set<Hash>> State::manifest_hashes() {
  auto st = TOVIK_TRY(db_->prepare("SELECT hash FROM manifests"));
  // One stored hash of the wrong length fails the whole call; no partial set is returned.
  std::set<Hash> out;
  while (TOVIK_TRY(st.step())) out.insert(TOVIK_TRY(stored_hash(st.blob(0))));
  return out;
}

Result<void> State::retain_manifests(const std::set<Hash>& keep) {
  return sql::in_transaction(*db_, [&]() -> Result<void> {
    // The hashes to delete are collected first, and the inner block closes the SELECT before any
    // DELETE runs, because SQLite leaves it undefined whether a running query sees changes made on
    // its own connection. With A, B, C and D stored and `keep` holding A and C, `gone` becomes B
    // and D. An empty `keep` deletes every manifest.
    std::vector<Hash> gone;
    {
      auto st = TOVIK_TRY(db_->prepare("SELECT hash FROM manifests"));
      while (TOVIK_TRY(st.step())) {
        const Hash h = TOVIK_TRY(stored_hash(st.blob(0)));
        if (!keep.contains(h)) gone.push_back(h);
      }
    }
    auto del = TOVIK_TRY(db_->cached(kDeleteManifest));
    for (const Hash& h : gone) {
      del.bind(1, h.bytes());
      TOVIK_TRY(del.run());
    }
    return ok();
  });
}

Result<void> State::drop_manifests(const std::vector<Hash>& hashes) {
  const std::vector<Hash> sorted = ascending(hashes);
  return sql::in_transaction(*db_, [&]() -> Result<void> {
    auto del = TOVIK_TRY(db_->cached(kDeleteManifest));
    // A hash that is listed twice or not stored matches no row, which is not an error.
    for (const Hash& h : sorted) {
      del.bind(1, h.bytes());
      TOVIK_TRY(del.run());
    }
    return ok();
  });
}

// ---------------------------------------------------------------------------
// Outbox

Result<void> State::enqueue(const CommitRequest& request, const RowsIn& rows,
                            const std::vector<std::string>& settled) {
  return enqueue(request.op_id, wire::to_json(request), rows, settled);
}

Result<void> State::enqueue(const OpId& op_id, std::string_view text, const RowsIn& rows,
                            const std::vector<std::string>& settled) {
  // The queued commit and the loss of its settled intents become visible together. An interruption
  // therefore leaves either the intents or the commit behind, and `pending` reports the unfinished
  // work in both cases.
  return sql::in_transaction(*db_, [&]() -> Result<void> {
    {
      // A plain INSERT, so queueing an op id that is already in the outbox fails and rolls back
      // the rows and intent deletions too.
      auto st = TOVIK_TRY(db_->prepare("INSERT INTO outbox (op_id, request) VALUES (?1, ?2)"));
      st.bind(1, op_id.bytes()).bind_text(2, text);
      TOVIK_TRY(st.run());
    }
    // The empty lists mean that no base node changes and no row is dropped here; only the given
    // rows are stored.
    TOVIK_TRY(write_objects(*db_, {}, rows, {}));
    auto del = TOVIK_TRY(db_->cached(kDeleteIntent));
    for (std::size_t i : in_key_order(settled)) {
      del.bind_text(1, settled[i]);
      TOVIK_TRY(del.run());
    }
    return ok();
  });
}

Result<void> State::dequeue(const OpId& op_id) {
  auto st = TOVIK_TRY(db_->prepare("DELETE FROM outbox WHERE op_id = ?1"));
  st.bind(1, op_id.bytes());
  return st.run();
}

Result<std::vector<CommitRequest>> State::outbox() {
  auto st = TOVIK_TRY(db_->prepare("SELECT request FROM outbox"));
  std::vector<CommitRequest> out;
  while (TOVIK_TRY(st.step())) out.push_back(TOVIK_TRY(wire::read_commit_request(st.text(0))));
  // Reached only when every request parsed: one unreadable request fails the call instead of being
  // left out.
  return out;
}

Result<bool> State::pending() {
  // Each EXISTS can stop at its first row, so nothing is counted. The query yields exactly one row
  // even when both tables are empty, which is why only the error of `step` matters below.
  auto st = TOVIK_TRY(db_->prepare("SELECT EXISTS (SELECT 1 FROM intents) OR EXISTS (SELECT 1 FROM outbox)"));
  TOVIK_TRY(st.step());
  return st.int64(0) != 0;
}

// ---------------------------------------------------------------------------
// Ledger tables and walks

Result<std::uint64_t> State::ledger_len() {
  auto st = TOVIK_TRY(db_->prepare("SELECT count(*) FROM ledger"));
  TOVIK_TRY(st.step());
  return static_cast<std::uint64_t>(st.int64(0));
}

Result<std::optional<std::string>> State::ledger_anchor() {
  auto st = TOVIK_TRY(db_->prepare("SELECT v FROM ledger_anchor WHERE k = 1"));
  if (!TOVIK_TRY(st.step())) return std::optional<std::string>();
  // The text is copied because the statement it is read from ends with this method.
  return std::optional<std::string>(std::string(st.text(0)));
}

Result<std::vector<std::pair<ObjectId, Blob>>> State::ledger_entries() {
  // No order is requested here; a caller that needs ascending ids must use `each_ledger_entry`.
  auto st = TOVIK_TRY(db_->prepare("SELECT object, entry FROM ledger"));
  std::vector<std::pair<ObjectId, Blob>> out;
  while (TOVIK_TRY(st.step())) out.emplace_back(TOVIK_TRY(stored_id(st.blob(0))), blob_of(st.blob(1)));
  return out;
}

Result<void> State::each_ledger_entry(
    const std::function<Result<void>(const ObjectId&, std::span<const std::uint8_t>)>& visit) {
  auto st = TOVIK_TRY(db_->prepare("SELECT object, entry FROM ledger ORDER BY object"));
  while (TOVIK_TRY(st.step())) {
    const ObjectId id = TOVIK_TRY(stored_id(st.blob(0)));
    // SQLite columns can hold values of other types, and reading one as a blob would silently
    // convert it, so the type is checked before the bytes are read.
    if (st.type(1) != SQLITE_BLOB)
      return Error::decode("a ledger entry in the state is not a blob");
    // The span is lent for this call only, so a visitor that keeps the entry must copy it. A
    // failing visit ends the walk and its error is returned.
    TOVIK_TRY(visit(id, st.blob(1)));
  }
  return ok();
}

Result<void> State::each_in_batches(
    bool rows, std::size_t size,
    const std::function<Result<void>(std::vector<std::pair<ObjectId, Stored>>&&)>& visit) {
  // A size of 0 would never equal the batch's size after an append, and the whole table would pile
  // up in one list; it is treated as 1.
  size = std::max<std::size_t>(size, 1);
  // The second query selects NULL in place of the row, so both forms have the same three columns
  // and the loop below serves either. With `rows` true, the node may still be missing.
  auto st = TOVIK_TRY(db_->prepare(rows ? "SELECT object, node, row FROM objects WHERE row IS NOT NULL ORDER BY object"
                                        : "SELECT object, node, NULL FROM objects WHERE node IS NOT NULL ORDER BY object"));
  std::vector<std::pair<ObjectId, Stored>> batch;
  batch.reserve(size);
  while (TOVIK_TRY(st.step())) {
    Stored s;
    const ObjectId id = TOVIK_TRY(stored_id(st.blob(0)));
    if (!st.is_null(1)) s.node_blob = blob_of(st.blob(1));
    if (!st.is_null(2)) s.row_blob = blob_of(st.blob(2));
    batch.emplace_back(id, std::move(s));
    if (batch.size() == size) {
      TOVIK_TRY(visit(std::move(batch)));
      // A moved-from vector has no guaranteed contents, and the visitor may have taken its
      // storage, so each batch starts from a fresh one.
      batch = {};
      batch.reserve(size);
    }
  }
  // Hands over the shorter last batch: five objects at size 2 arrive as 2, 2 and 1. Four arrive as
  // 2 and 2 with nothing left over, so the visitor never receives an empty list.
  if (!batch.empty()) TOVIK_TRY(visit(std::move(batch)));
  return ok();
}

// ---------------------------------------------------------------------------
// Intents

Result<void> State::write_intent_text(std::string_view key, std::string_view text, bool cached) {
  auto st = TOVIK_TRY(cached ? db_->cached(kUpsertIntent) : db_->prepare(kUpsertIntent));
  st.bind_text(1, key).bind_text(2, text);
  return st.run();
}

template <class T>
Result<void> State::put_intent(std::string_view key, const T& record) {
  return write_intent_text(key, engine::record::to_json(record), false);
}

template <class T>
Result<void> State::put_intents(const std::vector<std::pair<std::string, T>>& items) {
  if (items.empty()) return ok();
  // `in_key_order` takes plain strings, so the keys are copied out. It keeps equal keys in their
  // given order, so the later record wins: keys b, a, b are written as items 1, 0, 2, and b ends
  // with item 2.
  std::vector<std::string> keys;
  keys.reserve(items.size());
  for (const auto& [key, record] : items) keys.push_back(key);
  return sql::in_transaction(*db_, [&]() -> Result<void> {
    auto st = TOVIK_TRY(db_->cached(kUpsertIntent));
    for (std::size_t i : in_key_order(keys)) {
      const std::string text = engine::record::to_json(items[i].second);
      st.bind_text(1, items[i].first).bind_text(2, text);
      TOVIK_TRY(st.run());
    }
    return ok();
  });
}

template <class T>
Result<void> State::store_rows_with_intent(std::string_view key, const T& record, const RowsIn& rows) {
  return sql::in_transaction(*db_, [&]() -> Result<void> {
    // Shares the transaction with the intent, so the rows are never stored without the record of
    // the work they belong to, nor the reverse.
    TOVIK_TRY(write_objects(*db_, {}, rows, {}));
    return write_intent_text(key, engine::record::to_json(record), false);
  });
}

template <class T>
Result<std::vector<std::pair<std::string, T>>> State::load_intents(std::string_view prefix) {
  // In key order, all keys sharing a prefix stand together, so the walk starts at the prefix and
  // stops at the first key without it. For "mode/", "copy/1" lies before the start, "mode/a" and
  // "mode/b" are taken, and "note/1" ends the loop.
  auto st = TOVIK_TRY(db_->prepare("SELECT key, value FROM intents WHERE key >= ?1 ORDER BY key"));
  st.bind_text(1, prefix);
  std::vector<std::pair<std::string, T>> out;
  while (TOVIK_TRY(st.step())) {
    if (st.type(0) != SQLITE_TEXT || st.type(1) != SQLITE_TEXT)
      return Error(ErrorKind::Sqlite, "an intent in the state is not text", SQLITE_MISMATCH);
    const std::string_view key = st.text(0);
    if (!key.starts_with(prefix)) break;
    T record = TOVIK_TRY(engine::record::from_json<T>(st.text(1)));
    // The key is a view into the current row, so it is copied before the next step.
    out.emplace_back(std::string(key), std::move(record));
  }
  return out;
}

Result<void> State::drop_intent(std::string_view key) {
  // Dropping a key that is not there succeeds and changes nothing.
  auto st = TOVIK_TRY(db_->prepare(kDeleteIntent));
  st.bind_text(1, key);
  return st.run();
}

// The template bodies exist only in this source, so other sources can link against them only for
// the types instantiated here. A new intent type needs its own line below, as well as the
// `to_json` and `from_json` that these methods call.
#define TOVIK_STATE_INTENT(T)                                                                             \
  template Result<void> State::put_intent<T>(std::string_view, const T&);                                \
  template Result<void> State::put_intents<T>(const std::vector<std::pair<std::string, T>>&);           \
  template Result<void> State::store_rows_with_intent<T>(std::string_view, const T&, const RowsIn&);   \
  template Result<std::vector<std::pair<std::string, T>>> State::load_intents<T>(std::string_view);
TOVIK_STATE_INTENT(StageIntent)
TOVIK_STATE_INTENT(ModeIntent)
TOVIK_STATE_INTENT(RelinkIntent)
TOVIK_STATE_INTENT(NoteIntent)
TOVIK_STATE_INTENT(CopyIntent)
TOVIK_STATE_INTENT(Arriving)
TOVIK_STATE_INTENT(KeptBase)
#undef TOVIK_STATE_INTENT

}  // namespace tovik::state
