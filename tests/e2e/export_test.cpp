// `tovik export` as a user runs it: a root holding every kind of entry is
// synced and then changed, and the tree of the earlier sequence is written
// into a new folder, compared with what the root held then.
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <set>

#include "e2e_testutil.h"
#include "fs/fsops_testutil.h"

namespace tovik::e2e {
namespace {

namespace fs = std::filesystem;

// Every entry of a tree by its path, as tree_of has it, with the times of
// folders, the user attributes, whether a file is sparse, and which other
// path shares its inode.
std::map<std::string, std::string> facts_of(const std::string& top) {
  std::map<std::string, std::string> out = tree_of(top);
  std::map<ino_t, std::set<std::string>> paths_of;
  std::map<std::string, ino_t> inode_of;
  // `fact` refers into the map, so what is appended here lands in `out` itself. An entry that
  // cannot be looked at keeps the words tree_of gave it.
  for (auto& [rel, fact] : out) {
    const std::string path = top + "/" + rel;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) fact += " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (!S_ISREG(st.st_mode)) continue;
    // st_blocks counts units of 512 bytes, so a file is sparse when less than half its size is
    // allocated. With 4096 bytes allocated, a file of 2101248 bytes is sparse; an empty one is
    // not, as 0 < 0 is false.
    if (static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size) / 2) fact += " sparse";
    if (st.st_nlink > 1) {
      paths_of[st.st_ino].insert(rel);
      inode_of[rel] = st.st_ino;
    }
    char names[1024];
    const ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
    // The list is names that each end in a NUL, so a step is the name's length plus one. On
    // failure n is -1 and the loop adds nothing, as on a file system without attributes.
    for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
      if (std::string_view(names + i).rfind("user.", 0) != 0) continue;
      char value[256];
      const ssize_t v = ::lgetxattr(path.c_str(), names + i, value, sizeof value);
      // A value has no NUL at its end, so its length comes from v. An empty value, or one that
      // cannot be read into the buffer, shows as nothing after the "=".
      fact += std::string(" xattr ") + (names + i) + "=" + std::string(value, v > 0 ? static_cast<std::size_t>(v) : 0);
    }
  }
  // This waits until every path is gathered, since only then is the first one of an inode known.
  // Inode numbers differ between two trees, so a path stands for them: hard1 and ro/hard2 both get
  // "inode of hard1", and a copy that lost the link would differ.
  for (const auto& [rel, ino] : inode_of) out[rel] += " inode of " + *paths_of[ino].begin();
  return out;
}

using Export = TovikTest;

