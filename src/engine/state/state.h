// A root's state: one SQLite database, `.tovik/state.sqlite`, holding per
// object its base node (what was last agreed with the server) and its row
// (what this device last saw on disk), the manifests of the contents it
// needs, a few key-value entries (the change counter, the journal cursor,
// the root id, the steady and selection records), the outbox of commits not
// yet acknowledged, the intents of unfinished work, and the ledger of the
// incremental scan.
//
// A State is one connection, used by one thread at a time, opened for one
// command or one sync. Every write is one transaction ("BEGIN DEFERRED" ...
// "COMMIT"), rolled back on any failure, so a failed write leaves the state
// as it was. Triggers raise the key-value entry "generation" with every
// change of the objects, manifests, outbox and intents tables and of every
// key-value entry but "generation" and "steady", and list every object whose
// node or row changed in the `dirty` table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/state/blobs.h"
#include "engine/state/rows.h"
#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/tree.h"

namespace tovik {
struct CommitRequest;
}

namespace tovik::state {

namespace sql {
class Db;
}

using engine::record::Blob;

// The errors shared by every reader of the state.
inline constexpr std::string_view kBadStoredId = "a stored ID is not 16 bytes";
inline constexpr std::string_view kBadStoredHash = "a stored hash is not 32 bytes";

// ---------------------------------------------------------------------------
// Row views

struct Known;

// One record of the objects table as read, its blobs not yet decoded.
struct Stored {
  std::optional<Blob> node_blob;
  std::optional<Blob> row_blob;

  // The row decoded against the record's node: none without a row blob (the
  // node is then not decoded); the blob errors otherwise.
  Result<std::optional<Row>> row() const;

  friend bool operator==(const Stored&, const Stored&) = default;
};

// The parts of a row that tell whether a file on disk is still the one last
// seen.
struct Glance {
  Fingerprint fp;
  Content content;
  bool racy = false;
  bool incomplete = false;

  Glance() = default;
  // Takes the row over; the rest of it is released.
  explicit Glance(Row&& row)
      : fp(std::move(row.fp)), content(std::move(row.content)), racy(row.racy), incomplete(row.incomplete) {}

  Known known() const;

  friend bool operator==(const Glance&, const Glance&) = default;
};

using Glances = std::vector<std::pair<ObjectId, Glance>>;

// A view of a row or a glance, which must outlive it: may the scan trust a
// file it sees now without reading it again?
struct Known {
  const Fingerprint* fp = nullptr;  // borrowed
  bool racy = false;
  bool incomplete = false;
  Content content;
  const Metadata* scan = nullptr;  // borrowed; null when made from a Glance

  // True exactly when the fingerprint equals the known one (all six fields,
  // the birth time included), the record is neither racy nor incomplete,
  // and the content is a file. Nothing else is compared.
  bool vouches_for(const Fingerprint& now) const;
};

// ---------------------------------------------------------------------------
// Reports

// The report of a move of the state from the older layout (not an error).
struct Migration {
  std::uint32_t from = 1;
  std::uint64_t used_before = 0;
  std::uint64_t used_after = 0;
  std::uint64_t objects = 0;
  std::chrono::nanoseconds took{};

  // "moved the state from layout 1 to 2: {} objects, {} in use to {}, in
  // {:.1} s; what that freed is given back by the compaction after a sync".
  std::string to_string() const;
};

// The texts that begin the refusals of a move for want of room. Such an
// error is of kind Outdated and holds the whole message; nothing was changed.
inline constexpr std::string_view kNotMigratedPrefix = "this root's state is in the layout of an older build";
// Whether an error is such a refusal (the innermost failure of the chain).
bool is_not_migrated(const Error& error);

// The report of one compaction.
struct Compaction {
  enum class Kind : std::uint8_t { NotDue, NoRoom, Done };

  Kind kind = Kind::NotDue;
  std::uint64_t page_size = 0;
  std::uint64_t page_count = 0;
  std::uint64_t freelist_count = 0;
  // NoRoom: where room was missing, the bytes needed and free there.
  std::string folder;
  std::uint64_t need = 0;
  std::uint64_t free = 0;
  // Done: the file's size after the rewrite (0 when unreadable) and the time.
  std::uint64_t size_after = 0;
  std::chrono::nanoseconds took{};

