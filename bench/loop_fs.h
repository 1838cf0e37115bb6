// A fresh ext4 file system on a loop device, for benchmarks that make and
// drop hundreds of thousands of files: this machine's root file system is
// mounted with "discard", which makes removing them take minutes. The image
// is a sparse file under `tmp`; the file system is mounted in a private
// mount namespace of this process (its children see it too) and everything
// goes with the object, or with the process when it is killed (only the
// empty mount point stays then). Only root can do this: mounted() says whether it
// worked, and the caller then works in `tmp` instead.
#pragma once

#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"

namespace bench {

class LoopFs {
 public:
  LoopFs(const std::string& tmp, long long bytes) {
    if (::geteuid() != 0) return;
    image_ = tmp + "/tovik-bench-image-XXXXXX";
    const int fd = ::mkstemp(image_.data());
    if (fd < 0) return;
    const bool sized = ::ftruncate(fd, bytes) == 0;
    ::close(fd);
    if (!sized) return;
    FILE* p = ::popen(("losetup -f --show " + image_ + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return;
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, p) != nullptr) device_ = std::string(buf, std::strcspn(buf, "\n"));
    ::pclose(p);
    if (device_.empty()) return;
    if (run({"mkfs.ext4", "-q", "-F", "-i", "8192", "-E", "nodiscard", device_.c_str()}) != 0) return;
    mount_ = tmp + "/tovik-bench-mnt-XXXXXX";
    if (::mkdtemp(mount_.data()) == nullptr) return;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    mounted_ = ::mount(device_.c_str(), mount_.c_str(), "ext4", 0, nullptr) == 0;
    if (!mounted_) return;
    // The device goes when its file system is unmounted, and the image
    // when the device goes, so that a killed run leaves neither behind.
    run({"losetup", "-d", device_.c_str()});
    device_.clear();
    ::unlink(image_.c_str());
    image_.clear();
  }
  ~LoopFs() {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
    if (!mount_.empty()) ::rmdir(mount_.c_str());
    if (!device_.empty()) run({"losetup", "-d", device_.c_str()});
    if (!image_.empty()) ::unlink(image_.c_str());
  }
  LoopFs(const LoopFs&) = delete;
  LoopFs& operator=(const LoopFs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& path() const { return mount_; }

 private:
  static int run(std::vector<const char*> argv) {
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0)
      return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string image_, device_, mount_;
  bool mounted_ = false;
};

}  // namespace bench
