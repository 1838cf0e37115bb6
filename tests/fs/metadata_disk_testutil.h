// Helpers of the metadata tests that work on real files: a fixture with a
// temporary folder and its Dir, raw attribute calls, and a small private
// tmpfs with options of the test's choosing (on fsops_testutil.h's Mount).
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "engine/fs/fsops.h"
#include "engine/fs/metadata.h"
#include "fs/fsops_testutil.h"

namespace tovik::engine::metadata::testing {

// Raw attribute calls by the system's own names, never following a link.
inline std::optional<std::string> get_raw(const std::string& path, const std::string& attr) {
  char buf[65536];
  ssize_t n = ::lgetxattr(path.c_str(), attr.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}
inline int set_raw(const std::string& path, const std::string& attr, const std::string& value) {
  return ::lsetxattr(path.c_str(), attr.c_str(), value.data(), value.size(), 0);
}

inline void set_times(const std::string& path, Timestamp mtime) {
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = mtime.sec;
  ts[1].tv_nsec = mtime.nsec;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
}

inline struct stat lstat_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

// A tmpfs mounted with the given options (testutil::Mount).
class Mount : public tovik::testutil::Mount {
 public:
  explicit Mount(const std::string& options) : tovik::testutil::Mount("tmpfs", options) {}
};

class MetadataDiskTest : public ::testing::Test {
 protected:
  void SetUp() override { open(tmp.path()); }
  void open(const std::string& folder) {
    auto d = fsops::Dir::open(folder);
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    dir.emplace(std::move(d).take());
  }
  std::string path(const std::string& name) const { return tmp / name; }
  void make_file(const std::string& name, mode_t mode = 0644) {
    tovik::testutil::write_file(path(name), "contents of " + name);
    ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
  }
  fsops::Stat stat(const std::string& name) {
    auto st = dir->stat(name);
    EXPECT_TRUE(st.ok()) << st.error().to_string();
    return st.ok() ? *st : fsops::Stat{};
  }
  Metadata capture_of(const std::string& name, std::vector<std::string>* notes_out = nullptr) {
    std::vector<std::string> notes;
    Metadata m = capture(*dir, name, stat(name), names, 1, notes);
    if (notes_out)
      *notes_out = notes;
    else
      EXPECT_TRUE(notes.empty()) << notes.front();
    return m;
  }
  // Applies and expects no full disk; returns the failure texts.
  std::vector<std::string> apply(const std::string& name, ObjectKind kind, const Metadata& arriving,
                                 const Metadata* earlier, const ApplyPolicy& policy) {
    auto r = apply_unless_full(*dir, name, kind, arriving, earlier, policy, names);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : std::vector<std::string>{"full disk"};
  }

  tovik::testutil::TempDir tmp;
  std::optional<fsops::Dir> dir;
  OwnerNames names;
};

inline RecordKey xattr_key(const std::string& name) { return RecordKey{"macos.xattr", name}; }

}  // namespace tovik::engine::metadata::testing
