// Asking the file system what it keeps of arriving metadata: on the local
// disk, and through the probe seam.
#include "engine/apply/fs_keeps.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/fs/fsops.h"
#include "fs/fsops_testutil.h"

namespace tovik::apply {
namespace {

using testutil::TempDir;

// The tests look for leftovers by listing whole folders, so what they check does not depend on
// this text.
const std::string kPrefix = ".tovik-tmp-00112233445566778899aabbccddeeff-";

// Members are built in the order they are declared, and the order matters: open() needs `tmp`, and
// `probe_root` keeps a pointer to `root`. A copied or moved KeptDisk would leave that pointer
// aimed at the old object, so each test uses its own in place.
struct KeptDisk {
  TempDir tmp;
  fsops::Dir root;
  ProbeRoot probe_root;

  KeptDisk() : root(open()) {
    probe_root.dir = &root;
    probe_root.temp_prefix = kPrefix;
  }
  // Runs while `root` is still being constructed, so it may touch only `tmp`. Both folders are
  // made before the root is opened: ".tovik" is the state folder and "A" a folder that metadata
  // can arrive in.
  fsops::Dir open() {
    std::filesystem::create_directories(tmp / ".tovik");
    std::filesystem::create_directories(tmp / "A");
    return fsops::Dir::open(tmp.path()).take();
  }
  // directory_iterator passes over "." and ".." but reports other dot names, so a forgotten
  // temporary entry would show up here.
  std::vector<std::string> names_in(const std::string& folder) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp / folder))
      out.push_back(e.path().filename().string());
    return out;
  }
  // Keeps the nanoseconds, so that a folder time moved by less than a second still compares
  // unequal.
  Timestamp mtime_of(const std::string& folder) const {
    struct stat st {};
    ::lstat((tmp / folder).c_str(), &st);
    return Timestamp{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  }
};

// The nanoseconds reach down to the last digit, so a coarser file system shows: kept to
// microseconds, 123456789 would come back as 123456000.
Metadata wanted(std::uint32_t mode) {
  Metadata m;
  m.mode = mode;
  m.mtime = Timestamp{1234567890, 123456789};
  return m;
}

TEST(WhatArrives, AFileProbedInItsFolderLeavesTheFolderAsItWas) {
  KeptDisk d;
  // An old folder time, so that a probe would move it visibly.
  ASSERT_TRUE(d.root.set_mtime("A", Timestamp{1000000000, 5}));
  const auto out = what_arrives(d.probe_root, wanted(0640), Content::file(0, Hash{}),
                                ApplyPolicy::defaults(), Path{Name::trusted("A")});
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_TRUE(*out);
  // The mask leaves the permission and special bits, so the comparison holds whether or not the
  // mode carries file type bits.
  EXPECT_EQ((*out)->metadata.mode & 07777, 0640u);
  EXPECT_EQ((*out)->metadata.mtime, (Timestamp{1234567890, 123456789}));
  // Precision 1 goes with the time above coming back to the nanosecond; a temporary folder on a
  // coarser file system would fail both checks.
  EXPECT_EQ((*out)->metadata.time_precision_ns, 1u);
  EXPECT_TRUE((*out)->not_applied.empty());
  EXPECT_TRUE(d.names_in("A").empty());
  EXPECT_TRUE(d.names_in(".tovik").empty());
  // Making and removing an entry sets a folder's time to now, so a probe in "A" passes only if the
  // old time is put back afterwards.
  EXPECT_EQ(d.mtime_of("A"), (Timestamp{1000000000, 5}));
}

TEST(WhatArrives, ALinkWithoutAFolderIsProbedInTheStateFolder) {
  KeptDisk d;
  // No folder is given, so the state folder is the place left to ask. The mode of a link goes
  // unchecked here; the time is what this test follows.
  const auto out = what_arrives(d.probe_root, wanted(0777), Content::symlink("somewhere"),
                                ApplyPolicy::defaults(), std::nullopt);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_TRUE(*out);
  EXPECT_EQ((*out)->metadata.mtime, (Timestamp{1234567890, 123456789}));
  EXPECT_TRUE(d.names_in(".tovik").empty());
}

TEST(WhatArrives, FoldersAreNotAsked) {
  KeptDisk d;
  const auto out = what_arrives(d.probe_root, wanted(0755), Content::dir(),
                                ApplyPolicy::defaults(), Path{Name::trusted("A")});
  ASSERT_TRUE(out);
  // Success with an empty optional means that nothing was asked, which callers must tell apart
  // from a failed probe.
  EXPECT_FALSE(*out);
}

TEST(WhatArrives, AMissingFolderIsAnError) {
  KeptDisk d;
  const auto out = what_arrives(d.probe_root, wanted(0644), Content::file(0, Hash{}),
                                ApplyPolicy::defaults(), Path{Name::trusted("gone")});
  ASSERT_FALSE(out);
  // Unlike a folder that cannot be written, a missing one does not send the probe to the state
  // folder: the system error reaches the caller.
  EXPECT_TRUE(out.error().has_code(ENOENT));
}

