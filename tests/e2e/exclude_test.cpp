// `tovik exclude` and `tovik include` as a user runs them, on two roots of
// one tovik-server folder: what the record holds, what stops syncing and
// what does not go up while a folder is excluded, what `--remove-local`
// removes and keeps, how `include` brings the folder back, with `--merge`
// keeping both versions of what changed, and that a preliminary sync that
// ends partial excludes nothing.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "e2e_testutil.h"

namespace tovik::e2e {
namespace {

namespace fs = std::filesystem;

using Exclude = TovikTest;

// The state's value under a key, or "" when there is none.
std::string state_value(const std::string& root, const std::string& key) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open_v2((root + "/.tovik/state.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM kv WHERE key = ?1", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    if (st != nullptr && sqlite3_step(st) == SQLITE_ROW)
      value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return value;
}

// The record's "btime" member for an entry, as this file system keeps it.
std::string btime_member(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 ||
      (sx.stx_mask & STATX_BTIME) == 0)
    return "";
  return ",\"btime\":{\"sec\":" + std::to_string(sx.stx_btime.tv_sec) +
         ",\"nsec\":" + std::to_string(sx.stx_btime.tv_nsec) + "}";
}

bool has_line(const std::string& out, const std::string& line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// Every file below a folder whose bytes are exactly these.
int files_holding(const std::string& folder, const std::string& bytes) {
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file() && slurp(e.path()) == bytes) ++n;
  return n;
}

constexpr std::string_view kNoLedger =
    "this build keeps no ledger of what the last sync saw, so every sync looks at the whole tree";
constexpr std::string_view kKeptCopies =
    "copies kept here by `tovik exclude` are found by inode, which needs the whole tree";

TEST_F(Exclude, AnExcludedFolderStopsSyncingHereAndItsCopyStaysOut) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init(b, "two");
  write(a + "/docs/a.txt", "first a\n");
  write(a + "/docs/sub/b.txt", "first b\n");
  write(a + "/top.txt", "top\n");
  sync_until_quiet({a, b});

  Ran r = tovik({"exclude", "docs"}, a + "/docs/sub");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("docs is no longer synced here\n")) << r.out;
  // The next sync looks at the whole tree, the copy being known by inode.
  const std::size_t whole = r.out.find("looked at the whole tree: ");
  ASSERT_NE(whole, std::string::npos) << r.out;
  const std::string why = r.out.substr(whole + 26, r.out.find('\n', whole) - whole - 26);
  EXPECT_TRUE(why == kKeptCopies || why == kNoLedger) << why;
  EXPECT_TRUE(last_line(r.out).starts_with("synced at sequence ")) << r.out;

