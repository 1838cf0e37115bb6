/*
 * Runs the platform wrappers for opening, renaming, hole punching, flushing, stat and extended
 * attributes on real files in a temporary folder. Most tests share a fixture that holds one open
 * descriptor for that folder and pass it as the base for relative names. Results are compared with
 * what plain system calls say of the same files, or with the Linux errno expected. Where a call is
 * meant to fail with a given errno, errno is set to 0 first, so that a value left over from an
 * earlier call cannot pass the check.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "fs/fsops_testutil.h"
#include "platform/fdpath.h"
#include "platform/flush.h"
#include "platform/fstype.h"
#include "platform/open.h"
#include "platform/rename.h"
#include "platform/stat.h"
#include "platform/xattr.h"

namespace tovik::platform {
namespace {

using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dirfd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failed assertion here keeps the test body from running, but TearDown still runs; dirfd is
    // then -1 and close merely answers EBADF.
    ASSERT_GE(dirfd, 0);
  }
  void TearDown() override { ::close(dirfd); }
  std::string path(const std::string& n) const { return tmp / n; }

  TempDir tmp;
  int dirfd = -1;
};

TEST(XattrNames, FlatNamesMapToUserAttributes) {
  struct Case {
    std::string_view flat;
    std::string_view system;
  };
  // Each pair is checked in both directions. One "user." is added or taken off whatever follows,
  // so "user.nested" becomes "user.user.nested" and comes back intact. The capability attribute
  // alone keeps its name on both sides.
  for (const Case& c : std::initializer_list<Case>{
           {"com.apple.FinderInfo", "user.com.apple.FinderInfo"},
           {"com.apple.ResourceFork", "user.com.apple.ResourceFork"},
           {"plain", "user.plain"},
           {"user.nested", "user.user.nested"},
           {"security.capability", "security.capability"},
       }) {
    EXPECT_EQ(xattr_system_name(c.flat), c.system) << c.flat;
    EXPECT_EQ(xattr_flat_name(c.system), std::optional<std::string_view>(c.flat)) << c.system;
  }
  // System names without a flat form: other namespaces, "user." with nothing after it, and a name
  // that merely begins like the capability's.
  for (std::string_view other : {"trusted.x", "system.posix_acl_access", "security.selinux", "user.",
                                 "user", "security.capability2",
                                 // its flat name would be the capability's own
                                 "user.security.capability"})
    EXPECT_EQ(xattr_flat_name(other), std::nullopt) << other;
  EXPECT_EQ(no_attribute_errno(), ENODATA);
}

TEST_F(PlatformTest, OpenRefusesLinksWithELoop) {
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  write_file(path("f"), "x");
  ASSERT_EQ(::symlink("d", path("ld").c_str()), 0);
  ASSERT_EQ(::symlink("f", path("lf").c_str()), 0);
  // Linux itself answers ENOTDIR when O_DIRECTORY and O_NOFOLLOW meet a link. The cases below want
  // ELOOP for a link and ENOTDIR only for a plain file, so open_at has to tell the two apart.
  constexpr int kDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  struct Case {
    const char* name;
    int flags;
    int err;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"ld", kDir, ELOOP},
           {"lf", kDir, ELOOP},
           {"f", kDir, ENOTDIR},
           {"lf", O_RDONLY | O_NOFOLLOW, ELOOP},
           {"missing", kDir, ENOENT},
           // Without O_NOFOLLOW the system's own answer stands.
           {"lf", O_RDONLY | O_DIRECTORY, ENOTDIR},
       }) {
    errno = 0;
    EXPECT_EQ(open_at(dirfd, c.name, c.flags), -1) << c.name;
    EXPECT_EQ(errno, c.err) << c.name << " " << c.flags;
  }
  int fd = open_at(dirfd, "d", kDir);
  EXPECT_GE(fd, 0);
  ::close(fd);
}

TEST_F(PlatformTest, ExclusiveAndSwappingRenames) {
  write_file(path("a"), "A");
  write_file(path("b"), "B");
  errno = 0;
  EXPECT_EQ(rename_at(dirfd, "a", dirfd, "b", kRenameExcl), -1);
  EXPECT_EQ(errno, EEXIST);
  // The refused rename must leave the target's contents alone.
  EXPECT_EQ(read_file(path("b")), "B");

  ASSERT_EQ(rename_at(dirfd, "a", dirfd, "b", kRenameSwap), 0);
  EXPECT_EQ(read_file(path("a")), "B");
  EXPECT_EQ(read_file(path("b")), "A");

  // A swap needs both names to exist, and "c" does not yet.
  errno = 0;
  EXPECT_EQ(rename_at(dirfd, "a", dirfd, "c", kRenameSwap), -1);
  EXPECT_EQ(errno, ENOENT);
  // The two flags contradict each other, and an unknown flag bit is refused in the same way rather
  // than ignored.
  errno = 0;
  EXPECT_EQ(rename_at(dirfd, "a", dirfd, "b", kRenameSwap | kRenameExcl), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(rename_at(dirfd, "a", dirfd, "b", 0x1), -1);
  EXPECT_EQ(errno, EINVAL);

  // After the swap "a" holds "B", so that is what arrives in "c", and the plain rename then
  // replaces the "A" in "b" with it.
  ASSERT_EQ(rename_at(dirfd, "a", dirfd, "c", kRenameExcl), 0);
  EXPECT_EQ(read_file(path("c")), "B");
  ASSERT_EQ(rename_at(dirfd, "c", dirfd, "b", 0), 0);
  EXPECT_EQ(read_file(path("b")), "B");
}

TEST_F(PlatformTest, PunchedHolesReadAsZerosAndKeepTheSize) {
  int fd = ::openat(dirfd, "f", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Three blocks of 64 KiB, so that the hole in the middle one has data on both sides and aligned
  // edges; a file system frees whole blocks only.
  std::string data(3 * 65536, 'x');
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  int r = punch_hole(fd, 65536, 65536);
  if (r != 0 && errno == EOPNOTSUPP) {
    ::close(fd);
    GTEST_SKIP() << "this file system cannot punch holes";
  }
  ASSERT_EQ(r, 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 3 * 65536);
  // From offset 0 the first hole starts at 65536, and from there data resumes at 131072. This
  // shows that the space was really freed and not just overwritten with zeros.
  EXPECT_EQ(::lseek(fd, 0, SEEK_HOLE), 65536);
  EXPECT_EQ(::lseek(fd, 65536, SEEK_DATA), 2 * 65536);
  char buf[16];
  // Offset 70000 lies inside the hole, which covers 65536 to 131071.
  ASSERT_EQ(::pread(fd, buf, sizeof buf, 70000), 16);
  EXPECT_EQ(std::string(buf, 16), std::string(16, '\0'));
  EXPECT_EQ(punch_hole(fd, 0, 0), 0);
  errno = 0;
  // The offset is 2^64 - 2, so adding the length 10 would wrap round to 8. Such a range has to be
  // refused, not punched near the start of the file.
  EXPECT_EQ(punch_hole(fd, ~std::uint64_t{0} - 1, 10), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(full_flush(fd), 0);
  ::close(fd);
  errno = 0;
  EXPECT_EQ(full_flush(-1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(PlatformTest, StatGivesBirthTimeAndAgreesWithLstat) {
  write_file(path("f"), "hello");
  ASSERT_EQ(::symlink("f", path("l").c_str()), 0);
  // The link is described as itself, not as the file it points to, which is why lstat is the call
  // to compare with.
  for (const char* name : {"f", "l"}) {
    Stat st;
    ASSERT_EQ(stat_at(dirfd, name, st), 0) << name;
    struct stat ls;
    ASSERT_EQ(::lstat(path(name).c_str(), &ls), 0);
    EXPECT_EQ(st.kind, S_ISLNK(ls.st_mode) ? EntryKind::Symlink : EntryKind::File) << name;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type, which is
    // checked through kind.
    EXPECT_EQ(st.mode, ls.st_mode & 07777) << name;
    EXPECT_EQ(st.dev, ls.st_dev) << name;
    EXPECT_EQ(st.ino, ls.st_ino) << name;
    EXPECT_EQ(st.size, static_cast<std::uint64_t>(ls.st_size)) << name;
    EXPECT_EQ(st.ctime.sec, ls.st_ctim.tv_sec) << name;
    EXPECT_EQ(st.ctime.nsec, static_cast<std::uint32_t>(ls.st_ctim.tv_nsec)) << name;
    // ext4 and tmpfs both keep birth times.
    ASSERT_TRUE(st.btime) << name;
    EXPECT_GT(st.btime->sec, 0) << name;
  }
  errno = 0;
  Stat st;
  // An empty name is an error and must not be read as the folder behind dirfd.
  EXPECT_EQ(stat_at(dirfd, "", st), -1);
  EXPECT_EQ(errno, ENOENT);
  int fd = ::openat(dirfd, "f", O_RDONLY | O_CLOEXEC);
  Stat by_fd;
  ASSERT_EQ(stat_fd(fd, by_fd), 0);
  ::close(fd);
  ASSERT_EQ(stat_at(dirfd, "f", st), 0);
  EXPECT_EQ(by_fd.ino, st.ino);
  EXPECT_EQ(by_fd.btime, st.btime);
}

TEST_F(PlatformTest, PathsThroughADescriptorFollowTheOpenFolder) {
  ASSERT_EQ(::mkdir(path("before").c_str(), 0755), 0);
  write_file(path("before/f"), "");
  int sub = ::open(path("before").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(sub, 0);
  EXPECT_EQ(fd_path(sub), "/proc/self/fd/" + std::to_string(sub));
  // The folder moves, and something else takes its old place: the path
  // still reaches the folder that was opened.
  ASSERT_EQ(::rename(path("before").c_str(), path("after").c_str()), 0);
  ASSERT_EQ(::mkdir(path("before").c_str(), 0755), 0);
  write_file(path("before/f"), "");
  std::string p = entry_path(sub, "f");
  // The attribute set through the descriptor must land on after/f and be missing from before/f,
  // the newcomer under the old name. The plain getxattr calls use the system name, "user.moved".
  ASSERT_EQ(set_xattr(p.c_str(), "moved", "1", 1), 0);
  char buf[4];
  EXPECT_EQ(::getxattr(path("after/f").c_str(), "user.moved", buf, sizeof buf), 1);
  EXPECT_EQ(::getxattr(path("before/f").c_str(), "user.moved", buf, sizeof buf), -1);
  EXPECT_EQ(get_xattr(p.c_str(), "moved", buf, sizeof buf), 1);
  EXPECT_EQ(remove_xattr(p.c_str(), "moved"), 0);
  errno = 0;
  EXPECT_EQ(get_xattr(p.c_str(), "moved", buf, sizeof buf), -1);
  EXPECT_EQ(errno, no_attribute_errno());
  ::close(sub);
}

TEST_F(PlatformTest, TimePrecision) {
  EXPECT_EQ(time_precision_ns(dirfd), 1u);
  // Even a descriptor that is not open gets an answer of 1 ns instead of an error.
  EXPECT_EQ(time_precision_ns(-1), 1u);
}

}  // namespace
}  // namespace tovik::platform