  std::string to_string() const;
};

// ---------------------------------------------------------------------------
// Writes of the objects table

using RowList = std::vector<std::pair<ObjectId, Row>>;

// The rows a write takes: a list of the caller's, or rows it borrows; the
// rows must outlive the write.
class RowsIn {
 public:
  RowsIn() = default;
  // Either form converts, so that callers pass what they have.
  RowsIn(const RowList& rows);
  RowsIn(RowRefs rows) : refs_(std::move(rows)) {}

  bool empty() const { return refs_.empty(); }
  std::size_t size() const { return refs_.size(); }
  RowRefs::const_iterator begin() const { return refs_.begin(); }
  RowRefs::const_iterator end() const { return refs_.end(); }

 private:
  RowRefs refs_;
};
// Nodes borrowed from a tree, for the same writes.
using NodeRefs = std::vector<std::pair<ObjectId, const Node*>>;

// Receives ledger entries for the store of a new base: each call stores one.
using LedgerSink = std::function<Result<void>(const ObjectId&, std::span<const std::uint8_t>)>;

// What the incremental bookkeeping hands over to bring the ledger in line
// with a new base. The entry bytes and the anchor are opaque here.
struct LedgerUpdate {
  std::vector<std::pair<ObjectId, Blob>> entries;
  std::vector<ObjectId> removed;
  std::vector<ObjectId> clean;
  std::vector<ObjectId> dirty;
  std::optional<std::string> anchor;
  // Fed a sink, stores further entries; its failure fails the whole store.
  std::function<Result<void>(const LedgerSink&)> producer;
  // Empty the whole ledger and the whole dirty set first.
  bool anew = false;
};

// Indexes of `keys` in the order of their bytes, equal keys keeping their
// given order.
std::vector<std::size_t> in_key_order(const std::vector<std::string>& keys);

// ---------------------------------------------------------------------------
// The state

class State {
 public:
  // Opens or creates the database at `path`: its settings, its layout (a new
  // database is created, an older one moved), its tables and triggers.
  static Result<State> open(const std::string& path);

  State(State&&) noexcept;
  State& operator=(State&&) noexcept;
  ~State();

  // The report of the move this opening made from the older layout.
  const std::optional<Migration>& migration() const { return migration_; }
  // The connection, for the writers of this module and for tests.
  sql::Db& db() { return *db_; }

  // -- Key-value entries.
  Result<std::optional<std::string>> get(std::string_view key);
  Result<void> set(std::string_view key, std::string_view value);
  // Stores the steady record, or deletes it when none.
  Result<void> set_steady(const std::optional<std::string>& record);
  // "generation" as an unsigned decimal (a leading "+" allowed); none when
  // absent or not such a number.
  Result<std::optional<std::uint64_t>> generation();
  // "cursor", parsed the same way; none when absent; any other value fails.
  Result<std::optional<std::uint64_t>> cursor();

  // -- Manifests, by the hash of their JSON text.
  Result<void> put_manifests(const std::vector<std::pair<Hash, std::string>>& items);
  Result<bool> has_manifest(const Hash& hash);
  Result<std::optional<std::string>> manifest(const Hash& hash);
  Result<std::set<Hash>> manifest_hashes();
  Result<void> retain_manifests(const std::set<Hash>& keep);
  Result<void> drop_manifests(const std::vector<Hash>& hashes);

  // -- The outbox of commits.
  // The request, the rows and the deletion of the settled intents, in one
  // transaction.
  Result<void> enqueue(const CommitRequest& request, const RowsIn& rows, const std::vector<std::string>& settled);
  // The same, given the request's text as wire::to_json writes it.
  Result<void> enqueue(const OpId& op_id, std::string_view text, const RowsIn& rows,
                       const std::vector<std::string>& settled);
  Result<void> dequeue(const OpId& op_id);
  // The queued commits in the order SQLite returns them (by op id, the
  // table's key). A round keeps at most one queued.
  Result<std::vector<CommitRequest>> outbox();
  // Whether an unfinished run left intents or queued commits.
  Result<bool> pending();

  // -- The ledger tables and walks of the objects table.
  Result<std::uint64_t> ledger_len();
  Result<std::optional<std::string>> ledger_anchor();
  Result<std::vector<std::pair<ObjectId, Blob>>> ledger_entries();
  // Every entry in ascending id order.
  Result<void> each_ledger_entry(
      const std::function<Result<void>(const ObjectId&, std::span<const std::uint8_t>)>& visit);
  // Objects in id order in lists of `size`: those with a row (rows true,
  // both blobs read) or those with a node (rows false, node blobs only).
  Result<void> each_in_batches(bool rows, std::size_t size,
                               const std::function<Result<void>(std::vector<std::pair<ObjectId, Stored>>&&)>& visit);

