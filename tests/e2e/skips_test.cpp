// What a sync leaves out reaches its report: a file emptied a moment ago
// waits, and says so, until it has settled; a new empty file on an inode
// that a removed file left free holds nothing back; named pipes are listed
// on every sync while the rest syncs.
//
// A file emptied over content is held for two seconds. The tests set that
// span through TOVIK_TEST_EMPTIED_MS rather than race the wall clock: ten
// minutes for the sync that must see it held (however slowly it starts on
// a loaded machine), none for the sync once it has settled.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "e2e_testutil.h"

namespace tovik::e2e {
namespace {

namespace fs = std::filesystem;

class Skips : public TovikTest {
 protected:
  // A sync while an emptied file is still held, and one once it has settled.
  Ran sync_held(const std::string& root) { return sync_emptied(root, "600000"); }
  Ran sync_settled(const std::string& root) { return sync_emptied(root, "0"); }

 private:
  Ran sync_emptied(const std::string& root, const std::string& ms) {
    return tovik({"--root", root, "sync"}, {}, {{"TOVIK_TEST_EMPTIED_MS", ms}});
  }
};

constexpr std::string_view kNotFully = "not fully synced yet: nothing was lost; see above, and sync again";

ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST_F(Skips, AFileEmptiedAMomentAgoWaitsAndSaysSo) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init(b, "two");
  const std::string held =
      "skipped: report.txt: file keeps changing (emptied a moment ago, as a program saving it does first); sync "
      "again once it has stopped changing";

  write(a + "/report.txt", "the report\n");
  sync_until_quiet({a, b});
  ASSERT_EQ(slurp(b + "/report.txt"), "the report\n");

  ASSERT_EQ(::truncate((a + "/report.txt").c_str(), 0), 0);
  Ran r = sync_held(a);
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_NE(r.out.find(held + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(last_line(r.out), kNotFully) << r.out;
  EXPECT_EQ(r.err, "");
  // The other root keeps what it had.
  r = sync(b);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(slurp(b + "/report.txt"), "the report\n");

  // Once it has settled, the empty file goes up and comes down.
  r = sync_settled(a);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("skipped:"), std::string::npos) << r.out;
  EXPECT_NE(last_line(r.out).find(" 1 commits pushed,"), std::string::npos) << r.out;
  sync_until_quiet({b, a});
  EXPECT_EQ(slurp(b + "/report.txt"), "");
  EXPECT_EQ(tree_of(a), tree_of(b));
}

// One device appends to a file while the other has just emptied it: the
// emptied file is held back, and the server's newer version with it. Once
// the file has settled, the emptying is a change made against the version
// this device last had, not against the append it never took: both are
// kept, and the append reaches both roots.
TEST_F(Skips, AnAppendWaitingOnAnEmptiedFileIsNotOverwritten) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init(b, "two");

  const std::string name = "/notes.txt";
  const std::string first = "first lines\n";
  const std::string appended = first + "appended by one\n";
  write(a + name, first);
  sync_until_quiet({a, b});
  ASSERT_EQ(slurp(b + name), first);

  std::ofstream(a + name, std::ios::binary | std::ios::app) << "appended by one\n";
  Ran r = sync(a);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_EQ(::truncate((b + name).c_str(), 0), 0);
  r = sync_held(b);
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("emptied a moment ago"), std::string::npos) << r.out;
  EXPECT_EQ(slurp(b + name), "");

  r = sync_settled(b);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("skipped:"), std::string::npos) << r.out;
  sync_until_quiet({a, b});
  EXPECT_EQ(tree_of(a), tree_of(b));
  // The append survives at its name, the emptied file beside it.
  EXPECT_EQ(slurp(a + name), appended);
  std::size_t empty_copies = 0;
  for (const auto& entry : fs::directory_iterator(a))
    if (entry.path().filename().string().starts_with("notes (conflict two ") && fs::file_size(entry.path()) == 0)
      ++empty_copies;
  EXPECT_EQ(empty_copies, 1u) << r.out;
}

TEST_F(Skips, ANewEmptyFileOnAFreedInodeHoldsNoDeletionBack) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init(b, "two");

  // A folder of files is removed and an empty file made at its name, at
  // once: the new file may get the inode of one of the removed files, as
  // ext4 often gives (how often depends on what else the disk does; the
  // scan's own tests build the reuse). Every try must reach the other root
  // whole; the tries go on until one has met the reuse.
  // Enough else in the root that no try looks like a mass deletion.
  for (int i = 0; i < 40; ++i) write(a + "/keep/file" + std::to_string(i), "kept " + std::to_string(i) + "\n");
  bool reused = false;
  for (int attempt = 0; attempt < 4 && !reused; ++attempt) {
    const std::string name = "report" + std::to_string(attempt);
    std::set<ino_t> inodes;
    for (int i = 0; i < 7; ++i) {
      write(a + "/" + name + "/part" + std::to_string(i), "part " + std::to_string(i) + " of " + name + "\n");
      inodes.insert(inode_of(a + "/" + name + "/part" + std::to_string(i)));
    }
    sync_until_quiet({a, b});
    ASSERT_TRUE(fs::is_directory(b + "/" + name));

    fs::remove_all(a + "/" + name);
    std::ofstream(a + "/" + name).close();
    reused = inodes.count(inode_of(a + "/" + name)) != 0;

    Ran r = sync(a);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("skipped:"), std::string::npos) << r.out;
    r = sync(b);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_regular_file(b + "/" + name)) << name << (reused ? ", on a reused inode" : "");
    EXPECT_EQ(slurp(b + "/" + name), "");
    EXPECT_EQ(tree_of(a), tree_of(b));
  }
  if (!reused) std::printf("note: no new file got a freed inode in four tries\n");
}

TEST_F(Skips, NamedPipesAreListedAndTheRestSyncs) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init(b, "two");
  write(a + "/plain.txt", "plain\n");
  ASSERT_EQ(::mkfifo((a + "/pipe1").c_str(), 0644), 0);
  fs::create_directories(a + "/deep");
  ASSERT_EQ(::mkfifo((a + "/deep/pipe2").c_str(), 0644), 0);
  const std::string lines =
      "skipped: deep/pipe2: named pipes are not synced; move it out of the sync root to stop this report\n"
      "skipped: pipe1: named pipes are not synced; move it out of the sync root to stop this report\n";

  // They hold nothing back: the sync ends synced, and so does the next,
  // which says the same of them.
  for (int again = 0; again < 2; ++again) {
    Ran r = sync(a);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(lines), std::string::npos) << r.out;
    EXPECT_TRUE(last_line(r.out).starts_with("synced at sequence 1: ")) << r.out;
  }
  Ran r = sync(b);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(slurp(b + "/plain.txt"), "plain\n");
  EXPECT_TRUE(fs::is_directory(b + "/deep"));
  EXPECT_FALSE(fs::exists(b + "/pipe1"));
}

}  // namespace
}  // namespace tovik::e2e
