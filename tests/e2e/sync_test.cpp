// `tovik sync` as a user runs it, on two roots of one tovik-server folder:
// what it prints and the exit code it ends with when the roots agree, when
// something here cannot take what the server brings, when both devices
// changed one file, and when most of a root has vanished.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <sstream>

#include "e2e_testutil.h"

namespace tovik::e2e {
namespace {

namespace fs = std::filesystem;

using Sync = TovikTest;

constexpr std::string_view kWholeTree =
    "looked at the whole tree: no full sync has agreed with the server since this build first ran here";

// Today's UTC date as conflict names carry it.
std::string utc_today() {
  const time_t now = ::time(nullptr);
  struct tm t {};
  ::gmtime_r(&now, &t);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &t);
  return buf;
}

TEST_F(Sync, TwoRootsAgreeAndThenHaveNothingToDo) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init(b, "two");
  write(a + "/hello.txt", "hello from one\n");
  write(a + "/notes/first.md", "a note\n");
  write(a + "/notes/deeper/second.md", "another note, longer\n");
  ASSERT_EQ(::chmod((a + "/notes/first.md").c_str(), 0755), 0);
  fs::create_symlink("hello.txt", a + "/link-to-hello");

  // Three contents go up, in one commit.
  Ran r = sync(a);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, std::string(kWholeTree) +
                       "\nsynced at sequence 1: 0 steps applied here, 1 commits pushed, 3 chunks (43 bytes) "
                       "uploaded, 0 conflict(s)\n");
  EXPECT_EQ(r.err, "");

  // The other root takes all of it, pushing nothing.
  r = sync(b);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string line = last_line(r.out);
  EXPECT_TRUE(line.starts_with("synced at sequence 1: ")) << line;
  EXPECT_TRUE(line.ends_with(" steps applied here, 0 commits pushed, 0 chunks (0 bytes) uploaded, 0 conflict(s)"))
      << line;
  EXPECT_EQ(line.find("synced at sequence 1: 0 steps"), std::string::npos) << line;
  EXPECT_EQ(tree_of(a), tree_of(b));
  EXPECT_EQ(tree_of(b).size(), 6u) << ::testing::PrintToString(tree_of(b));

  // Then both are quiet: nothing applied, nothing pushed.
  for (const std::string& root : {a, b}) {
    r = sync(root);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(last_line(r.out),
              "synced at sequence 1: 0 steps applied here, 0 commits pushed, 0 chunks (0 bytes) uploaded, 0 "
              "conflict(s)");
  }

  // A change on the second root comes back to the first.
  write(b + "/notes/first.md", "a note, edited on two\n");
  fs::remove(b + "/hello.txt");
  fs::remove(b + "/link-to-hello");
  sync_until_quiet({b, a});
  EXPECT_EQ(tree_of(a), tree_of(b));
  EXPECT_EQ(slurp(a + "/notes/first.md"), "a note, edited on two\n");
  EXPECT_FALSE(fs::exists(a + "/hello.txt"));
}