  // The record, exactly as the state keeps it.
  struct stat st {};
  ASSERT_EQ(::lstat((a + "/docs").c_str(), &st), 0);
  const std::string record = state_value(a, "excluded");
  const std::string id = record.substr(13, 32);
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char ch) { return std::isxdigit(ch) && !std::isupper(ch); }));
  EXPECT_EQ(record, "{\"objects\":[\"" + id + "\"],\"copies\":[{\"dev\":" + std::to_string(st.st_dev) +
                        ",\"ino\":" + std::to_string(st.st_ino) + btime_member(a + "/docs") +
                        ",\"path\":[\"ZG9jcw==\"]}]}");

  // Excluded twice: refused, nothing changed.
  r = tovik({"--root", a, "exclude", "docs"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "tovik: that is already excluded; a copy left here is yours to delete, and that means nothing to the "
            "server\n");
  EXPECT_EQ(state_value(a, "excluded"), record);

  // The other device's changes in the folder stop arriving here, and this
  // device's edits in its copy do not go up.
  write(b + "/docs/a.txt", "second a, from two\n");
  write(b + "/docs/new.txt", "new from two\n");
  write(b + "/top.txt", "top from two\n");
  ASSERT_EQ(sync(b).code, 0);
  write(a + "/docs/sub/b.txt", "b edited on one\n");
  r = sync(a);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(slurp(a + "/top.txt"), "top from two\n");
  EXPECT_EQ(slurp(a + "/docs/a.txt"), "first a\n");
  EXPECT_FALSE(fs::exists(a + "/docs/new.txt"));
  ASSERT_EQ(sync(b).code, 0);
  EXPECT_EQ(slurp(b + "/docs/sub/b.txt"), "first b\n");

  // Status lists the folder and the copy left here.
  r = tovik({"--root", a, "status"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(has_line(r.out, "excluded with `tovik exclude`: docs")) << r.out;
  EXPECT_TRUE(has_line(r.out, "left here when it was excluded: docs; delete it, or `tovik include --merge docs`"))
      << r.out;
  // The dry run behind it leaves the copy out, and says so.
  EXPECT_TRUE(has_line(r.out, "not synced, by .tovik/ignore or `tovik exclude`: docs")) << r.out;
  r = tovik({"--root", a, "status", "--json"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"excluded_here\":[\"docs\"]"), std::string::npos) << r.out;

  // The copy is still there: include wants --merge.
  r = tovik({"--root", a, "include", "docs"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "tovik: a copy from when this was excluded is at that path, and nothing was changed. Merging it uploads "
            "whatever differs from the server, including what has been deleted there since, and keeps both "
            "versions of what changed: to do that, pass --merge. Otherwise delete or move it first\n");
  EXPECT_EQ(state_value(a, "excluded"), record);
}

// Taken back with the copy still here: the copy's entries meet the
// server's objects as new entries at their places, so what is equal is
// one object, what changed on either side is kept in both versions, and
// nothing the other device did is taken for deleted here.
TEST_F(Exclude, IncludeWithMergeKeepsBothVersionsOfWhatChanged) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init(b, "two");
  write(a + "/docs/a.txt", "first a\n");
  write(a + "/docs/sub/b.txt", "first b\n");
  sync_until_quiet({a, b});
  ASSERT_EQ(tovik({"--root", a, "exclude", "docs"}).code, 0);
  write(b + "/docs/a.txt", "second a, from two\n");
  write(b + "/docs/new.txt", "new from two\n");
  ASSERT_EQ(sync(b).code, 0);
  write(a + "/docs/sub/b.txt", "b edited on one\n");
  ASSERT_EQ(sync(a).code, 0);

  Ran r = tovik({"--root", a, "include", "--merge", "docs"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("docs is synced here again\n")) << r.out;
  // Where the two versions meet, both are kept, and the sync says so.
  EXPECT_NE(r.out.find(": the name a.txt was taken on another device; both kept\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": the name b.txt was taken on another device; both kept\n"), std::string::npos) << r.out;
  EXPECT_EQ(state_value(a, "excluded"), "{\"objects\":[],\"copies\":[]}");
  sync_until_quiet({a, b});
  EXPECT_EQ(tree_of(a), tree_of(b));
  // What the other device did arrives; what changed on both sides is kept
  // in both versions; this device's edit went up.
  EXPECT_EQ(slurp(a + "/docs/new.txt"), "new from two\n");
  for (const std::string& root : {a, b}) {
    EXPECT_EQ(files_holding(root + "/docs", "second a, from two\n"), 1) << root;
    EXPECT_EQ(files_holding(root + "/docs", "first a\n"), 1) << root;
    EXPECT_EQ(files_holding(root + "/docs", "b edited on one\n"), 1) << root;
    EXPECT_EQ(files_holding(root + "/docs", "first b\n"), 1) << root;
  }
}

// Taken back with no copy here: the folder's objects, which the base holds
// without rows, arrive from the server rather than reading as deleted here
// (which the guard against a mass deletion paused, or worse sent to the
// server when they were a small part of the tree).
TEST_F(Exclude, IncludeWithoutACopyBringsTheFolderBack) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init(b, "two");
  write(a + "/docs/a.txt", "first a\n");
  // Enough beside the folder that taking its objects for deleted here would
  // not pause the sync but send the deletions to the server.
  for (int i = 0; i < 12; ++i) write(a + "/k" + std::to_string(i), "kept\n");
  sync_until_quiet({a, b});

  ASSERT_EQ(tovik({"--root", b, "exclude", "docs"}).code, 0);
  fs::remove_all(b + "/docs");
  write(a + "/docs/later.txt", "later\n");
  ASSERT_EQ(sync(a).code, 0);
  ASSERT_EQ(sync(b).code, 0);
  EXPECT_FALSE(fs::exists(b + "/docs"));
  Ran r = tovik({"--root", b, "status"});
  EXPECT_TRUE(has_line(r.out, "anything new at docs stays out too, until `tovik include docs`")) << r.out;

  r = tovik({"--root", b, "include", "docs"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("docs is synced here again\n")) << r.out;
  EXPECT_EQ(slurp(b + "/docs/a.txt"), "first a\n");
  EXPECT_EQ(slurp(b + "/docs/later.txt"), "later\n");
  sync_until_quiet({a, b});
  EXPECT_EQ(tree_of(a), tree_of(b));
  EXPECT_EQ(slurp(a + "/docs/later.txt"), "later\n");
}

// Excluded with its rows kept: the next sync removes what is as the server
// has it and keeps what is not (here, a file the rules keep out), without
// sending anything of it.
TEST_F(Exclude, RemoveLocalRemovesWhatEqualsTheServerAndKeepsTheRest) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init(b, "two");
  write(a + "/docs/same.txt", "same\n");
  write(a + "/keep.txt", "keep\n");
  sync_until_quiet({a, b});
  // Not on the server: a file the rules keep here.
  write(b + "/.tovik/ignore", "*.tmp\n");
  write(b + "/docs/scratch.tmp", "only here\n");
  write(b + "/docs/made-here.txt", "made on two\n");

  // The root has synced before: it syncs first, sending what is new.
  Ran r = tovik({"--root", b, "exclude", "--remove-local", "docs"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::size_t excluded = r.out.find("docs is no longer synced here\n");
  ASSERT_NE(excluded, std::string::npos) << r.out;
  EXPECT_LT(r.out.find("\nsynced at sequence "), excluded) << r.out;
  EXPECT_FALSE(fs::exists(b + "/docs/same.txt"));
  EXPECT_FALSE(fs::exists(b + "/docs/made-here.txt"));
  EXPECT_EQ(slurp(b + "/docs/scratch.tmp"), "only here\n");
  EXPECT_EQ(slurp(b + "/keep.txt"), "keep\n");
  ASSERT_EQ(sync(a).code, 0);
  EXPECT_EQ(slurp(a + "/docs/made-here.txt"), "made on two\n");
  EXPECT_EQ(slurp(a + "/docs/same.txt"), "same\n");
}

// A root that has never synced excludes before its first sync (no sync
// first, nothing here to agree about), which then leaves the folder on the
// server alone.
TEST_F(Exclude, ARootThatNeverSyncedExcludesBeforeItsFirstSync) {
  const auto roots = root_folders({"a", "c"});
  const std::string &a = roots[0], &c = roots[1];
  init(a, "one");
  write(a + "/docs/same.txt", "same\n");
  write(a + "/keep.txt", "keep\n");
  ASSERT_EQ(sync(a).code, 0);
  init(c, "three");
  Ran r = tovik({"--root", c, "exclude", "--remove-local", "docs"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("docs is no longer synced here\n")) << r.out;
  EXPECT_EQ(slurp(c + "/keep.txt"), "keep\n");
  EXPECT_FALSE(fs::exists(c + "/docs"));
}

TEST_F(Exclude, APartialSyncFirstExcludesNothing) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init(b, "two");
  write(a + "/docs/a.txt", "a\n");
  sync_until_quiet({a, b});
  write(a + "/pipe", "a file on one\n");
  ASSERT_EQ(sync(a).code, 0);
  // A named pipe here holds the name the server's file comes to.
  ASSERT_EQ(::mkfifo((b + "/pipe").c_str(), 0644), 0);

  Ran r = tovik({"--root", b, "exclude", "--remove-local", "docs"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(last_line(r.out), "not fully synced yet: nothing was lost; see above, and sync again");
  EXPECT_EQ(r.err,
            "tovik: this root is not fully synced, so nothing was excluded: fix what is above and try again\n");
  EXPECT_EQ(state_value(b, "excluded"), "");
  EXPECT_EQ(slurp(b + "/docs/a.txt"), "a\n");

  // The root itself, or a path only here, cannot be excluded.
  r = tovik({"--root", b, "exclude", "."});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "tovik: that is not on the server, so there is nothing to exclude, and nothing was synced; a rule in "
            ".tovik/ignore keeps a local path from being uploaded\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace tovik::e2e