TEST_F(Export, TheTreeOfAnEarlierSequenceWithEveryKindOfEntry) {
  const std::string a = root_folders({"a"})[0];
  init(a, "one");
  write(a + "/noted.txt", "with an attribute\n");
  ASSERT_EQ(::lsetxattr((a + "/noted.txt").c_str(), "user.note", "kept", 4, 0), 0) << "user attributes needed";
  fs::create_directories(a + "/ro/deeper");
  write(a + "/ro/one.txt", "one\n");
  write(a + "/ro/deeper/two.txt", "two\n");
  fs::create_symlink("noted.txt", a + "/link");
  write(a + "/hard1", "linked twice\n");
  fs::create_hard_link(a + "/hard1", a + "/ro/hard2");
  {
    // 1 MiB of hole, 4 KiB of data, 1 MiB of hole.
    std::ofstream(a + "/sparse.bin");
    fs::resize_file(a + "/sparse.bin", (2 << 20) + 4096);
    // Opened for reading as well as writing, because writing alone would truncate the file and
    // lose the size just set.
    std::fstream f(a + "/sparse.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1 << 20);
    f << std::string(4096, 's');
  }
  write(a + "/empty", "");
  std::string big((64 << 20) + 12345, '\0');
  // One letter at the start of each 4096 bytes keeps the blocks from being all zero, and it
  // changes from block to block, so blocks put in the wrong order would show. The size is no
  // multiple of 4096: the last piece is 57 bytes.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  write(a + "/big.bin", big);
  big.clear();
  ::chmod((a + "/ro").c_str(), 0555);
  // The sync comes after `ro` is made read-only, so this sequence holds it with mode 0555; the
  // facts are taken before anything changes again.
  const std::uint64_t then = synced(a);
  const auto kept = facts_of(a);
  ASSERT_NE(kept.at("sparse.bin").find("sparse"), std::string::npos) << "a file system with holes is needed";

  ::chmod((a + "/ro").c_str(), 0755);
  // One change of each sort since that sequence: other bytes, a name removed from a hard link, a
  // new entry. The export has to show none of them.
  write(a + "/noted.txt", "changed\n");
  fs::remove(a + "/ro/hard2");
  write(a + "/later", "later\n");
  synced(a);

  const std::string dest = place_.path() + "/out/then";
  Ran r = at_root(a, {"export", dest, "--at", std::to_string(then)});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "exported sequence " + std::to_string(then) + " to " + dest + "\n");
  const auto exported = facts_of(dest);
  // Compared path by path so that a failure names the entry. "(none)" equals no fact, as each
  // begins with its mode; with equal sizes below, the two trees then have the same paths.
  for (const auto& [path, fact] : kept) EXPECT_EQ(exported.count(path) ? exported.at(path) : "(none)", fact) << path;
  EXPECT_EQ(exported.size(), kept.size());

  // A folder of it, into an empty folder that exists.
  const std::string part = folder("part");
  // The contents of `ro` go straight into the destination, not into a folder `ro` below it. Its
  // mode is 0755 in the root by now, so 0555 can only come from the earlier sequence.
  Ran ro = at_root(a, {"export", part, "--at", std::to_string(then), "--path", "ro"});
  ASSERT_EQ(ro.code, 0) << ro.out << ro.err;
  struct stat st {};
  ASSERT_EQ(::stat(part.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u) << "the exported folder takes its metadata";
  EXPECT_EQ(slurp(part + "/deeper/two.txt"), "two\n");
  ::chmod(part.c_str(), 0755);
  ::chmod((dest + "/ro").c_str(), 0755);
  ::chmod((a + "/ro").c_str(), 0755);
}

TEST_F(Export, RefusalsWriteNothing) {
  const std::string a = root_folders({"a"})[0];
  init(a, "one");
  fs::create_directories(a + "/docs");
  write(a + "/docs/f.txt", "f\n");
  // Taken before `added` exists, for the case that asks for that path at this sequence.
  const std::uint64_t first = synced(a);
  write(a + "/added", "new\n");
  synced(a);

  const std::string full = folder("full");
  write(full + "/there", "x");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : {
           Case{{"export", full}, full + " is not empty; export writes only into an empty folder"},
           Case{{"export", place_.path() + "/x1", "--path", "docs/f.txt"}, "docs/f.txt is not a directory; export its parent"},
           Case{{"export", place_.path() + "/x2", "--path", "added", "--at", std::to_string(first)},
                "nothing at added as of sequence " + std::to_string(first)},
       }) {
    Ran r = at_root(a, c.args);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  // The folder that was refused still holds its one file, and the destinations of the other cases
  // were not even created.
  EXPECT_EQ(fs::directory_iterator(full)->path().filename(), "there");
  EXPECT_EQ(std::distance(fs::directory_iterator(full), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(place_.path() + "/x1"));
  EXPECT_FALSE(fs::exists(place_.path() + "/x2"));
}

// With --exact, owners go by number; what the destination cannot take (a
// ramfs holds no user attributes) is listed and the export ends with 3.
TEST_F(Export, ExactAppliesOwnersByNumberAndListsWhatItCannotApply) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  testutil::Mount ramfs("ramfs", "");
  if (!ramfs.mounted()) GTEST_SKIP() << ramfs.reason();
  const std::string a = root_folders({"a"})[0];
  init(a, "one");
  write(a + "/owned", "theirs\n");
  ASSERT_EQ(::chown((a + "/owned").c_str(), 4321, 4321), 0);
  ASSERT_EQ(::lsetxattr((a + "/owned").c_str(), "user.note", "kept", 4, 0), 0);
  for (const char* kept : {"/k1", "/k2"}) write(a + kept, "kept\n");
  const std::uint64_t seq = synced(a);

  const std::string dest = ramfs / "out";
  Ran r = at_root(a, {"export", dest, "--exact"});
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("not applied: owned: ")) << r.out;
  EXPECT_NE(r.out.find("(xattr note: "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nexported sequence " + std::to_string(seq) + " to " + dest + "\n")) << r.out;
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/owned").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(slurp(dest + "/owned"), "theirs\n");

  // Without it, owners are this user's.
  const std::string plain = ramfs / "plain";
  // Still 3, because the attribute cannot be kept here with or without --exact.
  EXPECT_EQ(at_root(a, {"export", plain}).code, 3);
  ASSERT_EQ(::stat((plain + "/owned").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// The server stopped in the middle: an error, and what was exported stays,
// with at most one entry under a temporary name.
TEST_F(Export, AServerThatStopsLeavesWhatWasExported) {
  const std::string a = root_folders({"a"})[0];
  init(a, "one");
  // Names run from f1000 to f1599, all of four digits, so their order as text is their order as
  // numbers. Each length differs, from 100 to 699 bytes.
  for (int i = 0; i < 600; ++i) write(a + "/f" + std::to_string(1000 + i), std::string(100 + i, 'x'));
  synced(a);
  const std::string dest = place_.path() + "/out";
  int out = -1, err = -1;
  // Spawned rather than run through `tovik`, which returns only when the command has ended; the
  // server must stop while the export is going.
  const pid_t pid = spawn(kTovik, {"--root", a, "export", dest}, place_.path(),
                          {{"TOVIK_USER_DIR", user_}, {"TOVIK_TOKEN", ""}}, &out, &err);
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::exists(dest + "/f1020", ec);
  })) << "the export began";
  server_.stop();
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out);
  ::close(err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  std::size_t placed = 0, temporary = 0;
  for (const auto& e : fs::directory_iterator(dest)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".tovik-export-"))
      ++temporary;
    else
      EXPECT_EQ(slurp(e.path()), std::string(100 + std::stoi(name.substr(1)) - 1000, 'x')) << name;
    placed += !name.starts_with(".tovik-export-");
  }
  // f1020 was seen before the server stopped, and with the 20 names before it that makes 21.
  EXPECT_GE(placed, 21u);
  EXPECT_LT(placed, 600u) << "stopped before the end";
  EXPECT_LE(temporary, 1u);
}

}  // namespace
}  // namespace tovik::e2e