// A folder this process may not write: read-only by its mode, or, for a
// user who may write any folder, immutable where the file system allows.
class Unwritable {
 public:
  explicit Unwritable(const std::string& path) : path_(path) {
    ::chmod(path_.c_str(), 0555);
    // The mode bits do not hold back a superuser, for whom access() still reports the folder
    // writable; that case goes on to the immutable flag.
    if (::access(path_.c_str(), W_OK) != 0) {
      ok_ = true;
      return;
    }
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    // The flags are read first and one bit is added, so the folder's other flags survive. If
    // either ioctl fails, ok_ stays false and the test is skipped.
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      ok_ = immutable_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  // The order matters: an immutable folder refuses chmod, so the flag is cleared before the mode
  // is restored. Without both steps the temporary folder could not be cleaned up.
  ~Unwritable() {
    if (immutable_) {
      int flags = 0;
      ::ioctl(fd_, FS_IOC_GETFLAGS, &flags);
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
    ::chmod(path_.c_str(), 0755);
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  // Stays -1 when the mode alone was enough; otherwise it is held open so that the destructor can
  // clear the flag through it.
  int fd_ = -1;
  bool ok_ = false;
  bool immutable_ = false;
};

TEST(WhatArrives, AFolderThatCannotBeWrittenSendsTheProbeToTheStateFolder) {
  KeptDisk d;
  std::filesystem::create_directories(d.tmp / "R");
  const Timestamp before = d.mtime_of("R");
  // Declared outside the block so that the folder is writable again before the checks. It starts
  // as an empty answer, which the checks below would reject.
  Result<std::optional<Probed>> out = std::optional<Probed>{};
  {
    Unwritable guard(d.tmp / "R");
    if (!guard.ok()) GTEST_SKIP() << "no folder here can be made unwritable for this user";
    out = what_arrives(d.probe_root, wanted(0600), Content::file(0, Hash{}),
                       ApplyPolicy::defaults(), Path{Name::trusted("R")});
  }
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_TRUE(*out);
  EXPECT_EQ((*out)->metadata.mode & 07777, 0600u);
  EXPECT_TRUE(d.names_in("R").empty());
  EXPECT_TRUE(d.names_in(".tovik").empty());
  EXPECT_EQ(d.mtime_of("R"), before);
}

// The arrival step over scanned entries, with answers given by the test.
TEST(ArrivedMetadata, AsksOnlyWhereTheContentLandedWithOtherMetadata) {
  // The ids differ only in their last byte, and the questions are expected in the order of these
  // numbers.
  const auto id = [](unsigned n) {
    ObjectId i;
    i.bytes()[15] = static_cast<std::uint8_t>(n);
    return i;
  };
  const Content file = Content::file(3, Hash::of("abc"));
  std::map<ObjectId, Arriving> arriving;
  std::map<ObjectId, scan::Scanned> scanned;
  // Fills both maps for one object: what was to arrive, with mode 0644, and what the scan found.
  // The times are equal, so metadata differs only where found_mode is not 0644.
  const auto add = [&](unsigned n, const Content& arrives, const Content& found,
                       std::uint32_t found_mode, std::vector<Path> paths) {
    Arriving a;
    a.object = id(n);
    a.body = RevisionBody{arrives, wanted(0644)};
    arriving[id(n)] = a;
    scan::Scanned s;
    s.content = found;
    s.metadata = wanted(found_mode);
    s.paths = std::move(paths);
    scanned[id(n)] = s;
  };
  const Path in_b{Name::trusted("B"), Name::trusted("f")};
  add(1, file, file, 0600, {in_b, Path{Name::trusted("g")}});  // asked, in B
  add(2, file, Content::file(4, Hash::of("abcd")), 0600, {in_b});  // other content
  add(3, file, file, 0644, {in_b});  // same metadata
  add(4, Content::symlink("t"), Content::symlink("t"), 0600, {Path{Name::trusted("l")}});
  add(5, file, file, 0600, {});  // no path: no folder
  Arriving unseen;
  unseen.object = id(6);
  arriving[id(6)] = unseen;  // not found by the scan

  for (const bool in_state_folder : {false, true}) {
    SCOPED_TRACE(in_state_folder);
    std::vector<std::pair<std::optional<Path>, ObjectKind>> asked;
    const auto out = arrived_metadata(
        arriving, scanned, in_state_folder,
        [&](const Metadata& m, const Content& c,
            const std::optional<Path>& folder) -> Result<std::optional<Probed>> {
          asked.emplace_back(folder, c.kind());
          Probed p;
          p.metadata = m;
          // The answer differs from the metadata asked about, so the result shows whether it was
          // taken from the probe or copied from `arriving`.
          p.metadata.mtime.nsec = 0;  // this file system keeps whole seconds
          return std::optional<Probed>(p);
        });
    ASSERT_TRUE(out);
    using Asked = std::vector<std::pair<std::optional<Path>, ObjectKind>>;
    // Object 1 has the paths B/f and g, and the first one picks the folder, B. An empty Path means
    // the root itself, which is not the same as nullopt, no folder at all.
    const std::optional<Path> b = in_state_folder ? std::nullopt : std::optional<Path>(Path{Name::trusted("B")});
    const std::optional<Path> top = in_state_folder ? std::nullopt : std::optional<Path>(Path{});
    // The whole list is compared, so a question about object 2, 3 or 6 would fail here as well as
    // a wrong folder or order.
    EXPECT_EQ(asked, (Asked{{b, ObjectKind::File}, {top, ObjectKind::Symlink},
                            {std::nullopt, ObjectKind::File}}));
    ASSERT_EQ(out->size(), 3u);
    EXPECT_EQ(out->at(id(1)).mtime, (Timestamp{1234567890, 0}));
    EXPECT_TRUE(out->count(id(4)) && out->count(id(5)));
  }

  // A failing probe fails the whole step. Object 1 is asked first, so the error names its first
  // path, B/f, while the EIO beneath stays readable through the added context.
  const auto failed = arrived_metadata(
      arriving, scanned, false,
      [](const Metadata&, const Content&, const std::optional<Path>&) -> Result<std::optional<Probed>> {
        return Error::os(EIO);
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().frames().back().text,
            "B/f: asking this filesystem what it makes of what arrived before an interrupted sync");
  EXPECT_TRUE(failed.error().has_code(EIO));
}

}  // namespace
}  // namespace tovik::apply
