/*
 * Wraps a SQLite connection, its statements and its transactions so that each is released by its
 * owner and failures come back as errors. A Db hands out a Stmt; when that Stmt is destroyed or
 * assigned over, one from the cache returns to the Db under its SQL text and another is finalized.
 * A cached statement leaves the cache while it is in use, so two users of the same text get
 * separate statements. A Stmt and a Tx point back at their Db, which must stay alive until they
 * are gone.
 */
#include "engine/state/sqlite.h"

#include <cerrno>

#include <sqlite3.h>

#include <algorithm>

namespace tovik::state::sql {

// ---------------------------------------------------------------------------
// Stmt

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    // The held statement goes first, because release() still needs the old db_ and sql_ that the
    // next lines overwrite.
    release();
    db_ = other.db_;
    st_ = other.st_;
    sql_ = std::move(other.sql_);
    other.st_ = nullptr;
  }
  return *this;
}

void Stmt::release() {
  if (st_ == nullptr) return;
  // A non-empty sql_ marks a statement that came from cached(); prepare() leaves it empty, which
  // leads to finalizing.
  if (!sql_.empty() && db_ != nullptr) {
    db_->give_back(std::move(sql_), st_);
  } else {
    sqlite3_finalize(st_);
  }
  st_ = nullptr;
}

Stmt& Stmt::bind(int i, std::span<const std::uint8_t> blob) {
  // A zero-length blob is still a blob, never NULL.
  static const std::uint8_t kEmpty = 0;
  // SQLITE_STATIC makes SQLite keep the pointer without copying, so the caller's bytes must live,
  // unchanged, until the last step that uses them or until the index is bound again. The same
  // holds for bind_text.
  sqlite3_bind_blob64(st_, i, blob.empty() ? &kEmpty : blob.data(), blob.size(), SQLITE_STATIC);
  return *this;
}

Stmt& Stmt::bind_blob(int i, std::string_view blob) {
  return bind(i, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()));
}

Stmt& Stmt::bind_text(int i, std::string_view text) {
  // A null pointer would bind NULL, so an empty view is bound as the literal "" and stays a text
  // of length zero.
  sqlite3_bind_text64(st_, i, text.empty() ? "" : text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  return *this;
}

Stmt& Stmt::bind(int i, std::int64_t v) {
  sqlite3_bind_int64(st_, i, v);
  return *this;
}

Stmt& Stmt::bind_null(int i) {
  sqlite3_bind_null(st_, i);
  return *this;
}

Stmt& Stmt::bind(int i, const std::optional<std::vector<std::uint8_t>>& blob) {
  return blob ? bind(i, std::span<const std::uint8_t>(*blob)) : bind_null(i);
}

Result<bool> Stmt::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is built before the reset, while the connection still describes this step.
  Error e = db_->error(rc);
  sqlite3_reset(st_);
  return e;
}

Result<void> Stmt::run() {
  for (;;) {
    const bool row = TOVIK_TRY(step());
    if (!row) break;
  }
  sqlite3_reset(st_);
  return ok();
}

void Stmt::reset() { sqlite3_reset(st_); }

int Stmt::type(int col) const { return sqlite3_column_type(st_, col); }
bool Stmt::is_null(int col) const { return type(col) == SQLITE_NULL; }

std::span<const std::uint8_t> Stmt::blob(int col) const {
  const void* p = sqlite3_column_blob(st_, col);
  const int n = sqlite3_column_bytes(st_, col);
  // NULL and a zero-length value both come back empty here; is_null tells them apart. The span
  // points into SQLite's memory and holds until the next step, reset or type conversion of the
  // column.
  if (p == nullptr || n <= 0) return {};
  return {static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)};
}

std::string_view Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  const int n = sqlite3_column_bytes(st_, col);
  if (p == nullptr || n <= 0) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}

std::int64_t Stmt::int64(int col) const { return sqlite3_column_int64(st_, col); }

// ---------------------------------------------------------------------------
// Db

namespace {

// A failure of SQLite, over the system's error when an I/O failure came from
// a full disk: SQLite reports a write into its log or shared memory on a full
// disk as a plain I/O error.
Error sqlite_failure(sqlite3* db, std::string text, int code) {
  if ((code & 0xff) == SQLITE_IOERR && db != nullptr) {
    const int sys = sqlite3_system_errno(db);
    // The system error becomes the inner cause, which is how is_disk_full finds a full disk behind
    // an SQLITE_IOERR.
    if (sys == ENOSPC || sys == EDQUOT) return Error::os(sys).wrap(ErrorKind::Sqlite, std::move(text), code);
  }
  return Error(ErrorKind::Sqlite, std::move(text), code);
}

}  // namespace

