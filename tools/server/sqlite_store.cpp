/*
 * Keeps users, token digests, folders, access levels, journal entries, conflict marks and chunk
 * membership in SQLite tables, reached through SQL with bound values. The open call creates the
 * tables on one connection and puts it in the pool; the other methods then take a connection from
 * that pool and pass a failure on through TOVIK_TRY. Methods that must keep several statements
 * together run them between tx.begin() and tx.commit() on that one connection. Apart from creating
 * or finding a folder by namespace, folders are addressed by numeric id, so a caller resolves the
 * namespace first.
 */
#include "server/sqlite_store.h"

#include "server/sqlite_db.h"

namespace tovik::server {
namespace {

using db::Conn;
using db::Pool;
using db::Stmt;
using db::Tx;
using db::statement;

// Runs at each open, so every statement says IF NOT EXISTS; a table that exists is left as it is,
// and a column added here would not reach it. The keys carry rules the methods rely on: one access
// row per folder and user, one seq and one op_id per folder. The conflicts table keeps its
// implicit rowid, which conflicts() sorts by.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS tokens(
  digest BLOB PRIMARY KEY,
  user INTEGER NOT NULL REFERENCES users(id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS folders(
  id INTEGER PRIMARY KEY,
  ns TEXT NOT NULL UNIQUE,
  name TEXT);
CREATE TABLE IF NOT EXISTS access(
  folder INTEGER NOT NULL REFERENCES folders(id),
  user INTEGER NOT NULL REFERENCES users(id),
  level INTEGER NOT NULL,
  PRIMARY KEY(folder, user)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS journal(
  folder INTEGER NOT NULL REFERENCES folders(id),
  seq INTEGER NOT NULL,
  op_id BLOB NOT NULL,
  device BLOB NOT NULL,
  device_name TEXT NOT NULL,
  time INTEGER NOT NULL,
  user TEXT,
  ops TEXT NOT NULL,
  PRIMARY KEY(folder, seq));
CREATE UNIQUE INDEX IF NOT EXISTS journal_op ON journal(folder, op_id);
CREATE TABLE IF NOT EXISTS conflicts(
  folder INTEGER NOT NULL REFERENCES folders(id),
  seq INTEGER NOT NULL,
  copy BLOB NOT NULL,
  object BLOB NOT NULL,
  competing_revision BLOB NOT NULL,
  device_name TEXT NOT NULL,
  time INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS conflicts_folder ON conflicts(folder, seq);
CREATE TABLE IF NOT EXISTS folder_chunks(
  folder INTEGER NOT NULL REFERENCES folders(id),
  hash BLOB NOT NULL,
  PRIMARY KEY(folder, hash)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS chunk_sets(
  folder INTEGER PRIMARY KEY REFERENCES folders(id));
)sql";

// Levels come back from the database as plain integers, so the range is checked before the cast: 2
// passes, while 3 or -1 becomes a decode error. An Access value above 2 could be written by
// set_access but not read back until this bound is raised.
Result<Access> access_of_level(std::int64_t level) {
  if (level < 0 || level > 2) return Error::decode("a stored access level is out of range");
  return static_cast<Access>(level);
}

}  // namespace

SqliteJournal::SqliteJournal(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
SqliteJournal::~SqliteJournal() = default;

Result<std::unique_ptr<SqliteJournal>> SqliteJournal::open(const std::string& path) {
  auto pool = std::make_unique<Pool>();
  pool->path = path;
  auto c = TOVIK_TRY(pool->open_one());
  // WAL mode is stored in the database file, so setting it once here serves later connections too.
  // It must come before BEGIN, because SQLite cannot switch to WAL inside a transaction.
  TOVIK_TRY(c->exec("PRAGMA journal_mode=WAL", "set up the database"));
  // IMMEDIATE takes the write lock at once, so two processes opening the same file create the
  // tables one after the other.
  TOVIK_TRY(c->exec("BEGIN IMMEDIATE", "create the tables"));
  // A failing statement can leave the transaction open, hence the explicit rollback. Its own
  // result is dropped so that the caller gets the error that caused it.
  if (auto r = c->exec(kSchema, "create the tables"); !r) {
    (void)c->exec("ROLLBACK", "roll back");
    return std::move(r).error();
  }
  // The version is written before the COMMIT, so it and the tables become visible together.
  TOVIK_TRY(c->exec("PRAGMA user_version=2; COMMIT", "create the tables"));
  pool->idle.push_back(std::move(c));
  return std::unique_ptr<SqliteJournal>(new SqliteJournal(std::move(pool)));
}

// The name check, the user row and the token row share one transaction, so a user is not committed
// without its token. A digest that is already stored breaks the primary key of tokens, and the
// call fails before the commit.
Result<void> SqliteJournal::add_user(const std::string& name, const Hash& token_digest) {
  auto c = TOVIK_TRY(pool_->take());
  Tx tx(*c);
  TOVIK_TRY(tx.begin());
  {
    // The UNIQUE constraint would stop a duplicate as well; asking first gives the caller a
    // Refused error that names the user.
    auto st = TOVIK_TRY(statement(*c, "SELECT 1 FROM users WHERE name = ?"));
    if (TOVIK_TRY(st.bind(1, name).step()))
      return Error(ErrorKind::Refused, "user " + name + " already exists");
  }
  {
    auto st = TOVIK_TRY(statement(*c, "INSERT INTO users(name) VALUES(?)"));
    TOVIK_TRY(st.bind(1, name).step());
  }
  // The users.id column is an alias of the rowid. SQLite keeps the last rowid per connection, so
  // inserts on other connections cannot change this value.
  const std::int64_t id = sqlite3_last_insert_rowid(c->db());
  {
    auto st = TOVIK_TRY(statement(*c, "INSERT INTO tokens(digest, user) VALUES(?, ?)"));
    TOVIK_TRY(st.bind_blob(1, token_digest.span()).bind(2, id).step());
  }
  return tx.commit();
}

// The match is on exact bytes, so the digest must be made the same way as the one given to
// add_user. An unknown token is an empty result, not an error.
Result<std::optional<User>> SqliteJournal::user_by_token(const Hash& token_digest) {
  auto c = TOVIK_TRY(pool_->take());
  auto st = TOVIK_TRY(statement(
      *c, "SELECT users.id, users.name FROM tokens JOIN users ON users.id = tokens.user "
          "WHERE tokens.digest = ?"));
  if (!TOVIK_TRY(st.bind_blob(1, token_digest.span()).step())) return std::optional<User>();
  return std::optional<User>(User{st.i64(0), st.text(1)});
}

// SQLite compares text by its bytes by default, so names differing only in case are different
// users.
Result<std::optional<User>> SqliteJournal::user_by_name(const std::string& name) {
  auto c = TOVIK_TRY(pool_->take());
  auto st = TOVIK_TRY(statement(*c, "SELECT id, name FROM users WHERE name = ?"));
  if (!TOVIK_TRY(st.bind(1, name).step())) return std::optional<User>();
  return std::optional<User>(User{st.i64(0), st.text(1)});
}

Result<void> SqliteJournal::add_folder(const std::string& ns) {
  auto c = TOVIK_TRY(pool_->take());
  Tx tx(*c);
  TOVIK_TRY(tx.begin());
  {
    auto st = TOVIK_TRY(statement(*c, "SELECT 1 FROM folders WHERE ns = ?"));
    if (TOVIK_TRY(st.bind(1, ns).step()))
      return Error(ErrorKind::Refused, "folder " + ns + " already exists");
  }
  {
    // The name is left NULL, which is what lets a later set_name with if_none take effect.
    auto st = TOVIK_TRY(statement(*c, "INSERT INTO folders(ns) VALUES(?)"));
    TOVIK_TRY(st.bind(1, ns).step());
  }
  {
    // A new folder holds no chunk yet, and its set is kept from the start.
    auto st = TOVIK_TRY(statement(*c, "INSERT INTO chunk_sets(folder) VALUES(?)"));
    // The last insert on this connection is still the folders row, so its rowid is the new
    // folder's id. Another insert placed between the two could mark the wrong folder.
    TOVIK_TRY(st.bind(1, sqlite3_last_insert_rowid(c->db())).step());
  }
  return tx.commit();
}

namespace {
// Expects the columns id, ns, name in that order. A NULL name stays empty as an optional, distinct
// from a name that is an empty string.
Folder folder_of_row(const Stmt& st) {
  Folder f{st.i64(0), st.text(1), std::nullopt};
  if (!st.is_null(2)) f.name = st.text(2);
  return f;
}
}  // namespace

Result<std::optional<Folder>> SqliteJournal::folder(const std::string& ns) {
  auto c = TOVIK_TRY(pool_->take());
  auto st = TOVIK_TRY(statement(*c, "SELECT id, ns, name FROM folders WHERE ns = ?"));
  if (!TOVIK_TRY(st.bind(1, ns).step())) return std::optional<Folder>();
  return std::optional<Folder>(folder_of_row(st));
}

// Update and read share a transaction, so the result is the name as this call left it. For a
// folder named "Photos", offering "Trips" with if_none returns "Photos"; without if_none it
// returns "Trips".
Result<std::string> SqliteJournal::set_name(std::int64_t folder, const std::string& name,
                                            bool if_none) {
  auto c = TOVIK_TRY(pool_->take());
  Tx tx(*c);
  TOVIK_TRY(tx.begin());
  {
    // An UPDATE that matches no row still succeeds, whether the folder already has a name or does
    // not exist. The SELECT below tells the two apart.
    auto st = TOVIK_TRY(statement(
        *c, if_none ? "UPDATE folders SET name = ? WHERE id = ? AND name IS NULL"
                    : "UPDATE folders SET name = ? WHERE id = ?"));
    TOVIK_TRY(st.bind(1, name).bind(2, folder).step());
  }
  std::string held;
  {
    auto st = TOVIK_TRY(statement(*c, "SELECT name FROM folders WHERE id = ?"));
    if (!TOVIK_TRY(st.bind(1, folder).step()) || st.is_null(0))
      return Error(ErrorKind::NotFound, "the folder is gone");
    held = st.text(0);
  }
  TOVIK_TRY(tx.commit());
  return held;
}

// An empty result means there is no access row, which is not the same as a stored level of 0.
Result<std::optional<Access>> SqliteJournal::access(std::int64_t user, std::int64_t folder) {
  auto c = TOVIK_TRY(pool_->take());
  auto st = TOVIK_TRY(statement(*c, "SELECT level FROM access WHERE folder = ? AND user = ?"));
  if (!TOVIK_TRY(st.bind(1, folder).bind(2, user).step())) return std::optional<Access>();
  return std::optional<Access>(TOVIK_TRY(access_of_level(st.i64(0))));
}

Result<void> SqliteJournal::set_access(std::int64_t user, std::int64_t folder,
                                       std::optional<Access> access) {
  auto c = TOVIK_TRY(pool_->take());
  if (!access) {
    // Removing access that was never given deletes nothing and still succeeds.
    auto st = TOVIK_TRY(statement(*c, "DELETE FROM access WHERE folder = ? AND user = ?"));
    TOVIK_TRY(st.bind(1, folder).bind(2, user).step());
    return ok();
  }
  // The conflict target is the table's primary key, so setting level 0 and then 2 leaves one row
  // holding 2.
  auto st = TOVIK_TRY(statement(
      *c, "INSERT INTO access(folder, user, level) VALUES(?, ?, ?) "
          "ON CONFLICT(folder, user) DO UPDATE SET level = excluded.level"));
  TOVIK_TRY(st.bind(1, folder).bind(2, user).bind(3, static_cast<std::int64_t>(*access)).step());
  return ok();
}

// An unknown folder gives an empty list, like one without members. One level out of range fails
// the whole call instead of shortening the list.
Result<std::vector<Member>> SqliteJournal::members(std::int64_t folder) {
  auto c = TOVIK_TRY(pool_->take());
  auto st = TOVIK_TRY(statement(
      *c, "SELECT users.name, access.level FROM access JOIN users ON users.id = access.user "
          "WHERE access.folder = ? ORDER BY users.name"));
  st.bind(1, folder);
  std::vector<Member> out;
  while (TOVIK_TRY(st.step())) out.push_back(Member{st.text(0), TOVIK_TRY(access_of_level(st.i64(1)))});
  return out;
}

Result<std::vector<FolderAccess>> SqliteJournal::folders_of(std::int64_t user) {
  auto c = TOVIK_TRY(pool_->take());
  auto st = TOVIK_TRY(statement(
      *c, "SELECT folders.ns, access.level, folders.name FROM access "
          "JOIN folders ON folders.id = access.folder WHERE access.user = ? ORDER BY folders.ns"));
  st.bind(1, user);
  std::vector<FolderAccess> out;
  while (TOVIK_TRY(st.step())) {
    FolderAccess f{st.text(0), TOVIK_TRY(access_of_level(st.i64(1))), std::nullopt};
    if (!st.is_null(2)) f.name = st.text(2);
    out.push_back(std::move(f));
  }
  return out;
}

// MAX over no rows still yields one row, holding NULL, so the null test is what turns an empty
// journal into 0.
Result<std::uint64_t> SqliteJournal::head(std::int64_t folder) {
  auto c = TOVIK_TRY(pool_->take());
  auto st = TOVIK_TRY(statement(*c, "SELECT MAX(seq) FROM journal WHERE folder = ?"));
  if (!TOVIK_TRY(st.bind(1, folder).step()) || st.is_null(0)) return std::uint64_t{0};
  return static_cast<std::uint64_t>(st.i64(0));
}

Result<std::optional<std::uint64_t>> SqliteJournal::seq_of(std::int64_t folder,
                                                           const OpId& op_id) {
  auto c = TOVIK_TRY(pool_->take());
  auto st = TOVIK_TRY(statement(*c, "SELECT seq FROM journal WHERE folder = ? AND op_id = ?"));
  if (!TOVIK_TRY(st.bind(1, folder).bind_blob(2, op_id.span()).step()))
    return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.i64(0)));
}

// The caller chooses ch.seq; it is not worked out here. If two callers both read head 7 and append
// 8, the primary key rejects the second. A repeated op_id is rejected by the journal_op index.
Result<void> SqliteJournal::append(std::int64_t folder, const StoredChange& ch,
                                   const std::vector<ConflictEntry>& conflicts) {
  auto c = TOVIK_TRY(pool_->take());
  Tx tx(*c);
  TOVIK_TRY(tx.begin());
  {
    auto st = TOVIK_TRY(statement(
        *c, "INSERT INTO journal(folder, seq, op_id, device, device_name, time, user, ops) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?)"));
    st.bind(1, folder)
        .bind(2, static_cast<std::int64_t>(ch.seq))
        .bind_blob(3, ch.op_id.span())
        .bind_blob(4, ch.device.span())
        .bind(5, ch.device_name)
        .bind(6, ch.time)
        .bind(8, ch.ops);
    // Parameters are bound by number, so the optional user can be filled in after parameter 8.
    if (ch.user) st.bind(7, *ch.user);
    else st.bind_null(7);
    TOVIK_TRY(st.step());
  }
  for (const ConflictEntry& e : conflicts) {
    auto st = TOVIK_TRY(statement(
        *c, "INSERT INTO conflicts(folder, seq, copy, object, competing_revision, device_name, "
            "time) VALUES(?, ?, ?, ?, ?, ?, ?)"));
    st.bind(1, folder)
        .bind(2, static_cast<std::int64_t>(e.seq))
        .bind_blob(3, e.copy.span())
        .bind_blob(4, e.object.span())
        .bind_blob(5, e.competing_revision.span())
        .bind(6, e.device_name)
        .bind(7, e.time);
    TOVIK_TRY(st.step());
  }
  return tx.commit();
}

// The visitor runs in the middle of the query, while the connection is still taken. If a later row
// fails, the entries already handed over are not taken back.
Result<void> SqliteJournal::each_change(std::int64_t folder, std::uint64_t after,
                                        std::uint64_t limit, bool with_ops,
                                        std::uint64_t max_bytes,
                                        const std::function<void(StoredChange&&)>& visit) {
  if (limit == 0) return ok();
  auto c = TOVIK_TRY(pool_->take());
  auto st = TOVIK_TRY(statement(
      *c, with_ops ? "SELECT seq, op_id, device, device_name, time, user, ops FROM journal "
                     "WHERE folder = ? AND seq > ? ORDER BY seq LIMIT ?"
                   : "SELECT seq, op_id, device, device_name, time, user FROM journal "
                     "WHERE folder = ? AND seq > ? ORDER BY seq LIMIT ?"));
  // SQLite integers are signed. A plain cast would turn UINT64_MAX into -1, which as LIMIT means
  // no limit and as `after` would match every entry; clamped, such an `after` matches none.
  const auto clamp = [](std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX));
  };
  st.bind(1, folder).bind(2, clamp(after)).bind(3, clamp(limit));
  // A step reads the whole next row, its operations included: once the
  // bytes handed reach the cap, no further step is taken.
  std::uint64_t bytes = 0;
  // The cap is tested before the step, so the last entry may overshoot it. With a cap of 100 and
  // 60-byte operations, the count goes 61, then 122: two entries are handed over and a third is
  // not read.
  while (bytes < max_bytes && TOVIK_TRY(st.step())) {
    StoredChange ch;
    ch.seq = static_cast<std::uint64_t>(st.i64(0));
    ch.op_id = TOVIK_TRY(st.id<OpId>(1));
    ch.device = TOVIK_TRY(st.id<DeviceId>(2));
    ch.device_name = st.text(3);
    ch.time = st.i64(4);
    if (!st.is_null(5)) ch.user = st.text(5);
    if (with_ops) ch.ops = st.text(6);
    // The extra 1 makes entries without operations count too, so the cap still ends such a
    // listing. The size must be taken before ch is moved away.
    bytes += ch.ops.size() + 1;
    visit(std::move(ch));
  }
  return ok();
}

Result<std::vector<ConflictEntry>> SqliteJournal::conflicts(std::int64_t folder) {
  auto c = TOVIK_TRY(pool_->take());
  // Several marks can share a seq; rowid then keeps them in the order they were inserted.
  auto st = TOVIK_TRY(statement(
      *c, "SELECT seq, copy, object, competing_revision, device_name, time FROM conflicts "
          "WHERE folder = ? ORDER BY seq, rowid"));
  st.bind(1, folder);
  std::vector<ConflictEntry> out;
  while (TOVIK_TRY(st.step())) {
    ConflictEntry e;
    e.seq = static_cast<std::uint64_t>(st.i64(0));
    e.copy = TOVIK_TRY(st.id<ObjectId>(1));
    e.object = TOVIK_TRY(st.id<ObjectId>(2));
    e.competing_revision = TOVIK_TRY(st.id<RevisionId>(3));
    e.device_name = st.text(4);
    e.time = st.i64(5);
    out.push_back(std::move(e));
  }
  return out;
}

// One transaction covers the batch, so it is recorded whole or not at all. Hashes already held or
// repeated are ignored: A, B, A adds at most two rows.
Result<void> SqliteJournal::add_chunks(std::int64_t folder, std::span<const Hash> hashes) {
  if (hashes.empty()) return ok();
  auto c = TOVIK_TRY(pool_->take());
  Tx tx(*c);
  TOVIK_TRY(tx.begin());
  for (const Hash& h : hashes) {
    auto st = TOVIK_TRY(
        statement(*c, "INSERT OR IGNORE INTO folder_chunks(folder, hash) VALUES(?, ?)"));
    TOVIK_TRY(st.bind(1, folder).bind_blob(2, h.span()).step());
  }
  return tx.commit();
}

// Flags follow the order of the input, repeats included: for A, B, A with only A held, the result
// is true, false, true.
Result<std::vector<bool>> SqliteJournal::holds_chunks(std::int64_t folder,
                                                      std::span<const Hash> hashes) {
  std::vector<bool> out;
  out.reserve(hashes.size());
  if (hashes.empty()) return out;
  auto c = TOVIK_TRY(pool_->take());
  for (const Hash& h : hashes) {
    auto st = TOVIK_TRY(statement(*c, "SELECT 1 FROM folder_chunks WHERE folder = ? AND hash = ?"));
    out.push_back(TOVIK_TRY(st.bind(1, folder).bind_blob(2, h.span()).step()));
  }
  return out;
}

// Looks at the marker row and not at the chunks, so a new folder with no chunks still answers
// true.
Result<bool> SqliteJournal::has_chunk_set(std::int64_t folder) {
  auto c = TOVIK_TRY(pool_->take());
  auto st = TOVIK_TRY(statement(*c, "SELECT 1 FROM chunk_sets WHERE folder = ?"));
  return st.bind(1, folder).step();
}

// Call this only after add_chunks has succeeded for the whole set: once marked, has_chunk_set
// reports the set as recorded even if part of it is absent. Marking twice changes nothing.
Result<void> SqliteJournal::chunks_recorded(std::int64_t folder) {
  auto c = TOVIK_TRY(pool_->take());
  auto st = TOVIK_TRY(statement(*c, "INSERT OR IGNORE INTO chunk_sets(folder) VALUES(?)"));
  TOVIK_TRY(st.bind(1, folder).step());
  return ok();
}

}  // namespace tovik::server