TEST_F(Sync, WhatCannotBeAppliedHereEndsNotFullySynced) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init(b, "two");
  write(a + "/pipe", "a file on one\n");
  write(a + "/other", "fine\n");
  ASSERT_EQ(sync(a).code, 0);

  // Here a named pipe holds the name the server's file comes to: it is not
  // synced, and the file cannot be put in its place.
  ASSERT_EQ(::mkfifo((b + "/pipe").c_str(), 0644), 0);
  Ran r = sync(b);
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_EQ(last_line(r.out), "not fully synced yet: nothing was lost; see above, and sync again");
  EXPECT_TRUE(r.out.starts_with("skipped: pipe: ")) << r.out;
  EXPECT_EQ(r.err, "");
  struct stat st {};
  ASSERT_EQ(::lstat((b + "/pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(slurp(b + "/other"), "fine\n");

  // Nothing was lost: the first root and the server keep the file.
  r = sync(a);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(last_line(r.out),
            "synced at sequence 1: 0 steps applied here, 0 commits pushed, 0 chunks (0 bytes) uploaded, 0 "
            "conflict(s)");
  EXPECT_EQ(slurp(a + "/pipe"), "a file on one\n");

  // Once the pipe is gone the file comes down like any file from the
  // server: its absence here until then was never a deletion, so nothing
  // is reported as deleted and nothing goes up. (The root folder gets its
  // time back, so that removing the pipe is not a change of its own.)
  struct stat top {};
  ASSERT_EQ(::lstat(b.c_str(), &top), 0);
  ASSERT_EQ(::unlink((b + "/pipe").c_str()), 0);
  const struct timespec times[2] = {top.st_atim, top.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  r = sync(b);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("deleted here"), std::string::npos) << r.out;
  EXPECT_EQ(last_line(r.out),
            "synced at sequence 1: 1 steps applied here, 0 commits pushed, 0 chunks (0 bytes) uploaded, 0 "
            "conflict(s)");
  EXPECT_EQ(slurp(b + "/pipe"), "a file on one\n");
  r = sync(a);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(slurp(a + "/pipe"), "a file on one\n");
  EXPECT_EQ(tree_of(a), tree_of(b));
}

TEST_F(Sync, AConflictKeepsBothVersions) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init(b, "two");
  write(a + "/doc.txt", "first\n");
  sync_until_quiet({a, b});

  write(a + "/doc.txt", "edited on one\n");
  write(b + "/doc.txt", "edited on two\n");
  Ran r = sync(a);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string before = utc_today();
  r = sync(b);
  const std::string after = utc_today();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The version that reached the server first keeps the name; this
  // device's goes beside it under a name that says whose and when.
  std::string copy = "doc (conflict two " + before + ").txt";
  if (r.out.find(copy) == std::string::npos) copy = "doc (conflict two " + after + ").txt";
  EXPECT_NE(r.out.find("event: " + copy + ": edited on two devices; both versions kept\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(last_line(r.out).starts_with("synced at sequence ")) << r.out;
  EXPECT_TRUE(last_line(r.out).ends_with(", 1 conflict(s)")) << r.out;

  sync_until_quiet({a, b});
  for (const std::string& root : {a, b}) {
    EXPECT_EQ(slurp(root + "/doc.txt"), "edited on one\n") << root;
    EXPECT_EQ(slurp(root + "/" + copy), "edited on two\n") << root;
  }
  EXPECT_EQ(tree_of(a), tree_of(b));
}

TEST_F(Sync, AMassDeletionPausesUntilAllowed) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init(b, "two");
  for (int i = 0; i < 8; ++i) write(a + "/f" + std::to_string(i), "file " + std::to_string(i) + "\n");
  write(a + "/sub/g", "inside\n");
  sync_until_quiet({a, b});
  const auto everything = tree_of(a);
  ASSERT_EQ(everything.size(), 10u);

  for (const auto& entry : fs::directory_iterator(b))
    if (entry.path().filename() != ".tovik") fs::remove_all(entry.path());
  const std::string paused =
      "paused: 10 of 10 synced entries have vanished from this folder. If a disk is not mounted, mount it. If you "
      "did delete them, run `tovik sync --allow-mass-delete`. Sync is paused and nothing was changed.";
  // The sync pauses alike whether it decides from the ledger of the last
  // sync, from a ledger it rebuilt from the state once rules that leave
  // nothing more out changed, or from the whole tree.
  const std::vector<std::string> looked = {
      "looked at 11 of 11 entries: the rest are as the last agreement left them",
      "looked at 11 of 11 entries, the ledger rebuilt from the state: the build, the configuration, the rules or "
      "what is excluded have changed since the last full sync",
      "looked at the whole tree: this sync was asked to leave the ledger aside"};
  for (std::size_t again = 0; again < looked.size(); ++again) {
    if (again == 1) write(b + "/.tovik/ignore", "nothing-is-called-this\n");
    std::map<std::string, std::string> env;
    if (again == 2) env.emplace("TOVIK_REFUSE_LEDGER", "1");
    Ran r = tovik({"--root", b, "sync"}, {}, env);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(last_line(r.out), paused);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with(looked[again] + "\n")) << r.out;
  }
  fs::remove(b + "/.tovik/ignore");
  // Nothing was deleted on the server, so the first root keeps it all.
  Ran r = sync(a);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(last_line(r.out),
            "synced at sequence 1: 0 steps applied here, 0 commits pushed, 0 chunks (0 bytes) uploaded, 0 "
            "conflict(s)");
  EXPECT_EQ(tree_of(a), everything);

  // Allowed, the deletion goes through from the ledger, and reaches the
  // first root.
  r = sync(b, {"--allow-mass-delete"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" entries: the rest are as the last agreement left them\n"), std::string::npos) << r.out;
  EXPECT_TRUE(last_line(r.out).starts_with("synced at sequence ")) << r.out;
  EXPECT_EQ(last_line(r.out).find(": 0 steps applied here, 0 commits pushed,"), std::string::npos) << r.out;
  sync_until_quiet({a, b});
  EXPECT_TRUE(tree_of(a).empty());
  EXPECT_TRUE(tree_of(b).empty());
}

TEST_F(Sync, ARootWithoutItsMarkerIsPaused) {
  const auto roots = root_folders({"a"});
  init(roots[0], "one");
  fs::remove(roots[0] + "/.tovik/root-id");
  Ran r = sync(roots[0]);
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("paused: ")) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(Sync, ForgetTakesARootOffTheList) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init(b, "two");
  const std::string id_a = slurp(a + "/.tovik/root-id"), id_b = slurp(b + "/.tovik/root-id");

  // A root that is still there stays listed unless asked otherwise.
  Ran r = tovik({"forget", a + "/"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tovik: " + a + " is still there, root " + id_a +
                       ": it is taken off the list only with --even-if-present, and its daemon lists it again "
                       "when it starts\n");
  r = tovik({"forget", a + "/.", "--even-if-present"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, a + " (root " + id_a +
                       ") is no longer listed, though it is still a root and syncs as before; its daemon lists it "
                       "again when it starts\n");
  EXPECT_TRUE(fs::exists(a + "/.tovik/root-id"));

  // A root that has gone, by its ID.
  fs::remove_all(b);
  r = tovik({"forget", id_b});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, b + " (root " + id_b + ") had gone, and is no longer listed\n");
  EXPECT_EQ(slurp(user_ + "/roots.json"), "{\n  \"roots\": []\n}");

  r = tovik({"forget", id_b});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tovik: no root is listed at " + id_b + ": `tovik status --all` lists them\n");
}

// A root of the user "reader", who may only read the folder.
class Reader : public TovikTest {
 protected:
  void init_reader(const std::string& root) {
    const std::string token = place_.path() + "/reader-token";
    std::ofstream(token) << server_.add_user("reader") << "\n";
    server_.grant("reader", "home", "read");
    Ran made = tovik({"init", root, "--server", server_.url(), "--token-file", token, "--device-name", "reader"});
    ASSERT_EQ(made.code, 0) << made.err;
  }
};

// A user with read access only: the first sync takes the server's tree, and
// a note of metadata put back, if the root's own times differ from the
// server's, names the root as "." rather than by its id.
TEST_F(Reader, AReaderTakesTheTreeAndTellsWhatStaysHere) {
  const auto roots = root_folders({"w", "r"});
  const std::string &w = roots[0], &r = roots[1];
  init(w, "writer");
  init_reader(r);
  write(w + "/dir/d.txt", "d\n");
  write(w + "/top.txt", "top\n");
  ASSERT_EQ(sync(w).code, 0);

  Ran got = sync(r);
  ASSERT_EQ(got.code, 0) << got.out << got.err;
  std::istringstream lines(got.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("event:")) EXPECT_TRUE(line.starts_with("event: .: ")) << got.out;
  }
  EXPECT_EQ(got.out.find("00000000"), std::string::npos) << got.out;
  EXPECT_EQ(tree_of(r), tree_of(w));
}