  // -- The objects table.
  Result<void> store_rows(const RowsIn& rows, const std::vector<ObjectId>& dropped);
  // Stores rows, drops rows and sets one key-value entry, in one
  // transaction: a failure leaves all of them as they were.
  Result<void> store_rows_and_set(const RowsIn& rows, const std::vector<ObjectId>& dropped, std::string_view key,
                                  std::string_view value);
  // Stores rows and deletes the intents their step leaves behind, together.
  Result<void> store_rows_dropping(const RowsIn& rows, const std::vector<std::string>& keys);
  // The new base after a sync: the nodes of `next` that differ from `old`
  // (none when both are one map), rows, the cursor and the ledger, in one
  // transaction.
  Result<void> store_base_with(const Tree::Nodes& old, const Tree::Nodes& next, std::uint64_t cursor,
                               const std::optional<OpId>& cursor_op, const RowsIn& rows,
                               const std::vector<ObjectId>& dropped, const LedgerUpdate* ledger);
  Result<void> mark_dirty(const std::vector<ObjectId>& ids);
  Result<std::set<ObjectId>> dirty();
  Result<std::map<ObjectId, Row>> load_rows();
  Result<std::map<ObjectId, Row>> rows_of(const std::vector<ObjectId>& ids);
  Result<Tree> load_base();
  // The base and every row, read in one pass over the objects: what
  // load_base and load_rows give, with each node decoded once.
  Result<std::pair<Tree, std::map<ObjectId, Row>>> load_base_and_rows();
  Result<std::map<ObjectId, Node>> nodes_of(const std::vector<ObjectId>& ids);
  // The tree of the stored nodes of those objects.
  Result<Tree> nodes_for(const std::vector<ObjectId>& ids);
  Result<std::uint64_t> base_len();
  // Whether the base holds a node of any object but the root.
  Result<bool> has_base();
  // Every row as a Glance in id order, decoded on up to 8 threads.
  Result<Glances> glance_rows();
  // The same on a given number of workers (at least 1).
  Result<Glances> glance_rows(unsigned workers);
  // The same in the batches the workers decoded, in order: each row's
  // glance is made once, where one list of all would be a second copy.
  Result<std::vector<Glances>> glance_batches();
  Result<std::vector<Glances>> glance_batches(unsigned workers);
  // The workers for a count of online processors: at most 8, 1 when unknown.
  static unsigned glance_workers(std::optional<long> cpus);

  // -- Intents: work records kept as JSON under "stage/", "mode/", "relink/",
  // "note/", "copy/" and "arriving/" keys (engine/state/record.h). T is one
  // of StageIntent, ModeIntent, RelinkIntent, NoteIntent, CopyIntent,
  // Arriving.
  template <class T>
  Result<void> put_intent(std::string_view key, const T& record);
  template <class T>
  Result<void> put_intents(const std::vector<std::pair<std::string, T>>& items);
  template <class T>
  Result<void> store_rows_with_intent(std::string_view key, const T& record, const RowsIn& rows);
  // Every intent whose key begins with the prefix, in key order.
  template <class T>
  Result<std::vector<std::pair<std::string, T>>> load_intents(std::string_view prefix);
  Result<void> drop_intent(std::string_view key);

  // -- Compaction.
  // At least 4 MiB and more than half of the pages free; false when a pragma
  // cannot be read.
  bool compaction_due();
  // Rewrites the database at `path` (its own path) when due and when its
  // folder and the temporary folder have room.
  Result<Compaction> compact(const std::string& path);

 private:
  explicit State(std::unique_ptr<sql::Db> db);
  Result<void> write_intent_text(std::string_view key, std::string_view text, bool cached);

  std::unique_ptr<sql::Db> db_;
  std::optional<Migration> migration_;
};

// Changes the objects table inside a transaction the caller opened: the nodes
// to store, the rows to store and the ids whose rows go. Each row is encoded
// against the node that sits beside it; a record that would not change runs
// no statement.
Result<void> write_objects(sql::Db& db, const NodeRefs& nodes, const RowsIn& rows,
                           const std::vector<ObjectId>& dropped);

// Reads the database file and its write-ahead log once into the system's
// cache, unless together they exceed a quarter of the physical memory;
// returns the bytes read.
std::uint64_t warm(const std::string& path);

// The layout-1 form of a base node, as JSON: {"rev", "body", "links"}.
Result<Node> node_from_json(std::string_view text);

}  // namespace tovik::state
