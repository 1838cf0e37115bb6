/*
 * Checks that a full disk is told apart from other failures, first on errors built by hand and
 * then on a small file system filled for real. Recognition rests on the kind and code of an error
 * anywhere in its chain, not on its words, so the first table pairs real codes with misleading
 * texts. The last test runs in steps that depend on each other: a small file is saved, an
 * oversized replacement fails, a filler takes the remaining room, and the filler is then removed
 * and written again around a SQLite database.
 */
#include "engine/state/space.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "engine/fs/fsops.h"
#include "fs/fsops_testutil.h"

namespace tovik::state {
namespace {

// The result code is kept as the error's code, with SQLite's own text as the message.
Error sqlite_error(int rc) { return Error(ErrorKind::Sqlite, sqlite3_errstr(rc), rc); }

TEST(IsDiskFull, LooksThroughTheWholeChain) {
  struct Case {
    const char* what;
    Error error;
    bool full;
  };
  // The true cases carry ENOSPC, EDQUOT or SQLITE_FULL, however many contexts or wraps lie above.
  // The false ones show that the message alone does not count, nor does the number ENOSPC in an
  // error that is not a system error.
  std::vector<Case> cases = {
      {"ENOSPC under contexts", Error::os(ENOSPC).context("write a chunk").context("apply"), true},
      {"ENOSPC three causes deep",
       Error::os(ENOSPC).wrap(ErrorKind::Refused, "staged write").context("apply").context("sync"), true},
      {"EDQUOT", Error::os(EDQUOT), true},
      {"EIO", Error::os(EIO).context("read"), false},
      {"SQLITE_FULL from a commit", sqlite_error(SQLITE_FULL).context("COMMIT").context("store rows"), true},
      {"SQLITE_IOERR", sqlite_error(SQLITE_IOERR), false},
      {"an extended I/O code", sqlite_error(SQLITE_IOERR_WRITE), false},
      {"only the message", Error::other("this disk is full").context("sync"), false},
      {"a context that says so", Error::os(EIO).context("this disk is full: free space and sync again"), false},
      {"the number without a system error", Error(ErrorKind::Other, "x", ENOSPC), false},
      {"the full-disk text over ENOSPC",
       Error::os(ENOSPC).context("this disk is full: nothing was lost; free space and sync again"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_disk_full(c.error), c.full) << c.what;
}

TEST(IsDiskFull, TheUserIsToldOneFormWhereverItHits) {
  const Error cases[] = {
      Error::os(ENOSPC).context("write a chunk").context("apply"),
      Error::os(ENOSPC).context(std::string(kDiskFull)),
      sqlite_error(SQLITE_FULL).context("COMMIT").context("store rows"),
      Error::os(EDQUOT),
  };
  // The second error already carries the full-disk text, which must not appear twice. The result
  // must also still be recognised, so a caller further up can test it again.
  for (const Error& e : cases) {
    const Error shown = disk_full(e);
    EXPECT_EQ(shown.to_string(), "this disk is full: nothing was lost; free space and sync again") << e.to_string();
    EXPECT_TRUE(is_disk_full(shown)) << e.to_string();
  }
}

TEST(FreeSpace, MeasuresTheFolderFileSystem) {
  testutil::TempDir tmp;
  auto by_path = free_space(tmp.path());
  ASSERT_TRUE(by_path.has_value());
  EXPECT_GT(*by_path, 0u);
  auto dir = fsops::Dir::open(tmp.path());
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(free_space(*dir).has_value());
  EXPECT_FALSE(free_space(tmp / "absent").has_value());
  // Six bytes with a zero in the middle. Passed on as a C string this would end at `/tmp` and
  // measure the wrong folder, so it has to be refused.
  EXPECT_FALSE(free_space(std::string("/tmp\0x", 6)).has_value());
}

// A real file system filled to the last block: every way the engine writes
// reports the full disk so that is_disk_full recognises it, and nothing that
// was there before is lost.
TEST(FullDisk, IsRecognisedOnARealFullFileSystem) {
  // 256 KiB, small enough to fill quickly. Where no such file system can be mounted the test is
  // skipped, not failed.
  testutil::Tmpfs fs(256 * 1024);
  if (!fs.mounted()) GTEST_SKIP() << "no full-disk test here: " << fs.reason();
  auto dir = fsops::Dir::open(fs.path());
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(fsops::write_durably(*dir, "config.json", std::string_view("{\"kept\":true}")).ok());
  auto room = free_space(fs.path());
  ASSERT_TRUE(room.has_value());
  EXPECT_LE(*room, 256u * 1024u);

  // A durable replacement larger than the room left.
  std::string big(512 * 1024, 'x');
  auto r = fsops::write_durably(*dir, "config.json", std::string_view(big));
  ASSERT_FALSE(r.ok());
  // The added context stands for what a caller would put on top; recognition has to look through
  // it.
  Error e = std::move(r).error().context("write the configuration");
  EXPECT_TRUE(is_disk_full(e)) << e.to_string();
  EXPECT_EQ(testutil::read_file(fs.path() + "/config.json"), "{\"kept\":true}");
  // The unfinished copy must be removed, or it would go on holding the space that ran out.
  EXPECT_NE(::access((fs.path() + "/config.json.new").c_str(), F_OK), 0);

  // Fill it to the brim with a plain file.
  {
    auto f = dir->create_new("filler", 0600);
    ASSERT_TRUE(f.ok());
    std::string block(4096, 'f');
    // Starts as a success so the loop runs at least once; it ends only on a failed write, which
    // leaves the error to examine.
    Result<void> w = ok();
    while (w.ok()) w = fsops::write_all(f->fd(), std::span<const std::uint8_t>(
                                                     reinterpret_cast<const std::uint8_t*>(block.data()),
                                                     block.size()));
    EXPECT_TRUE(is_disk_full(w.error())) << w.error().to_string();
  }
  // If the measurement itself fails, value_or gives 1 and the check fails too.
  EXPECT_EQ(free_space(fs.path()).value_or(1), 0u);

  // A SQLite database on the full disk fails with SQLITE_FULL.
  ASSERT_TRUE(dir->unlink("filler").ok());
  sqlite3* db = nullptr;
  // The filler has just been removed, so the database and its table get the room they need before
  // the disk is filled again.
  ASSERT_EQ(sqlite3_open((fs.path() + "/state.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (v BLOB)", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    auto f = dir->create_new("filler", 0600);
    std::string block(4096, 'f');
    while (fsops::write_all(f->fd(), std::span<const std::uint8_t>(
                                         reinterpret_cast<const std::uint8_t*>(block.data()), block.size()))
               .ok()) {
    }
  }
  // One hundred rows of 8192 bytes are 819200 bytes, more than three times the whole file system,
  // so the transaction cannot fit.
  int rc = sqlite3_exec(db,
                        "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                        "WHERE i < 100) INSERT INTO t SELECT randomblob(8192) FROM n; COMMIT",
                        nullptr, nullptr, nullptr);
  // Taken before the close, because the handle holds the code and is gone afterwards.
  int extended = sqlite3_extended_errcode(db);
  sqlite3_close(db);
  ASSERT_NE(rc, SQLITE_OK);
  // The message plays no part in recognition, so this passes only if SQLite really reported its
  // full-disk code.
  Error sq = Error(ErrorKind::Sqlite, "database or disk is full", extended).context("store rows");
  EXPECT_TRUE(is_disk_full(sq)) << "SQLite said " << extended;
}

}  // namespace
}  // namespace tovik::state
