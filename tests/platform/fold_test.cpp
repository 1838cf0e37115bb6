#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "fs/fsops_testutil.h"
#include "platform/fold.h"
#include "platform/fold_testutil.h"

namespace tovik::platform {
namespace {

using testutil::TempDir;
using testutil::write_file;

const std::string kCafeComposed = "caf\xC3\xA9";
const std::string kCafeDecomposed = "cafe\xCC\x81";

class Folder {
 public:
  explicit Folder(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~Folder() {
    if (fd_ >= 0) ::close(fd_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(SameName, BytesUnlessARuleFolds) {
  FoldRule rule = testutil::fold_case_and_accents;
  FoldRule ascii = fold_ascii_case;
  struct Case {
    std::string a, b;
    bool bytes, folded, ascii_only;
  };
  const Case cases[] = {
      {"notes.txt", "notes.txt", true, true, true},
      {"Notes.TXT", "notes.txt", false, true, true},
      {kCafeComposed, kCafeDecomposed, false, true, false},
      {"Caf\xC3\x89", kCafeDecomposed, false, true, false},
      {"cafe", kCafeComposed, false, false, false},
      {"a", "b", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(same_name(c.a, c.b), c.bytes);
    EXPECT_EQ(same_name(c.a, c.b, &rule), c.folded);
    EXPECT_EQ(same_name(c.a, c.b, &ascii), c.ascii_only);
  }
}

TEST(StatSameName, NativeFileSystemComparesBytes) {
  TempDir tmp;
  write_file(tmp / "Report.txt", "x");
  write_file(tmp / kCafeComposed, "y");
  Folder dir(tmp.path());
  ASSERT_GE(dir.fd(), 0);
  if (folds_names(dir.fd())) GTEST_SKIP() << "the temporary folder's file system folds names";

  Stat st;
  ASSERT_EQ(stat_same_name(dir.fd(), "Report.txt", st), 0);
  EXPECT_EQ(st.kind, EntryKind::File);
  errno = 0;
  EXPECT_EQ(stat_same_name(dir.fd(), "report.txt", st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(stat_same_name(dir.fd(), kCafeDecomposed, st), -1);
  EXPECT_EQ(stat_same_name(dir.fd(), "", st), -1);
}

TEST(StatSameName, RuleFindsTheEntryItTakesForTheName) {
  TempDir tmp;
  write_file(tmp / "Report.txt", "x");
  write_file(tmp / kCafeComposed, "y");
  Folder dir(tmp.path());
  ASSERT_GE(dir.fd(), 0);
  FoldRule rule = testutil::fold_case_and_accents;

  Stat own, folded;
  ASSERT_EQ(stat_at(dir.fd(), kCafeComposed.c_str(), own), 0);
  ASSERT_EQ(stat_same_name(dir.fd(), kCafeDecomposed, folded, &rule), 0);
  EXPECT_EQ(folded.ino, own.ino);
  ASSERT_EQ(stat_at(dir.fd(), "Report.txt", own), 0);
  ASSERT_EQ(stat_same_name(dir.fd(), "REPORT.TXT", folded, &rule), 0);
  EXPECT_EQ(folded.ino, own.ino);

  errno = 0;
  EXPECT_EQ(stat_same_name(dir.fd(), "other", folded, &rule), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(StatSameName, ExactNameWinsOverAFoldedOne) {
  TempDir tmp;
  write_file(tmp / "a", "1");
  write_file(tmp / "A", "2");
  Folder dir(tmp.path());
  FoldRule rule = fold_ascii_case;
  Stat upper, found;
  ASSERT_EQ(stat_at(dir.fd(), "A", upper), 0);
  ASSERT_EQ(stat_same_name(dir.fd(), "A", found, &rule), 0);
  EXPECT_EQ(found.ino, upper.ino);
}

TEST(FoldsNames, CaseFoldingFolder) {
  testutil::Mount mount("tmpfs", "casefold,size=1048576");
  if (!mount.mounted()) {
    GTEST_SKIP() << "no file system that folds names can be mounted here (" << mount.reason()
                 << "); the tests with a folding rule stand in for it";
  }
  ASSERT_EQ(::mkdir((mount / "d").c_str(), 0755), 0);
  {
    Folder d(mount / "d");
    unsigned long flags = 0;
    if (::ioctl(d.fd(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no folder flags here";
    flags |= 0x40000000;  // case-folding
    if (::ioctl(d.fd(), FS_IOC_SETFLAGS, &flags) != 0) {
      GTEST_SKIP() << "this kernel cannot mark a folder case-folding: " << std::strerror(errno);
    }
  }
  write_file(mount / "d/Cafe", "x");
  Folder d(mount / "d");
  EXPECT_TRUE(folds_names(d.fd()));
  Stat own, folded;
  ASSERT_EQ(stat_at(d.fd(), "Cafe", own), 0);
  ASSERT_EQ(stat_same_name(d.fd(), "cAFE", folded), 0);
  EXPECT_EQ(folded.ino, own.ino);
}

}  // namespace
}  // namespace tovik::platform
