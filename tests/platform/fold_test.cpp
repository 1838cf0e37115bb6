/*
 * Checks when two names count as the same, first on plain strings and then by looking names up in
 * an open folder. Lookups compare bytes unless a folding rule is passed or the folder's file
 * system folds names itself. The rule tests run in an ordinary temporary folder; the last two need
 * a mount that folds names and are skipped where none can be made. Lookups are mostly checked by
 * inode number, which shows that the entry found is the very one meant.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>
#include <unistd.h>

#include "fs/fsops_testutil.h"
#include "platform/fold.h"
#include "platform/fold_testutil.h"
#include "testutil/folding_mount.h"

namespace tovik::platform {
namespace {

using testutil::TempDir;
using testutil::write_file;

// The same visible word in two encodings: the accented letter as one code point (5 bytes in all),
// and a plain e followed by a combining accent (6 bytes). They are equal only under a rule that
// knows both forms.
const std::string kCafeComposed = "caf\xC3\xA9";
const std::string kCafeDecomposed = "cafe\xCC\x81";

class Folder {
 public:
  // A failed open leaves -1 here, which the destructor skips.
  explicit Folder(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~Folder() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, by then perhaps in use for something
  // else.
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The names of a folder's entries, sorted, as its listing gives them.
std::vector<std::string> names_in(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename().string());
  // A directory iterator gives entries in no set order, so they are sorted before being compared
  // with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SameName, BytesUnlessARuleFolds) {
  FoldRule rule = testutil::fold_case_and_accents;
  FoldRule ascii = fold_ascii_case;
  struct Case {
    std::string a, b;
    bool bytes, folded, ascii_only;
  };
  // The three flags are the answers with no rule, with case and accents folded, and with ASCII
  // case folded. The fourth pair differs in both case and encoding. The fifth shows that folding
  // joins two spellings of an accent but does not drop it: cafe stays a different name.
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
  // On a file system that folds names, the lookups below that must fail would succeed.
  if (folds_names(dir.fd())) GTEST_SKIP() << "the temporary folder's file system folds names";

  Stat st;
  ASSERT_EQ(stat_same_name(dir.fd(), "Report.txt", st), 0);
  EXPECT_EQ(st.kind, EntryKind::File);
  // Cleared first, so that ENOENT can only have been set by the lookup that follows.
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
  // The exact name gives the inode to expect; the lookup by another spelling has to arrive at the
  // same one.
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
  // Both entries match A under the rule, so the inode tells which of them was taken.
  ASSERT_EQ(stat_same_name(dir.fd(), "A", found, &rule), 0);
  EXPECT_EQ(found.ino, upper.ino);
}

TEST(FoldsNames, CaseFoldingFolder) {
  testutil::FoldingMount mount;
  if (!mount.mounted()) {
    GTEST_SKIP() << "no file system that folds names can be mounted here (" << mount.reason()
                 << "); the tests with a folding rule stand in for it";
  }
  ASSERT_EQ(::mkdir((mount / "d").c_str(), 0755), 0);
  write_file(mount / "d/Cafe", "x");
  write_file(mount / ("d/" + kCafeComposed), "y");
  Folder d(mount / "d");
  EXPECT_TRUE(folds_names(d.fd()));
  Stat own, folded;
  ASSERT_EQ(stat_at(d.fd(), "Cafe", own), 0);
  // No rule is passed: the match comes from the folder's own folding.
  ASSERT_EQ(stat_same_name(d.fd(), "cAFE", folded), 0);
  EXPECT_EQ(folded.ino, own.ino);
  ASSERT_EQ(stat_at(d.fd(), kCafeComposed.c_str(), own), 0);
  // Differs from the stored name in both case and encoding. The folder also holds Cafe, which must
  // not be taken for it.
  ASSERT_EQ(stat_same_name(d.fd(), "CAFE\xCC\x81", folded), 0);
  EXPECT_EQ(folded.ino, own.ino);
  // The names stay as they were written.
  EXPECT_EQ(names_in(mount / "d"), (std::vector<std::string>{"Cafe", kCafeComposed}));
}

// What the tests' folding file system does with names, as a casefold folder
// of ext4 does: one entry for every spelling, made once.
TEST(FoldsNames, FoldingMountTakesEverySpellingForOneEntry) {
  testutil::FoldingMount mount;
  if (!mount.mounted()) GTEST_SKIP() << mount.reason();
  write_file(mount / "Notes.txt", "x");
  struct stat a {}, b {};
  ASSERT_EQ(::stat((mount / "Notes.txt").c_str(), &a), 0);
  ASSERT_EQ(::stat((mount / "NOTES.TXT").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // Making a name that folds onto an entry fails.
  errno = 0;
  // O_EXCL is what makes this fail; with O_CREAT alone the open would reach the existing entry and
  // succeed.
  EXPECT_LT(::open((mount / "notes.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), 0);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  // The entry in the way is a file, yet it blocks a folder of that name too.
  EXPECT_NE(::mkdir((mount / "notes.TXT").c_str(), 0755), 0);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_NE(::link((mount / "Notes.txt").c_str(), (mount / "nOtes.txt").c_str()), 0);
  EXPECT_EQ(errno, EEXIST);
  write_file(mount / "other", "y");
  errno = 0;
  // Without RENAME_NOREPLACE the rename would replace the entry. Because it fails, the file other
  // is still there for the rename further down.
  EXPECT_NE(::renameat2(AT_FDCWD, (mount / "other").c_str(), AT_FDCWD, (mount / "notes.txt").c_str(),
                        RENAME_NOREPLACE),
            0);
  EXPECT_EQ(errno, EEXIST);
  // A plain write through another spelling reaches the one entry.
  write_file(mount / "notes.txt", "z");
  EXPECT_EQ(testutil::read_file(mount / "Notes.txt"), "z");
  // A rename that may replace takes the entry's place under its name.
  ASSERT_EQ(::rename((mount / "other").c_str(), (mount / "NOTES.txt").c_str()), 0);
  // The content is now that of other, so the entry really was replaced.
  EXPECT_EQ(testutil::read_file(mount / "Notes.txt"), "y");
  // One entry is left, still spelled Notes.txt although the rename asked for NOTES.txt.
  EXPECT_EQ(names_in(mount.path()), std::vector<std::string>{"Notes.txt"});
}

}  // namespace
}  // namespace tovik::platform
