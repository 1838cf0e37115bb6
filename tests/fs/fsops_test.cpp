/*
 * Tests the folder handle Dir and the free functions around it on a real file system. The fixture
 * gives each test an empty temporary folder and an open handle on it; a test usually plants
 * entries with plain system calls through path(), acts through the handle, and then looks at the
 * result by the other route. Two rules run through the tests: a symbolic link is acted on as
 * itself or refused, never followed, and a refusal carries the system's own errno. Tests that need
 * root, a mount or a host name of their own skip themselves where these are not to be had.
 */
#include "engine/fs/fsops.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#include "fs/fsops_testutil.h"
#include "testutil/as_nobody.h"
#include "platform/xattr.h"

namespace tovik::fsops {
namespace {

using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

// Borrows the characters without copying. A temporary string passed in lives until the end of the
// full expression, which is long enough for a call that takes the span as an argument.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The count includes the descriptor that opendir itself holds. That cancels out as long as only
// two results of this function are compared with each other.
int open_fd_count() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (struct dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

class FsopsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so tests may use dir without
  // checking that it is set.
  void SetUp() override {
    auto d = Dir::open(tmp.path());
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    dir.emplace(std::move(d).take());
  }
  std::string path(const std::string& name) const { return tmp / name; }
  // A folder "target" holding a file, a file "victim", and links to both.
  void make_links() {
    // The ASSERT macros return only from this helper, not from the test that called it.
    ASSERT_EQ(::mkdir(path("target").c_str(), 0755), 0);
    write_file(path("target/inside"), "inside");
    write_file(path("victim"), "precious");
    // Sets the mode explicitly so that later comparisons with 0644 do not depend on the umask.
    ASSERT_EQ(::chmod(path("victim").c_str(), 0644), 0);
    // The link targets are relative, so they are looked up in the folder that holds the link.
    ASSERT_EQ(::symlink("target", path("dirlink").c_str()), 0);
    ASSERT_EQ(::symlink("victim", path("filelink").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
  }

  TempDir tmp;
  // Declared after tmp and so destroyed before it: the handle goes first, then the folder it
  // stands for.
  std::optional<Dir> dir;
};

TEST_F(FsopsTest, LinksAreNeverOpenedThrough) {
  make_links();
  write_file(path("plain"), "x");
  struct Case {
    const char* what;
    std::function<Result<void>()> op;
    int errno_expected;
  };
  const Dir& d = *dir;
  // Turns a result of any type into one without a value, so that all the calls fit in one table. A
  // handle from a call that wrongly succeeded is destroyed on return.
  auto drop = [](auto r) -> Result<void> {
    if (!r) return std::move(r).error();
    return ok();
  };
  // The expected number tells how a link was met: ELOOP where an existing entry was to be opened,
  // EEXIST where a new one was to be made, since even a dangling link already takes the name. The
  // names with a NUL byte are built with an explicit length of 3, as a plain literal would end at
  // "a" and be a valid name.
  std::vector<Case> cases = {
      {"open_dir on a link to a folder", [&] { return drop(d.open_dir("dirlink")); }, ELOOP},
      {"open_dir on a dangling link", [&] { return drop(d.open_dir("dangling")); }, ELOOP},
      {"open_dir on a file", [&] { return drop(d.open_dir("plain")); }, ENOTDIR},
      {"open_dir on nothing", [&] { return drop(d.open_dir("absent")); }, ENOENT},
      {"open_read on a link", [&] { return drop(d.open_read("filelink")); }, ELOOP},
      {"create_new on a link", [&] { return drop(d.create_new("filelink", 0600)); }, EEXIST},
      {"create_new on a dangling link", [&] { return drop(d.create_new("dangling", 0600)); }, EEXIST},
      {"create_new on a file", [&] { return drop(d.create_new("plain", 0600)); }, EEXIST},
      {"chmod on a link", [&] { return d.chmod("filelink", 0777); }, ELOOP},
      {"open_path through a link", [&] {
         // The span only borrows the names, so the vector has to stay alive until open_path has
         // returned.
         std::vector<std::string> p = {"dirlink"};
         return drop(d.open_path(std::span<const std::string>(p)));
       }, ELOOP},
      {"Dir::open of a link", [&] { return drop(Dir::open(path("dirlink"))); }, ELOOP},
      {"lock through a link", [&] { return drop(d.lock("filelink", 0600)); }, ELOOP},
      {"lock through a dangling link", [&] { return drop(d.lock("dangling", 0600)); }, ELOOP},
      {"a name with a NUL byte", [&] { return drop(d.stat(std::string_view("a\0b", 3))); }, EINVAL},
      {"a target with a NUL byte", [&] { return d.symlink(std::string_view("a\0b", 3), "l"); }, EINVAL},
      {"an attribute name with a NUL byte",
       [&] { return drop(d.get_xattr("plain", std::string_view("a\0b", 3))); }, EINVAL},
  };
  for (const Case& c : cases) {
    Result<void> r = c.op();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().code(), c.errno_expected) << c.what << ": " << r.error().to_string();
    // Names with a NUL byte must also be reported as system errors, so callers can treat them like
    // any other refusal.
    EXPECT_EQ(r.error().kind(), ErrorKind::Os) << c.what;
  }
  // Nothing was made or changed behind the links.
  EXPECT_EQ(read_file(path("victim")), "precious");
  struct stat st;
  ASSERT_EQ(::stat(path("victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // A create that followed the dangling link would have made "nowhere", the file it points to.
  EXPECT_NE(::access(path("nowhere").c_str(), F_OK), 0);
  EXPECT_NE(::access(path("l").c_str(), F_OK), 0);
}

TEST_F(FsopsTest, StatReportsTheEntryItself) {
  make_links();
  auto link = dir->stat("filelink");
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->kind, EntryKind::Symlink);
  // The size of a link is the length of its target text, here 6, and not the 8 bytes of the file
  // "precious".
  EXPECT_EQ(link->size, 6u);  // "victim"

  write_file(path("f"), "hello");
  ASSERT_EQ(::chmod(path("f").c_str(), 04751), 0);
  auto f = dir->stat("f");
  ASSERT_TRUE(f.ok());
  struct stat st;
  // lstat called directly is the yardstick for the numbers that the test cannot know beforehand,
  // such as inode, device and times.
  ASSERT_EQ(::lstat(path("f").c_str(), &st), 0);
  EXPECT_EQ(f->kind, EntryKind::File);
  EXPECT_EQ(f->mode, 04751u);
  EXPECT_EQ(f->size, 5u);
  EXPECT_EQ(f->ino, st.st_ino);
  EXPECT_EQ(f->dev, st.st_dev);
  EXPECT_EQ(f->nlink, 1u);
  EXPECT_EQ(f->uid, st.st_uid);
  EXPECT_EQ(f->mtime.sec, st.st_mtim.tv_sec);
  EXPECT_EQ(f->mtime.nsec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  EXPECT_EQ(f->ctime.sec, st.st_ctim.tv_sec);

  auto sub = dir->stat("target");
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub->kind, EntryKind::Dir);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(dir->stat("fifo")->kind, EntryKind::Fifo);

  // fstat of an open file agrees with stat of its name.
  auto file = dir->open_read("f");
  ASSERT_TRUE(file.ok());
  auto fs = fstat(*file);
  ASSERT_TRUE(fs.ok());
  EXPECT_EQ(fs->ino, f->ino);
  // Not every file system records a birth time, so the test asks only that both routes agree on
  // whether there is one.
  EXPECT_EQ(fs->btime.has_value(), f->btime.has_value());
  EXPECT_EQ(dir->stat("absent").error().code(), ENOENT);
}

TEST_F(FsopsTest, ChmodChangesFilesAndLeavesLinks) {
  make_links();
  ASSERT_TRUE(dir->chmod("victim", 04700).ok());
  EXPECT_EQ(dir->stat("victim")->mode, 04700u);
  ASSERT_TRUE(dir->chmod("target", 01777).ok());
  EXPECT_EQ(dir->stat("target")->mode, 01777u);
  // Only the permission, set-id and sticky bits are passed on.
  ASSERT_TRUE(dir->chmod("victim", 0100644).ok());
  // The mode passed in, 0100644, also carries the regular-file type bit, as st_mode does. What
  // remains of it is 0644, and the set-user-id bit from 04700 is cleared as well.
  EXPECT_EQ(dir->stat("victim")->mode, 0644u);
  auto before = dir->stat("filelink");
  EXPECT_EQ(dir->chmod("filelink", 0600).error().code(), ELOOP);
  // Both sides are checked, because a chmod that went through the link would show on the victim
  // and one on the link itself would show there.
  EXPECT_EQ(dir->stat("victim")->mode, 0644u);
  EXPECT_EQ(dir->stat("filelink")->mode, before->mode);
}

TEST_F(FsopsTest, ChownChangesTheEntryItself) {
  make_links();
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  ASSERT_TRUE(dir->chown("filelink", 4321, 8765).ok());
  EXPECT_EQ(dir->stat("filelink")->uid, 4321u);
  EXPECT_EQ(dir->stat("filelink")->gid, 8765u);
  // The test runs as root here, so the victim was created with owner 0; any other value would mean
  // that the link had been followed.
  EXPECT_EQ(dir->stat("victim")->uid, 0u);
  ASSERT_TRUE(dir->chown("victim", 1, 2).ok());
  EXPECT_EQ(dir->stat("victim")->uid, 1u);
  EXPECT_EQ(dir->stat("victim")->gid, 2u);
}

TEST_F(FsopsTest, SetMtimeKeepsNanosecondsAndTheAccessTime) {
  make_links();
  // The first entry is the access time and the second the modification time. Giving the access
  // time a known value of 1000 s and 500 ns shows later that set_mtime left it alone.
  struct timespec times[2] = {{1000, 500}, {2000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("victim").c_str(), times, 0), 0);
  ASSERT_TRUE(dir->set_mtime("victim", Timestamp{1700000000, 123456789}).ok());
  struct stat st;
  ASSERT_EQ(::stat(path("victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_atim.tv_sec, 1000);
  EXPECT_EQ(st.st_atim.tv_nsec, 500);
  // Before 1970 too.
  ASSERT_TRUE(dir->set_mtime("victim", Timestamp{-86400, 1}).ok());
  // Nanoseconds count forward from the second before 1970 too: this is one day before the epoch
  // plus 1 ns, not minus 1 ns.
  EXPECT_EQ(dir->stat("victim")->mtime, (Timestamp{-86400, 1}));

  // A link's own time; its target keeps its own.
  ASSERT_TRUE(dir->set_mtime("filelink", Timestamp{5, 6}).ok());
  EXPECT_EQ(dir->stat("filelink")->mtime, (Timestamp{5, 6}));
  EXPECT_EQ(dir->stat("victim")->mtime, (Timestamp{-86400, 1}));
  // The largest valid nanosecond part is 999,999,999, so this value is the first one too many.
  EXPECT_EQ(dir->set_mtime("victim", Timestamp{1, 1'000'000'000}).error().code(), EINVAL);
}

TEST_F(FsopsTest, RenamesOverNewAndSwapped) {
  write_file(path("a"), "A");
  write_file(path("b"), "B");
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
  auto sub = dir->open_dir("sub");
  ASSERT_TRUE(sub.ok());

  // Exclusive: refused, both entries stay.
  auto r = dir->rename_new("a", *dir, "b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), EEXIST);
  EXPECT_EQ(read_file(path("a")), "A");
  EXPECT_EQ(read_file(path("b")), "B");
  // The same refusal through the call that takes flags; rename_new and kRenameExcl have to agree.
  EXPECT_EQ(dir->rename_flagged("a", *dir, "b", kRenameExcl).error().code(), EEXIST);

  // Swap: both names exchanged in one step.
  ASSERT_TRUE(dir->rename_flagged("a", *dir, "b", kRenameSwap).ok());
  EXPECT_EQ(read_file(path("a")), "B");
  EXPECT_EQ(read_file(path("b")), "A");
  EXPECT_EQ(dir->rename_flagged("a", *dir, "absent", kRenameSwap).error().code(), ENOENT);
  // The two flags contradict each other, as one needs the target to be free and the other needs it
  // to exist. No flag at all is refused too, so a replacing rename has to go through rename_over.
  EXPECT_EQ(dir->rename_flagged("a", *dir, "b", kRenameSwap | kRenameExcl).error().code(), EINVAL);
  EXPECT_EQ(dir->rename_flagged("a", *dir, "b", 0).error().code(), EINVAL);

  // Over: the target is replaced.
  ASSERT_TRUE(dir->rename_over("a", *dir, "b").ok());
  // After the swap "a" held "B" and "b" held "A"; moving "a" over "b" therefore leaves "B" under
  // the name "b".
  EXPECT_EQ(read_file(path("b")), "B");
  EXPECT_NE(::access(path("a").c_str(), F_OK), 0);

  // Exclusive into another folder, onto a free name.
  ASSERT_TRUE(dir->rename_new("b", *sub, "moved").ok());
  EXPECT_EQ(read_file(path("sub/moved")), "B");
  // A link is renamed as itself.
  ASSERT_EQ(::symlink("sub/moved", path("l").c_str()), 0);
  // The link's target text is relative to its folder. It stays in the same folder here, and the
  // file it names must not move with it.
  ASSERT_TRUE(dir->rename_new("l", *dir, "l2").ok());
  EXPECT_EQ(dir->stat("l2")->kind, EntryKind::Symlink);
  EXPECT_EQ(read_file(path("sub/moved")), "B");
}

TEST_F(FsopsTest, AFolderMovedIntoItselfIsRefusedWithTheSystemsOwnNumber) {
  ASSERT_EQ(::mkdir(path("top").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("top/inner").c_str(), 0755), 0);
  auto top = dir->open_dir("top");
  ASSERT_TRUE(top.ok());
  auto inner = top->open_dir("inner");
  ASSERT_TRUE(inner.ok());
  for (int round = 0; round < 2; ++round) {  // the second answer comes from what the first learnt
    // The new place lies inside the folder being moved, which can never work. EINVAL has to come
    // through as it is and not be taken for a file system that lacks the exclusive rename.
    auto r = dir->rename_new("top", *inner, "top");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), EINVAL) << r.error().to_string();
  }
  // Nothing moved, and the file system was tried without a trace.
  EXPECT_EQ(dir->stat("top")->kind, EntryKind::Dir);
  auto names = dir->list();
  ASSERT_TRUE(names.ok());
  // Only "top" may be left: a helper entry forgotten by a trial of the file system would raise the
  // count.
  EXPECT_EQ(names->size(), 1u);
  EXPECT_EQ(*inner->list(), std::vector<std::string>{});
}

TEST_F(FsopsTest, ListIsSortedBytewise) {
  EXPECT_TRUE(dir->list()->empty());
  for (const char* n : {"b", "a", "ab", "\xff", "Z", ".hidden"}) write_file(path(n), "");
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  auto names = dir->list();
  ASSERT_TRUE(names.ok());
  // Bytes are compared as unsigned values: "." is 0x2E, "Z" is 0x5A, "a" is 0x61, and 0xFF comes
  // last. With signed characters 0xFF would sort first, and a locale order could mix upper and
  // lower case.
  std::vector<std::string> want = {".hidden", "Z", "a", "ab", "b", "d", "\xff"};
  EXPECT_EQ(*names, want);
  EXPECT_EQ(dir->open_dir("d")->list()->size(), 0u);
}

TEST_F(FsopsTest, ListingsThroughOneHandleDoNotDisturbEachOther) {
  std::set<std::string> want;
  // The many long names make it likely that one listing takes several reads of the folder, which
  // gives the threads a chance to get in each other's way.
  for (int i = 0; i < 2000; ++i) {
    std::string n = "entry-with-a-longer-name-" + std::to_string(i);
    write_file(path(n), "");
    want.insert(n);
  }
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        auto names = dir->list();
        // The set finds missing or foreign names but would hide duplicates, so the number of names
        // is compared as well.
        if (names.ok() && std::set<std::string>(names->begin(), names->end()) == want &&
            names->size() == want.size())
          ++good;
      }
    });
  for (auto& t : threads) t.join();
  // Eight threads with five listings each. The threads only count successes, and the check is made
  // after all have been joined.
  EXPECT_EQ(good.load(), 40);
  // The handle's own position was never moved: a plain read of it still
  // starts at the beginning.
  int dup = ::dup(dir->fd());
  // A duplicated descriptor shares its read position with the original, so a listing that had
  // moved the handle would leave fewer than 2000 entries to be seen here. The stream takes over
  // the duplicate, and closedir closes it.
  DIR* stream = ::fdopendir(dup);
  ASSERT_NE(stream, nullptr);
  std::size_t seen = 0;
  while (struct dirent* e = ::readdir(stream)) seen += e->d_name[0] != '.';
  ::closedir(stream);
  EXPECT_EQ(seen, want.size());
}

TEST_F(FsopsTest, ListOfARemovedFolderIsEmpty) {
  ASSERT_EQ(::mkdir(path("gone").c_str(), 0755), 0);
  auto gone = dir->open_dir("gone");
  ASSERT_TRUE(gone.ok());
  ASSERT_TRUE(dir->rmdir("gone").ok());
  // An open handle outlives the name of its folder. Listing it afterwards must be a success with
  // no entries, not an error, so that a folder removed by someone else in the meantime does no
  // harm.
  auto names = gone->list();
  ASSERT_TRUE(names.ok()) << names.error().to_string();
  EXPECT_TRUE(names->empty());
}

TEST_F(FsopsTest, OpenPathWalksOneNameAtATime) {
  ASSERT_EQ(::mkdir(path("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("a/b").c_str(), 0755), 0);
  write_file(path("a/b/f"), "deep");
  ASSERT_EQ(::symlink("b", path("a/lb").c_str()), 0);

  // open_path takes either checked Name values, as here, or plain strings, as further down.
  std::vector<Name> names = {Name::make("a").take(), Name::make("b").take()};
  auto deep = dir->open_path(std::span<const Name>(names));
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(*deep->list(), std::vector<std::string>{"f"});

  // No names: a second, independent handle on the same folder.
  {
    auto again = dir->open_path(std::span<const Name>());
    ASSERT_TRUE(again.ok());
    // A different descriptor for the same inode. When this handle goes at the end of the block,
    // dir must still work, which the check after the block shows.
    EXPECT_NE(again->fd(), dir->fd());
    EXPECT_EQ(again->stat("a")->ino, dir->stat("a")->ino);
  }
  EXPECT_TRUE(dir->stat("a").ok());

  // A failure half-way leaves nothing open.
  int before = open_fd_count();
  // The walks fail at different depths: at a link in second place, at a file in third place, and
  // at a missing name with another one after it. Each has opened "a" by then, so a forgotten
  // handle would raise the count.
  for (std::vector<std::string> p : std::vector<std::vector<std::string>>{
           {"a", "lb"}, {"a", "b", "f"}, {"a", "missing", "x"}}) {
    auto r = dir->open_path(std::span<const std::string>(p));
    EXPECT_FALSE(r.ok());
  }
  EXPECT_EQ(open_fd_count(), before);
}

TEST_F(FsopsTest, CreateRemoveAndLinkEntries) {
  // mkdir / rmdir
  ASSERT_TRUE(dir->mkdir("d", 0750).ok());
  EXPECT_EQ(dir->stat("d")->kind, EntryKind::Dir);
  EXPECT_EQ(dir->mkdir("d", 0750).error().code(), EEXIST);
  write_file(path("d/f"), "");
  EXPECT_EQ(dir->rmdir("d").error().code(), ENOTEMPTY);
  // EISDIR is the Linux answer to unlinking a folder; POSIX names EPERM for this case.
  EXPECT_EQ(dir->unlink("d").error().code(), EISDIR);

  // create_new writes a new file with the mode asked for.
  {
    auto f = dir->create_new("new", 0600);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(write_all(f->fd(), bytes_of("abc")).ok());
    // Closing is checked too, since a write error may be reported only at that point.
    ASSERT_TRUE(f->close().ok());
  }
  EXPECT_EQ(read_file(path("new")), "abc");
  EXPECT_EQ(dir->stat("new")->mode, 0600u);

  // symlink / read_link keep the target's bytes, whatever they are.
  std::string long_target(3000, 'x');
  // Over 3000 bytes, so a small fixed buffer for reading the link would not do, and with a byte
  // that is not valid UTF-8 as well as a control byte.
  long_target += "/\xfe\x01end";
  ASSERT_TRUE(dir->symlink(long_target, "long").ok());
  EXPECT_EQ(*dir->read_link("long"), long_target);
  ASSERT_TRUE(dir->symlink("new", "short").ok());
  EXPECT_EQ(*dir->read_link("short"), "new");
  EXPECT_EQ(dir->read_link("new").error().code(), EINVAL);

  // A hard link of a link is a second name of the link itself.
  ASSERT_TRUE(dir->hard_link("short", *dir, "short2").ok());
  // A count of 2 on the link and still 1 on "new" shows that the second name was given to the link
  // and not to the file behind it.
  auto s2 = dir->stat("short2");
  EXPECT_EQ(s2->kind, EntryKind::Symlink);
  EXPECT_EQ(s2->nlink, 2u);
  EXPECT_EQ(dir->stat("new")->nlink, 1u);
  EXPECT_EQ(dir->hard_link("new", *dir, "short").error().code(), EEXIST);

  // unlink removes a link, never its target.
  ASSERT_TRUE(dir->unlink("short").ok());
  ASSERT_TRUE(dir->unlink("short2").ok());
  EXPECT_EQ(read_file(path("new")), "abc");
  EXPECT_EQ(dir->unlink("short").error().code(), ENOENT);
}

TEST_F(FsopsTest, ExtendedAttributesGoThroughTheNameMapping) {
  write_file(path("f"), "");
  // The value begins with a NUL byte, so its length has to be given; taken as a C string it would
  // be empty.
  ASSERT_TRUE(dir->set_xattr("f", "com.apple.FinderInfo", bytes_of(std::string("\0\x01v", 3))).ok());
  ASSERT_TRUE(dir->set_xattr("f", "plain", bytes_of("one")).ok());
  ASSERT_TRUE(dir->set_xattr("f", "plain", bytes_of("two")).ok());  // replaces
  // Stored as the system's user attributes.
  char buf[16];
  // getxattr returns the length and adds no terminator, which is why the text is built from buf
  // with the count 3.
  ASSERT_EQ(::getxattr(path("f").c_str(), "user.com.apple.FinderInfo", buf, sizeof buf), 3);
  ASSERT_EQ(::getxattr(path("f").c_str(), "user.plain", buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "two");
  // Attributes of other namespaces are neither listed nor reachable.
  ASSERT_EQ(::setxattr(path("f").c_str(), "trusted.hidden", "t", 1, 0), 0);

  // The "trusted." attribute just set needs CAP_SYS_ADMIN, so this test has to run with that
  // right. It also lets the lister see such attributes, so leaving them out is the work of the
  // mapping.
  auto names = dir->list_xattrs("f");
  ASSERT_TRUE(names.ok());
  std::set<std::string> got(names->begin(), names->end());
  EXPECT_EQ(got, (std::set<std::string>{"com.apple.FinderInfo", "plain"}));
  EXPECT_EQ(*dir->get_xattr("f", "com.apple.FinderInfo"), std::string("\0\x01v", 3));
  // The flat name "hidden" stands for "user.hidden", which does not exist, so the "trusted."
  // attribute cannot be reached through it.
  EXPECT_EQ(dir->get_xattr("f", "hidden").error().code(), platform::no_attribute_errno());

  ASSERT_TRUE(dir->remove_xattr("f", "plain").ok());
  EXPECT_EQ(dir->get_xattr("f", "plain").error().code(), platform::no_attribute_errno());
  EXPECT_EQ(dir->remove_xattr("f", "plain").error().code(), platform::no_attribute_errno());
  EXPECT_EQ(*dir->list_xattrs("f"), std::vector<std::string>{"com.apple.FinderInfo"});
  EXPECT_EQ(dir->list_xattrs("absent").error().code(), ENOENT);

  // A user attribute whose flat name would be the capability's is not
  // listed under it (reading that name reaches the real capability).
  ASSERT_EQ(::setxattr(path("f").c_str(), "user.security.capability", "u", 1, 0), 0);
  EXPECT_EQ(*dir->list_xattrs("f"), std::vector<std::string>{"com.apple.FinderInfo"});
}

TEST_F(FsopsTest, SymbolicLinksRefuseAttributesAndKeepTheTargetsOwn) {
  make_links();
  ASSERT_TRUE(dir->set_xattr("victim", "mine", bytes_of("v")).ok());
  // The link is asked about itself, never about its target.
  auto names = dir->list_xattrs("filelink");
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE(names->empty());
  // "mine" exists on the victim, so finding it here would mean that the link had been followed.
  EXPECT_EQ(dir->get_xattr("filelink", "mine").error().code(), platform::no_attribute_errno());
  auto r = dir->set_xattr("filelink", "other", bytes_of("x"));
  ASSERT_FALSE(r.ok());
  // Linux does not allow user attributes on symbolic links and answers EPERM. The removal after it
  // is only required to fail, with no particular number.
  EXPECT_EQ(r.error().code(), EPERM);
  EXPECT_FALSE(dir->remove_xattr("filelink", "mine").ok());
  EXPECT_EQ(*dir->list_xattrs("victim"), std::vector<std::string>{"mine"});
  EXPECT_FALSE(dir->set_xattr("dangling", "other", bytes_of("x")).ok());
  EXPECT_NE(::access(path("nowhere").c_str(), F_OK), 0);
}

TEST_F(FsopsTest, AttributeBuffersGrowForLongListsAndValues) {
  // tmpfs keeps lists and values larger than one block; ext4 does not.
  if (::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
  TempDir shm("/dev/shm");
  auto d = Dir::open(shm.path());
  ASSERT_TRUE(d.ok());
  write_file(shm / "f", "");
  std::set<std::string> want;
  for (int i = 0; i < 30; ++i) {
    // Thirty names of just over 200 bytes make a list of about 6 KB, more than one 4096-byte
    // block, while each name stays below the Linux limit of 255 bytes.
    std::string n = std::string(200, 'n') + std::to_string(i);
    auto r = d->set_xattr("f", n, bytes_of("v"));
    if (!r.ok()) GTEST_SKIP() << "this tmpfs keeps no long attribute lists: " << r.error().to_string();
    want.insert(n);
  }
  std::string big(20000, 'b');
  // A NUL byte in the middle shows that the value is handled by its length; a C string would stop
  // at 9999 of the 20000 bytes.
  big[9999] = '\0';
  ASSERT_TRUE(d->set_xattr("f", "big", bytes_of(big)).ok());
  want.insert("big");
  auto names = d->list_xattrs("f");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), want);
  EXPECT_EQ(*d->get_xattr("f", "big"), big);
}

TEST(FsopsNoXattrs, AFileSystemWithoutAttributesListsNoneAndRefusesThem) {
  // ramfs stores no user attributes. Mounting it needs rights that a test run may lack, hence the
  // skip with the reason given.
  testutil::Mount ramfs("ramfs", "mode=0755");
  if (!ramfs.mounted()) GTEST_SKIP() << ramfs.reason();
  auto d = Dir::open(ramfs.path());
  ASSERT_TRUE(d.ok());
  write_file(ramfs.path() + "/f", "");
  auto names = d->list_xattrs("f");
  ASSERT_TRUE(names.ok()) << names.error().to_string();
  // Listing and setting differ on purpose: having no attributes is a plain answer for a reader,
  // while a writer must learn with ENOTSUP that the value was not kept.
  EXPECT_TRUE(names->empty());
  EXPECT_EQ(d->set_xattr("f", "a", bytes_of("1")).error().code(), ENOTSUP);
}

TEST_F(FsopsTest, ReadExactAtFillsTheBufferOrFails) {
  write_file(path("f"), "0123456789");
  auto f = dir->open_read("f");
  ASSERT_TRUE(f.ok());
  std::vector<std::uint8_t> buf(4);
  // Four bytes from offset 3 of "0123456789" are "3456".
  ASSERT_TRUE(read_exact_at(*f, buf, 3).ok());
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "3456");
  // With an empty buffer there is nothing to read, so even an offset far past the end succeeds.
  ASSERT_TRUE(read_exact_at(*f, std::span<std::uint8_t>(), 100).ok());
  // Only "8" and "9" are left from offset 8, two of the four bytes wanted. A short read must be an
  // error, never a partly filled buffer reported as success.
  auto r = read_exact_at(*f, buf, 8);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "unexpected end of file");
  EXPECT_EQ(read_exact_at(-1, buf, 0).error().code(), EBADF);
}

TEST_F(FsopsTest, DataRunsSkipHoles) {
  using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  constexpr std::uint64_t MiB = 1 << 20;
  // Without holes: one run.
  write_file(path("full"), std::string(10000, 'x'));
  auto full = dir->open_read("full");
  // A run is a pair of offset and length, not of start and end, and the size is given by the
  // caller. Size 0 gives no runs at all.
  EXPECT_EQ(*data_runs(*full, 10000), (Runs{{0, 10000}}));
  EXPECT_EQ(*data_runs(*full, 0), Runs{});

  // Data, a hole, data, and a trailing hole.
  {
    auto f = dir->create_new("sparse", 0600);
    ASSERT_TRUE(f.ok());
    std::string block(4096, 'd');
    // Each block is 4096 bytes long and starts at a multiple of 4096, so where the file system
    // uses blocks of that size the runs match the written bytes exactly.
    ASSERT_EQ(::pwrite(f->fd(), block.data(), block.size(), 0), 4096);
    ASSERT_EQ(::pwrite(f->fd(), block.data(), block.size(), MiB), 4096);
    // Extending the file without writing leaves a hole from just after the second block up to 3
    // MiB; no run may be reported for it.
    ASSERT_EQ(::ftruncate(f->fd(), 3 * MiB), 0);
    ASSERT_TRUE(full_flush(f->fd()).ok());
  }
  auto sparse = dir->open_read("sparse");
  auto runs = data_runs(*sparse, 3 * MiB);
  ASSERT_TRUE(runs.ok());
  EXPECT_EQ(*runs, (Runs{{0, 4096}, {MiB, 4096}}));
  // A size smaller than the file cuts the runs there.
  EXPECT_EQ(*data_runs(*sparse, MiB + 100), (Runs{{0, 4096}, {MiB, 100}}));
  EXPECT_EQ(*data_runs(*sparse, 2048), (Runs{{0, 2048}}));
  // All hole.
  {
    auto f = dir->create_new("empty", 0600);
    ASSERT_EQ(::ftruncate(f->fd(), MiB), 0);
  }
  // A file with a size but no data yields an empty list, which is a success and not an error.
  EXPECT_EQ(*data_runs(*dir->open_read("empty"), MiB), Runs{});
}

TEST_F(FsopsTest, WriteDurablyReplacesWholeAndNeverFollowsLinks) {
  write_file(path("config.json"), "old");
  // The new contents go to a temporary name first, the target's name plus ".new" by default, and
  // are then renamed over the target. The name therefore always leads to a whole file, either the
  // old or the new one.
  ASSERT_TRUE(write_durably(*dir, "config.json", std::string_view("new contents")).ok());
  EXPECT_EQ(read_file(path("config.json")), "new contents");
  // The mode is the default of the write, 0600, as the name now belongs to a newly made file.
  EXPECT_EQ(dir->stat("config.json")->mode, 0600u);
  EXPECT_NE(::access(path("config.json.new").c_str(), F_OK), 0);

  // A planted link at the temporary name is removed as a link: the file it
  // points to is never written.
  write_file(path("victim"), "precious");
  ASSERT_EQ(::symlink("victim", path("config.json.new").c_str()), 0);
  ASSERT_TRUE(write_durably(*dir, "config.json", std::string_view("third")).ok());
  EXPECT_EQ(read_file(path("victim")), "precious");
  EXPECT_EQ(read_file(path("config.json")), "third");
  EXPECT_EQ(dir->stat("config.json")->kind, EntryKind::File);

  // A link at the target name is replaced itself.
  ASSERT_EQ(::symlink("victim", path("state").c_str()), 0);
  ASSERT_TRUE(write_durably(*dir, "state", std::string_view("s")).ok());
  EXPECT_EQ(dir->stat("state")->kind, EntryKind::File);
  EXPECT_EQ(read_file(path("victim")), "precious");

  // Other suffixes and modes, and no flush.
  ASSERT_TRUE(write_durably(*dir, "roots.json", std::string_view("{}"),
                            Durable{".1234.new", 0644, false})
                  .ok());
  EXPECT_EQ(read_file(path("roots.json")), "{}");
  EXPECT_NE(::access(path("roots.json.1234.new").c_str(), F_OK), 0);

  // A failed rename leaves the target as it was and no temporary file.
  ASSERT_EQ(::mkdir(path("busy").c_str(), 0755), 0);
  write_file(path("busy/inside"), "");
  // A file cannot be renamed over a folder. The temporary file has been written by then, so this
  // is the path on which it has to be removed again.
  auto r = write_durably(*dir, "busy", std::string_view("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), EISDIR);
  EXPECT_EQ(dir->stat("busy")->kind, EntryKind::Dir);
  EXPECT_NE(::access(path("busy.new").c_str(), F_OK), 0);
}

TEST_F(FsopsTest, LockIsExclusiveAndCreatesOnlyItsOwnFile) {
  auto first = dir->lock("lock", 0666);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(dir->stat("lock")->kind, EntryKind::File);
  // The second attempt comes from the same process and must still fail, so the lock has to belong
  // to the open file. Classic fcntl record locks belong to the process and would let it through.
  auto second = dir->lock("lock", 0666);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code(), EWOULDBLOCK);
  // Assigning an empty File drops the handle that holds the lock, and with it the lock, so the
  // next attempt succeeds although the file "lock" still exists.
  first = File();
  EXPECT_TRUE(dir->lock("lock", 0666).ok());
  // Something else planted at the name is refused at once.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // ENXIO is the answer to opening a FIFO for writing without blocking while nobody reads it. A
  // blocking open would wait here for a reader and hang.
  EXPECT_EQ(dir->lock("fifo", 0666).error().code(), ENXIO);
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  EXPECT_EQ(dir->lock("d", 0666).error().code(), EISDIR);
}

TEST_F(FsopsTest, FlushesAndFileSystemFacts) {
  ASSERT_TRUE(sync_dir(*dir).ok());
  ASSERT_TRUE(sync_dir_path(tmp.path()).ok());
  EXPECT_EQ(sync_dir_path(path("absent")).error().code(), ENOENT);
  EXPECT_EQ(full_flush(-1).error().code(), EBADF);
  // Neither ext4 nor tmpfs keeps two-second times.
  EXPECT_EQ(dir->fstype_precision_ns(), 1u);
  // The fallback for an empty host name is tested further down; here the machine's real name only
  // has to give something.
  std::string h = hostname();
  EXPECT_FALSE(h.empty());
}

using testutil::as_nobody;

TEST_F(FsopsTest, RefusalsCarryTheSystemsErrorNumber) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up entries another user cannot touch";
  // Lets another user enter and list the folder but not create or remove names in it. That is what
  // the EACCES results for create_new, unlink and write_durably rest on.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("private").c_str(), 0700), 0);
  write_file(path("f"), "mine");
  ASSERT_EQ(::chmod(path("f").c_str(), 0644), 0);
  // Opened while still root, to have a handle on a folder that the other user could not open.
  auto priv = dir->open_dir("private");
  ASSERT_TRUE(priv.ok());
  // The body gathers its complaints as text and the check is made outside, after the identity has
  // been changed back. An empty report means that each call was refused with the expected number.
  std::string report = as_nobody([&]() -> std::string {
    std::string bad;
    auto want = [&](const char* what, const Error* e, int code) {
      if (e == nullptr || e->code() != code)
        bad += std::string(what) + ": " + (e ? e->to_string() : "succeeded") + "\n";
    };
    // Returns a pointer into the result, so each result below needs a variable of its own; a
    // temporary would be gone before want() reads the error.
    auto err = [](auto&& r) -> const Error* { return r.ok() ? nullptr : &r.error(); };
    auto r1 = dir->open_dir("private");
    want("open_dir", err(r1), EACCES);
    auto r2 = dir->create_new("new", 0600);
    want("create_new", err(r2), EACCES);
    // EPERM marks what only the owner or root may do, such as changing owner, mode or an explicit
    // time. EACCES marks a missing permission on the file or folder.
    auto r3 = dir->chown("f", 65534, 65534);
    want("chown", err(r3), EPERM);
    auto r4 = dir->chmod("f", 0666);
    want("chmod", err(r4), EPERM);
    auto r5 = dir->set_mtime("f", Timestamp{1, 0});
    want("set_mtime", err(r5), EPERM);
    auto r6 = dir->unlink("f");
    want("unlink", err(r6), EACCES);
    auto r7 = dir->set_xattr("f", "a", bytes_of("v"));
    want("set_xattr", err(r7), EACCES);
    // The handle came from root, yet the listing must be refused, so the rights of the user who
    // lists are what counts.
    auto r8 = priv->list();
    want("list", err(r8), EACCES);
    auto r9 = write_durably(*dir, "f", std::string_view("overwritten"));
    want("write_durably", err(r9), EACCES);
    return bad;
  });
  EXPECT_EQ(report, "");
  EXPECT_EQ(read_file(path("f")), "mine");
}

// Runs `body` in a child with a host name of its own and returns what
// hostname() said there, or none where the system refuses.
std::optional<std::string> hostname_under(std::string_view node) {
  return testutil::in_child([&]() -> std::string {
    // The order matters: the child first gets a UTS namespace of its own, and only then is the
    // name set, so the machine's real host name is never changed. _exit leaves the child without
    // running the exit handlers it took over from the test program.
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(node.data(), node.size()) != 0) _exit(1);
    return hostname();
  });
}

TEST(FsopsHostname, EmptyAndInvalidNodeNames) {
  // This first call also finds out whether the system allows it; the calls below rely on that and
  // use their results without a check.
  auto empty = hostname_under("");
  if (!empty) GTEST_SKIP() << "this system does not let a test set its own host name";
  EXPECT_EQ(*empty, "unknown");
  // The literals are split because "b" is a hex digit, and the escape would otherwise take it in.
  // EF BF BD is U+FFFD in UTF-8, standing in for the one bad byte.
  EXPECT_EQ(*hostname_under("mac\xff" "book"), "mac\xEF\xBF\xBD" "book");
  // Valid UTF-8 beyond ASCII passes through unchanged.
  EXPECT_EQ(*hostname_under("caf\xc3\xa9"), "caf\xc3\xa9");
  // A sequence cut short is one bad part, so one U+FFFD.
  EXPECT_EQ(*hostname_under("cut\xe2\x82"), "cut\xEF\xBF\xBD");
  // F0 9F 98 is the start of a four-byte sequence that "-" breaks off. The three bytes become one
  // U+FFFD, and the "-" is kept, not swallowed as the missing fourth byte.
  EXPECT_EQ(*hostname_under("a\xf0\x9f\x98-b"), "a\xEF\xBF\xBD-b");
}

}  // namespace
}  // namespace tovik::fsops
