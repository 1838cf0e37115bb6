// The server's SQLite connections: a pool of them on one database file, each
// with its prepared statements kept, and small helpers to run statements and
// write transactions. Shared by the stores that keep their tables in the
// server's database.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/error.h"

namespace tovik::server::db {

inline Error sqlite_error(sqlite3* db, int rc, std::string_view what) {
  // The message and code are copied from the connection here, so call this before anything else
  // runs on `db`, which would overwrite them. With a handle the code is the extended one, for
  // example 517 (SQLITE_BUSY_SNAPSHOT) where `rc` may hold just 5 (SQLITE_BUSY).
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  Error e(ErrorKind::Sqlite, std::move(text), db ? sqlite3_extended_errcode(db) : rc);
  e.context(std::string(what));
  return e;
}

// One connection with its prepared statements.
class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  ~Conn() {
    // Statements are finalized first, since sqlite3_close_v2 keeps a connection alive for as long
    // as one of its statements remains.
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* db() const { return db_; }

  // Returns the kept statement for `sql`, reset and with its bindings cleared, or compiles and
  // keeps it. Two uses of the same `sql` on one connection share one statement, so the second must
  // not start while the first is still reading rows.
  Result<sqlite3_stmt*> prepare(const char* sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) return sqlite_error(db_, rc, "prepare a statement");
    cache_.emplace(sql, st);
    return st;
  }

  Result<void> exec(const char* sql, std::string_view what) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    sqlite3_free(msg);
    if (rc != SQLITE_OK) return sqlite_error(db_, rc, what);
    return ok();
  }

 private:
  sqlite3* db_;
  // Keyed by the pointer, not the text: pass string literals or other storage that lives unchanged
  // as long as the connection. A reused buffer would find the statement of its former text.
  std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

// A statement being run: bind, step, read columns; reset when dropped.
class Stmt {
 public:
  Stmt(Conn& c, sqlite3_stmt* st) : c_(&c), st_(st) {}
  Stmt(Stmt&& o) noexcept : c_(o.c_), st_(o.st_) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() {
    // Ends the read or write the statement holds open, so drop it before its lease ends. A
    // moved-from Stmt holds null and resets nothing.
    if (st_) sqlite3_reset(st_);
  }

  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  // SQLITE_STATIC means SQLite keeps the pointer without copying, here and in bind_blob: the bytes
  // must stay in place until the last step(). Parameters count from 1, while the columns read
  // below count from 0.
  Stmt& bind(int i, std::string_view v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Stmt& bind_blob(int i, std::span<const std::uint8_t> v) {
    sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Stmt& bind_null(int i) {
    sqlite3_bind_null(st_, i);
    return *this;
  }
  // True while a row is there.
  Result<bool> step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return sqlite_error(c_->db(), rc, "run a statement");
  }
  std::int64_t i64(int col) const { return sqlite3_column_int64(st_, col); }
  bool is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  std::string text(int col) const {
    // The text is fetched before its length, because the fetch may convert the value and change
    // its byte count. NULL gives an empty string; is_null tells the two apart.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
             : std::string();
  }
  template <class T>
  Result<T> id(int col) const {
    T out;
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, col));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st_, col));
    // NULL and a zero-length blob both come back as a null pointer, so they are refused along with
    // a wrong length.
    if (!p || !T::from_span({p, n}, out)) return Error::decode("a stored id has the wrong length");
    return out;
  }

 private:
  Conn* c_;
  sqlite3_stmt* st_;
};

// Connections to one database file, opened as they are needed and kept
// for the next call.
struct Pool {
  std::string path;
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;

  Result<std::unique_ptr<Conn>> open_one() {
    sqlite3* db = nullptr;
    // NOMUTEX leaves out SQLite's own lock on the connection, so one thread at a time may use it;
    // a lease gives it a single holder.
    const int rc = sqlite3_open_v2(path.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                       SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
      Error e = sqlite_error(db, rc, "open the database " + path);
      // A failed open can still leave a handle to close, but only after the error text has been
      // read from it.
      sqlite3_close_v2(db);
      return e;
    }
    auto c = std::make_unique<Conn>(db);
    sqlite3_busy_timeout(db, 60000);
    // Both settings belong to the connection rather than the file, so each new one needs them.
    TOVIK_TRY(c->exec("PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;", "set up the database"));
    return c;
  }

  // A connection for one call; returned to the pool when the lease ends.
  struct Lease {
    Pool* pool;
    std::unique_ptr<Conn> conn;
    Lease(Pool* p, std::unique_ptr<Conn> c) : pool(p), conn(std::move(c)) {}
    Lease(Lease&& o) noexcept : pool(o.pool), conn(std::move(o.conn)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      // A moved-from lease has no connection and must not lock: take() destroys one while it still
      // holds `mu`.
      if (conn) {
        std::lock_guard lock(pool->mu);
        pool->idle.push_back(std::move(conn));
      }
    }
    Conn* operator->() { return conn.get(); }
    Conn& operator*() { return *conn; }
  };

  Result<Lease> take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Lease l(this, std::move(idle.back()));
        idle.pop_back();
        return l;
      }
    }
    // Opened outside the lock, so a slow open does not hold up other calls. Nothing caps the
    // count: the pool grows to the most leases ever held at once.
    return Lease(this, TOVIK_TRY(open_one()));
  }
};

// A write transaction on a leased connection: rolled back unless committed.
class Tx {
 public:
  explicit Tx(Conn& c) : c_(c) {}
  Result<void> begin() {
    // IMMEDIATE takes the write lock at the start, so a transaction that reads first cannot fail
    // later when it turns to writing.
    TOVIK_TRY(c_.exec("BEGIN IMMEDIATE", "begin a transaction"));
    open_ = true;
    return ok();
  }
  Result<void> commit() {
    TOVIK_TRY(c_.exec("COMMIT", "commit a transaction"));
    // Reached only when COMMIT succeeded; after a failed one `open_` stays true and the destructor
    // rolls back.
    open_ = false;
    return ok();
  }
  ~Tx() {
    // Must run before the lease ends, or the connection would go back to the pool inside a
    // transaction; declare the Tx after its lease.
    if (open_) (void)c_.exec("ROLLBACK", "roll back");
  }

 private:
  Conn& c_;
  bool open_ = false;
};

inline Result<Stmt> statement(Conn& c, const char* sql) {
  return Stmt(c, TOVIK_TRY(c.prepare(sql)));
}

}  // namespace tovik::server::db
