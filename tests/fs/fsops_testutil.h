// Helpers for tests that work on real folders: a fresh temporary folder
// removed at the end, files written and read whole, and a small private
// tmpfs that a test can fill.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

#include "testutil/temp_dir.h"

namespace tovik::testutil {

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A small file system of its own (a tmpfs of a given size, a ramfs without
// extended attributes) mounted on a fresh folder. The mount is made in a
// mount namespace of this process's own where the system allows one, so it
// goes away with the process whatever happens; it is unmounted at the end in
// any case. `reason()` says why there is none when mounting failed.
class Mount {
 public:
  Mount(const std::string& type, const std::string& options) {
    if (::geteuid() != 0) {
      reason_ = "mounting a " + type + " needs root";
      return;
    }
    static bool private_ns = [] {
      if (::unshare(CLONE_NEWNS) != 0) return false;
      return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    (void)private_ns;
    if (::mount(type.c_str(), dir_.path().c_str(), type.c_str(), 0, options.c_str()) != 0) {
      reason_ = "cannot mount a " + type + " here: " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~Mount() {
    if (mounted_ && ::umount2(dir_.path().c_str(), 0) != 0) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string reason_;
};

class Tmpfs : public Mount {
 public:
  explicit Tmpfs(std::size_t bytes) : Mount("tmpfs", "size=" + std::to_string(bytes) + ",mode=0755") {}
};

}  // namespace tovik::testutil