// The permission bits of an entry, as four octal digits' worth.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A reader's changes in a read-only folder stay here, and every sync says
// so; what the writer changes meanwhile reaches them where they stand here
// (inside a folder renamed here too); a mode the server changes as well is
// put back with a note; once the reader may write, what stayed here goes
// up and nothing of either device is lost.
TEST_F(Reader, AReadersChangesStayHereAndGoUpOnceItMayWrite) {
  const auto roots = root_folders({"w", "r"});
  const std::string &w = roots[0], &r = roots[1];
  init(w, "writer");
  init_reader(r);
  write(w + "/dir/d.txt", "d\n");
  write(w + "/top.txt", "top\n");
  ASSERT_EQ(sync(w).code, 0);
  Ran got = sync(r);
  ASSERT_EQ(got.code, 0) << got.out << got.err;
  // A first sync changed nothing here, so it tells of no metadata put back.
  EXPECT_EQ(got.out.find("changed here and on the server"), std::string::npos) << got.out;

  fs::rename(r + "/dir", r + "/dir2");
  ASSERT_EQ(::chmod((r + "/top.txt").c_str(), 0600), 0);
  write(w + "/dir/d.txt", "d, as the writer has it now\n");
  ASSERT_EQ(sync(w).code, 0);

  // Every sync tells both held changes again; the writer's edit comes down
  // into the folder where it is here, and stays agreed.
  for (int round = 0; round < 3; ++round) {
    got = sync(r);
    SCOPED_TRACE(got.out);
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_NE(got.out.find("skipped: dir2: "), std::string::npos);
    EXPECT_NE(got.out.find("(moved or renamed here)"), std::string::npos);
    EXPECT_NE(got.out.find("skipped: top.txt: "), std::string::npos);
    EXPECT_NE(got.out.find("(its metadata changed here)"), std::string::npos);
    EXPECT_NE(got.out.find("this folder is read-only for you: 2 change(s) here stay here, not uploaded"),
              std::string::npos);
    EXPECT_EQ(got.out.find("keeps changing"), std::string::npos);
    EXPECT_EQ(got.out.find("(changed here)"), std::string::npos);
    EXPECT_EQ(slurp(r + "/dir2/d.txt"), "d, as the writer has it now\n");
    EXPECT_FALSE(fs::exists(r + "/dir"));
    EXPECT_EQ(mode_of(r + "/top.txt"), 0600u);
  }

  // The server changes the mode too: its mode is put back here, with a note.
  ASSERT_EQ(::chmod((w + "/top.txt").c_str(), 0664), 0);
  ASSERT_EQ(sync(w).code, 0);
  got = sync(r);
  EXPECT_NE(got.out.find("event: top.txt: its metadata changed here and on the server, in a folder that is "
                         "read-only for you, so the server's is put back"),
            std::string::npos)
      << got.out;
  EXPECT_EQ(mode_of(r + "/top.txt"), 0664u);
  ASSERT_EQ(::chmod((r + "/top.txt").c_str(), 0640), 0);
  got = sync(r);
  EXPECT_NE(got.out.find("(its metadata changed here)"), std::string::npos) << got.out;

  // With write access, what stayed here goes up; the writer's edit is kept.
  server_.grant("reader", "home", "write");
  sync_until_quiet({r, w});
  EXPECT_EQ(tree_of(r), tree_of(w));
  EXPECT_EQ(slurp(w + "/dir2/d.txt"), "d, as the writer has it now\n");
  EXPECT_FALSE(fs::exists(w + "/dir"));
  EXPECT_EQ(mode_of(w + "/top.txt"), 0640u);
}

