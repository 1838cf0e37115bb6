// Messages a user meets: the root folder named in the report's lines, and
// a full disk told in one form wherever a sync meets it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_testutil.h"
#include "fs/fsops_testutil.h"

namespace tovik::e2e {
namespace {

namespace fs = std::filesystem;

using Messages = TovikTest;

// Writes to `path` until the file system has no room left.
void fill(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  const std::string block(16384, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  const std::string byte(1, 'f');
  while (::write(fd, byte.data(), 1) > 0) {
  }
  ::close(fd);
}

TEST_F(Messages, TheRootFolderIsNamedAsTheCommandLineTakesIt) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  ASSERT_EQ(::chmod(a.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(b.c_str(), 01777), 0);
  init(a, "one");
  init(b, "two");
  write(a + "/x.txt", "x\n");
  ASSERT_EQ(sync(a).code, 0);
  Ran r = sync(b);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("event: .: mode: kept 755 from the server; this device had 1777\n"), std::string::npos)
      << r.out;
}

TEST_F(Messages, AFullDiskIsToldInOneForm) {
  testutil::Tmpfs disk(4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  const std::string a = folder("a");
  const std::string b = disk / "b";
  fs::create_directories(b);
  init(a, "one");
  init(b, "two");

  // A file made here on a disk with no room left: the sync stops at its
  // first write of the state, and says so as it does wherever a sync meets
  // a full disk.
  write(b + "/here.txt", "made on two\n");
  fill(disk / "filler");
  for (int again = 0; again < 2; ++again) {
    Ran r = sync(b);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "tovik: this disk is full: nothing was lost; free space and sync again\n");
  }

  // Nothing was lost: with room again, the file goes up.
  fs::remove(disk / "filler");
  sync_until_quiet({b, a});
  EXPECT_EQ(slurp(a + "/here.txt"), "made on two\n");
  EXPECT_EQ(tree_of(a), tree_of(b));
}

}  // namespace
}  // namespace tovik::e2e
