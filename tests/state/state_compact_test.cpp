// Compaction: when it is due, the room it needs, and the rewrite itself.

#include <cstdlib>

#include "engine/state/state_internal.h"
#include "state_testutil.h"

namespace tovik::state_test {
namespace {

using state::Compaction;
using state::detail::Pages;

// Sets an environment variable for the life of the object.
class Env {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. `name` is
  // kept as a pointer, so it must outlive the object, as a literal does.
  Env(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set is removed again, since an empty value is not the same as none.
  ~Env() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Compaction, WhenDueAndWhatItNeeds) {
  struct Case {
    Pages pages;
    bool due;
    std::uint64_t need;
  };
  // 501 free pages of 1000 are over half and still not due, so the share alone does not decide.
  // For 3000 pages with 2000 free, the 1000 live pages are 4096000 bytes; an eighth more makes
  // 4608000, and 8 MiB on top gives 12996608. With more free pages than pages the live part counts
  // as 0, which leaves the 8 MiB.
  const std::vector<Case> cases = {
      {{4096, 1000, 500}, false, 0},
      {{4096, 1000, 501}, false, 0},
      {{4096, 3000, 2000}, true, 12996608},
      {{4096, 0, 0}, false, 8388608},
      // Damaged counts saturate instead of wrapping into a small need.
      {{~0ull, 4, 3}, true, ~0ull},
      {{4096, 10, 2000}, true, 8388608},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(state::detail::compaction_due(c.pages), c.due) << c.pages.page_count << " " << c.pages.freelist_count;
    // A 0 in the table means that the need is not checked.
    if (c.need) {
      EXPECT_EQ(state::detail::compaction_need(c.pages), c.need) << c.pages.page_count;
    }
  }
}

TEST(Compaction, Texts) {
  // No pages at all: the share must come out as 0 without a division by zero.
  Compaction not_due;
  EXPECT_EQ(not_due.to_string(), "the state was not compacted: 0 % of its 0 bytes is free pages");
  Compaction no_room;
  no_room.kind = Compaction::Kind::NoRoom;
  no_room.page_size = 4096;
  no_room.page_count = 3000;
  no_room.freelist_count = 2000;
  no_room.folder = "/r/.tovik";
  no_room.need = 12996608;
  no_room.free = 1024;
  // 2000 of 3000 is 66.7 %, shown cut to 66; 3000 pages of 4096 bytes are 11.7 MiB.
  EXPECT_EQ(no_room.to_string(),
            "the state was not compacted, though 66 % of its 11.7 MiB is free pages: rewriting it takes 12.4 MiB where "
            "/r/.tovik is, which has 1.0 KiB free; it stays as it was, and is tried again after a later sync");
  Compaction done = no_room;
  done.kind = Compaction::Kind::Done;
  done.size_after = 4096000;
  done.took = std::chrono::milliseconds(1250);
  EXPECT_EQ(done.to_string(), "compacted the state, 66 % of it free pages: 11.7 MiB to 3.9 MiB, in 1.2 s");
}

TEST(Compaction, TemporaryFolderAsSQLiteChoosesIt) {
  testutil::TempDir a, b;
  testutil::write_file(a / "file", "x");
  {
    // A plain file cannot serve as a folder, so the choice falls through to TMPDIR.
    Env sqlite_tmp("SQLITE_TMPDIR", a / "file");
    Env tmp("TMPDIR", b.path());
    EXPECT_EQ(state::detail::temp_folder(), b.path());
  }
  {
    Env sqlite_tmp("SQLITE_TMPDIR", a.path());
    EXPECT_EQ(state::detail::temp_folder(), a.path());
  }
  EXPECT_EQ(state::detail::folder_of("/a/b/state.sqlite"), "/a/b");
  EXPECT_EQ(state::detail::folder_of("state.sqlite"), ".");
  EXPECT_EQ(state::detail::folder_of("/state.sqlite"), "/");
  // A path that does not end in a file name has no folder to give.
  EXPECT_EQ(state::detail::folder_of("/a/.."), std::nullopt);
  EXPECT_EQ(state::detail::folder_of("/"), std::nullopt);
}

// Fills a state with about `mb` MiB of rows, then drops them all.
void fill_and_empty(State& s, int mb) {
  state::RowList rows;
  for (int i = 0; i < mb * 256; ++i) {
    Row r = row_of(file_node(1), static_cast<std::uint64_t>(i));
    // About 4 KiB a row, so 256 rows make a MiB.
    r.scan.records[RecordKey{"macos.xattr", "pad"}] = std::string(4000, static_cast<char>('a' + i % 26));
    // `i` is split in two, so that rows 0 and 256 do not get the same arguments.
    rows.emplace_back(oid(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8) + 1), std::move(r));
  }
  ASSERT_TRUE(s.store_rows(rows, {}).ok());
  std::vector<ObjectId> ids;
  for (const auto& [id, r] : rows) ids.push_back(id);
  // Deleted rows leave their pages on SQLite's freelist while the file keeps its size, which is
  // what makes compaction due.
  ASSERT_TRUE(s.store_rows({}, ids).ok());
}

TEST(Compaction, RewritesWhenDue) {
  StateFile f;
  State s = f.open();
  // Too early is a report and not an error.
  auto early = s.compact(f.path()).take();
  EXPECT_EQ(early.kind, Compaction::Kind::NotDue);
  EXPECT_FALSE(s.compaction_due());
  fill_and_empty(s, 6);
  ASSERT_TRUE(s.compaction_due());
  auto done = s.compact(f.path());
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_EQ(done->kind, Compaction::Kind::Done);
  // The page counts in the report are those from before the rewrite.
  EXPECT_GT(done->freelist_count * 2, done->page_count);
  EXPECT_LT(done->size_after, done->page_count * done->page_size / 2);
  EXPECT_FALSE(s.compaction_due());
  // 2 is MEMORY; the connection must have this setting once the rewrite is over.
  EXPECT_EQ(scalar(s, "PRAGMA temp_store"), 2);
  EXPECT_EQ(texts(s, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

TEST(Compaction, NoRoomChangesNothing) {
  testutil::Tmpfs fs(16 * 1024 * 1024);
  if (!fs.mounted()) GTEST_SKIP() << "no full-disk test here: " << fs.reason();
  const std::string path = fs.path() + "/state.sqlite";
  State s = std::move(State::open(path)).take();
  fill_and_empty(s, 5);
  // Moves the log into the database file and cuts it to nothing, so that it does not take up room
  // on the small disk.
  exec(s, "PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(s.compaction_due());
  Env tmp("SQLITE_TMPDIR", fs.path());  // the same device: twice the need there
  auto report = s.compact(path);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->kind, Compaction::Kind::NoRoom);
  EXPECT_EQ(report->folder, fs.path());
  const Pages pages{report->page_size, report->page_count, report->freelist_count};
  // At least 8 MiB doubled is 16 MiB, the size of the whole disk, on which the emptied state still
  // takes its share.
  EXPECT_EQ(report->need, 2 * state::detail::compaction_need(pages));
  EXPECT_LT(report->free, report->need);
  EXPECT_TRUE(s.compaction_due());
}

}  // namespace
}  // namespace tovik::state_test