Result<std::unique_ptr<Db>> Db::open(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos)
    return Error(ErrorKind::Sqlite, "the path holds a NUL byte", SQLITE_MISUSE);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually leaves a handle even when opening fails: it carries the message, so it is
    // read first and closed afterwards. The handle is null when it could not be allocated; then
    // the code's general text serves.
    Error e = sqlite_failure(raw, raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc),
                             raw != nullptr ? sqlite3_extended_errcode(raw) : rc);
    sqlite3_close_v2(raw);
    return e;
  }
  sqlite3_extended_result_codes(raw, 1);
  return std::unique_ptr<Db>(new Db(raw));
}

Db::~Db() {
  // Statements must be finalized before the close, or sqlite3_close_v2 would keep the connection
  // alive behind them.
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  cache_.clear();
  sqlite3_close_v2(db_);
}

Error Db::error(int rc) const {
  // The connection's message belongs to its last failure, which is this one
  // when the codes agree.
  const int last = sqlite3_extended_errcode(db_);
  // Comparing low bytes lets a plain code match its extended form: 10 (SQLITE_IOERR) agrees with
  // 778 (SQLITE_IOERR_WRITE), and the more exact 778 is reported.
  if ((last & 0xff) == (rc & 0xff)) return sqlite_failure(db_, sqlite3_errmsg(db_), last);
  return Error(ErrorKind::Sqlite, sqlite3_errstr(rc), rc);
}

Result<void> Db::exec(const std::string& sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return ok();
  Error e = sqlite_failure(db_, msg != nullptr ? msg : sqlite3_errstr(rc), sqlite3_extended_errcode(db_));
  sqlite3_free(msg);
  return e;
}

Result<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return error(rc);
  // Text holding just white space or comments compiles without error to no statement.
  if (st == nullptr) return Error(ErrorKind::Sqlite, "an empty statement", SQLITE_MISUSE);
  return Stmt(this, st, std::string());
}

Result<Stmt> Db::cached(std::string_view sql) {
  for (auto it = cache_.rbegin(); it != cache_.rend(); ++it) {
    if (it->first == sql) {
      sqlite3_stmt* st = it->second;
      std::string key = std::move(it->first);
      // A reverse iterator's base() lies one element further on, so next(it).base() is the found
      // entry itself: for the last of three, it.base() is end() and this is index 2.
      cache_.erase(std::next(it).base());
      return Stmt(this, st, std::move(key));
    }
  }
  sqlite3_stmt* st = nullptr;
  const int rc =
      sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) return error(rc);
  if (st == nullptr) return Error(ErrorKind::Sqlite, "an empty statement", SQLITE_MISUSE);
  return Stmt(this, st, std::string(sql));
}

void Db::give_back(std::string sql, sqlite3_stmt* st) {
  sqlite3_reset(st);
  // Reset keeps bindings, so they are cleared apart; otherwise the idle statement would hold
  // pointers into memory its last user may have freed.
  sqlite3_clear_bindings(st);
  cache_.emplace_back(std::move(sql), st);
  if (cache_.size() > kCacheCapacity) {
    sqlite3_finalize(cache_.front().second);
    cache_.erase(cache_.begin());
  }
}

Result<std::int64_t> Db::pragma_int(std::string_view name) {
  auto st = TOVIK_TRY(prepare("PRAGMA " + std::string(name)));
  const bool row = TOVIK_TRY(st.step());
  if (!row) return Error(ErrorKind::Sqlite, "PRAGMA " + std::string(name) + " gave no answer", SQLITE_ERROR);
  return st.int64(0);
}

bool Db::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

// ---------------------------------------------------------------------------
// Tx

Result<Tx> Tx::begin(Db& db, const char* begin_sql) {
  TOVIK_TRY(db.exec(begin_sql));
  return Tx(db);
}

Result<void> Tx::commit() {
  if (db_ == nullptr) return ok();
  auto r = db_->exec("COMMIT");
  if (!r.ok()) {
    // COMMIT can fail with the transaction still open, for example when the database is busy. `r`
    // already holds that error, so the rollback cannot replace it.
    rollback();
    return r;
  }
  db_ = nullptr;
  return ok();
}

void Tx::rollback() {
  if (db_ == nullptr) return;
  // SQLite ends the transaction itself on some failures, such as a full disk; a ROLLBACK would
  // then fail for want of a transaction.
  if (!db_->autocommit()) (void)db_->exec("ROLLBACK");
  db_ = nullptr;
}

}  // namespace tovik::state::sql
