// The SQLite layer: the statement cache and transactions that roll back on
// any failure, a failed COMMIT included.

#include <sqlite3.h>

#include "engine/state/sqlite.h"
#include "fs/fsops_testutil.h"

namespace tovik::state::sql {
namespace {

std::unique_ptr<Db> open_db(const testutil::TempDir& dir) {
  auto db = Db::open(dir / "t.sqlite", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db.ok());
  return std::move(db).take();
}

// The table name is joined into the text because SQL parameters can stand for values only, not for
// names.
std::int64_t count(Db& db, const char* table) {
  auto st = db.prepare(std::string("SELECT count(*) FROM ") + table).take();
  EXPECT_TRUE(st.step().take());
  return st.int64(0);
}

// Twenty different texts go round twice, more than the cache holds, so statements are evicted and
// prepared again while every insert still runs: 2 * 20 = 40 rows.
TEST(Sqlite, StatementCacheKeepsTheSixteenUsedLast) {
  testutil::TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db->exec("CREATE TABLE t (v INTEGER)").ok());
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      auto st = db->cached("INSERT INTO t VALUES (" + std::to_string(i) + ")");
      ASSERT_TRUE(st.ok());
      ASSERT_TRUE(st->run().ok());
    }
    EXPECT_EQ(db->cached_count(), Db::kCacheCapacity);
  }
  EXPECT_EQ(count(*db, "t"), 40);
  // A statement taken from the cache comes back reset, its bindings cleared.
  {
    // The block ends the use of this statement, so the same text can be taken from the cache again
    // below. Without clearing, the 5 bound here would still be there and the second query would
    // return 0.
    auto st = db->cached("SELECT ?1 IS NULL, count(*) FROM t").take();
    st.bind(1, std::int64_t{5});
    ASSERT_TRUE(st.step().take());
    EXPECT_EQ(st.int64(0), 0);
  }
  auto again = db->cached("SELECT ?1 IS NULL, count(*) FROM t").take();
  ASSERT_TRUE(again.step().take());
  EXPECT_EQ(again.int64(0), 1);
  EXPECT_EQ(db->cached("not sql").error().kind(), ErrorKind::Sqlite);
}

TEST(Sqlite, TransactionsRollBackOnAnyFailure) {
  testutil::TempDir dir;
  auto db = open_db(dir);
  // The deferred reference is checked at COMMIT instead of at the insert, which lets the second
  // case fail at that very step.
  ASSERT_TRUE(db->exec("PRAGMA foreign_keys = ON;"
                       "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                       "CREATE TABLE child (p INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)")
                  .ok());
  // The work fails: rolled back, its error returned.
  auto r = in_transaction(*db, [&]() -> Result<void> {
    TOVIK_TRY(db->exec("INSERT INTO parent VALUES (1)"));
    return Error::other("work failed");
  });
  EXPECT_EQ(r.error().to_string(), "work failed");
  EXPECT_TRUE(db->autocommit());
  EXPECT_EQ(count(*db, "parent"), 0);

  // COMMIT itself fails (a deferred key check): rolled back too.
  r = in_transaction(*db, [&]() -> Result<void> {
    TOVIK_TRY(db->exec("INSERT INTO parent VALUES (2)"));
    // Succeeds although parent 99 does not exist; the error appears only at COMMIT.
    return db->exec("INSERT INTO child VALUES (99)");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Sqlite);
  EXPECT_EQ(r.error().code(), SQLITE_CONSTRAINT_FOREIGNKEY);
  // SQLite leaves the transaction open when COMMIT fails on a deferred key, so only an explicit
  // rollback brings autocommit back.
  EXPECT_TRUE(db->autocommit());
  EXPECT_EQ(count(*db, "parent"), 0);
  EXPECT_EQ(count(*db, "child"), 0);

  // The same connection must still be able to commit after both failures.
  ASSERT_TRUE(in_transaction(*db, [&] { return db->exec("INSERT INTO parent VALUES (3)"); }).ok());
  EXPECT_EQ(count(*db, "parent"), 1);
}

}  // namespace
}  // namespace tovik::state::sql
