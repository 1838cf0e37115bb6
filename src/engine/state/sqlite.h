// A thin layer over the SQLite C interface: one connection, statements that
// finalize themselves, a cache of prepared statements, and write
// transactions that roll back on any failure, a failed COMMIT included.
// Every failure is an Error of kind Sqlite whose code() is the extended
// result code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tovik::state::sql {

class Db;

// A prepared statement. One taken from the cache goes back to it (reset,
// bindings cleared) when it is destroyed; any other is finalized.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& other) noexcept : db_(other.db_), st_(other.st_), sql_(std::move(other.sql_)) {
    other.st_ = nullptr;
  }
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { release(); }

  // Binding, by 1-based index. A failure to bind is reported by the next
  // step (SQLite keeps it), so binding itself cannot fail here.
  Stmt& bind(int i, std::span<const std::uint8_t> blob);
  Stmt& bind_blob(int i, std::string_view blob);
  Stmt& bind_text(int i, std::string_view text);
  Stmt& bind(int i, std::int64_t v);
  Stmt& bind_null(int i);
  // A blob, or NULL for none.
  Stmt& bind(int i, const std::optional<std::vector<std::uint8_t>>& blob);

  // One step: true when a result row is ready, false when done.
  Result<bool> step();
  // Steps to the end, ignoring result rows, then resets.
  Result<void> run();
  // Resets for another run; bindings stay.
  void reset();

  // Columns of the current row.
  int type(int col) const;  // SQLITE_INTEGER, SQLITE_BLOB, SQLITE_NULL, ...
  bool is_null(int col) const;
  std::span<const std::uint8_t> blob(int col) const;
  std::string_view text(int col) const;
  std::int64_t int64(int col) const;

  sqlite3_stmt* raw() const { return st_; }

 private:
  friend class Db;
  Stmt(Db* db, sqlite3_stmt* st, std::string cache_key) : db_(db), st_(st), sql_(std::move(cache_key)) {}
  void release();

  Db* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  std::string sql_;  // the cache's key when it came from the cache
};

class Db {
 public:
  static constexpr std::size_t kCacheCapacity = 16;

  // Opens with the given flags (SQLITE_OPEN_*). The path must hold no NUL.
  static Result<std::unique_ptr<Db>> open(const std::string& path, int flags);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Executes a batch of statements, ignoring any result rows.
  Result<void> exec(const std::string& sql);
  // A statement prepared for this use only.
  Result<Stmt> prepare(std::string_view sql);
  // A statement from the cache (prepared once and kept for the life of the
  // connection while it is among the 16 used last).
  Result<Stmt> cached(std::string_view sql);

  // A pragma that answers one integer.
  Result<std::int64_t> pragma_int(std::string_view name);

  bool autocommit() const;
  sqlite3* raw() const { return db_; }
  // The statements the cache holds now (at most kCacheCapacity).
  std::size_t cached_count() const { return cache_.size(); }

  // The error of a failed call that returned `rc`.
  Error error(int rc) const;

 private:
  friend class Stmt;
  explicit Db(sqlite3* db) : db_(db) {}
  void give_back(std::string sql, sqlite3_stmt* st);

  sqlite3* db_;
  // Least recently given back first.
  std::vector<std::pair<std::string, sqlite3_stmt*>> cache_;
};

// A write transaction: begun by begin(), ended by commit(). Whatever ends it
// otherwise (a failure returned early, a failed COMMIT) rolls it back when
// the connection is still inside a transaction.
class Tx {
 public:
  // "BEGIN DEFERRED", or the given text ("BEGIN IMMEDIATE").
  static Result<Tx> begin(Db& db, const char* begin_sql = "BEGIN DEFERRED");
  Tx(Tx&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx() { rollback(); }

  // COMMIT; when it fails the transaction is rolled back and the COMMIT's
  // error returned.
  Result<void> commit();
  // ROLLBACK when the connection is inside a transaction; its failure is not
  // reported.
  void rollback();

 private:
  explicit Tx(Db& db) : db_(&db) {}
  Db* db_;
};

// Runs `work` inside one write transaction: its failure, or a failed COMMIT,
// rolls everything back and is returned.
template <class F>
Result<void> in_transaction(Db& db, F&& work) {
  auto tx = TOVIK_TRY(Tx::begin(db));
  TOVIK_TRY(work());
  return tx.commit();
}

}  // namespace tovik::state::sql