// What a reader changed in a read-only folder and the server deleted stays
// here, also when the server makes a new entry at its name (the server's
// entry takes the name, the reader's is kept apart under a conflict name)
// and when the server deletes the folder that holds it (the folder stays
// while it does). Every sync ends synced, nothing goes up, and once the
// reader deletes what it changed it holds what the writer holds.
TEST_F(Reader, AReadersChangeTheServerDeletedStaysHere) {
  const auto roots = root_folders({"w", "r"});
  const std::string &w = roots[0], &r = roots[1];
  init(w, "writer");
  init_reader(r);
  write(w + "/f.txt", "f\n");
  write(w + "/dir/g.txt", "g\n");
  write(w + "/dir/sub/h.txt", "h\n");
  write(w + "/gone/k.txt", "k\n");
  for (int i = 0; i < 8; ++i) write(w + "/stays/" + std::to_string(i), "stays\n");
  ASSERT_EQ(sync(w).code, 0);
  ASSERT_EQ(sync(r).code, 0);

  write(r + "/f.txt", "f, as the reader has it\n");
  write(r + "/dir/g.txt", "g, as the reader has it\n");
  write(r + "/gone/new.txt", "new here\n");
  fs::remove(w + "/f.txt");
  fs::remove_all(w + "/dir");
  fs::remove_all(w + "/gone");
  Ran deleted = sync(w);
  ASSERT_EQ(deleted.code, 0) << deleted.out << deleted.err;
  write(w + "/f.txt", "f, made anew by the writer\n");
  ASSERT_EQ(sync(w).code, 0);
  const auto writers = tree_of(w);

  const auto reader_holds = [&r](const std::string& bytes) {
    for (const auto& [path, entry] : tree_of(r))
      if (entry.ends_with(" " + bytes)) return true;
    return false;
  };
  for (int round = 0; round < 3; ++round) {
    Ran got = sync(r);
    SCOPED_TRACE(got.out + got.err);
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out.find("keeps changing"), std::string::npos);
    EXPECT_NE(got.out.find("(changed here, and deleted on the server)"), std::string::npos);
    EXPECT_EQ(got.out.find("(changed here)"), std::string::npos);
    EXPECT_EQ(slurp(r + "/f.txt"), "f, made anew by the writer\n");
    EXPECT_TRUE(reader_holds("f, as the reader has it\n"));
    EXPECT_EQ(slurp(r + "/dir/g.txt"), "g, as the reader has it\n");
    EXPECT_EQ(slurp(r + "/gone/new.txt"), "new here\n");
    EXPECT_EQ(tree_of(w), writers);
  }

  // Deleted here, what the reader changed is gone, and so are the folders
  // that only stayed for it.
  for (const auto& [path, entry] : tree_of(r))
    if (entry.find("as the reader has it") != std::string::npos) fs::remove(r + "/" + path);
  fs::remove(r + "/gone/new.txt");
  std::string said;
  for (int round = 0; round < 2; ++round) {
    Ran got = sync(r);
    EXPECT_EQ(got.code, 0);
    said += got.out + got.err;
  }
  EXPECT_EQ(tree_of(r), writers) << said;
}

}  // namespace
}  // namespace tovik::e2e
