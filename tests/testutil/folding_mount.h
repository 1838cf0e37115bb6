// A folder on a file system that folds names, for the tests that need a disk
// taking `Notes.txt` and `notes.txt`, or the composed and decomposed forms
// of `café`, for one entry: the test build's foldfs (a FUSE file system over
// a temporary folder) mounted for the life of the object. Where FUSE cannot
// be mounted (no /dev/fuse, no right to mount, foldfs not built) the mount
// is absent and `reason()` says why, for the test to skip with.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testutil/temp_dir.h"

namespace tovik::testutil {

inline const std::string kFoldfs = TOVIK_BINARY_DIR "/tools/foldfs/foldfs";

class FoldingMount {
 public:
  FoldingMount() {
    if (::access(kFoldfs.c_str(), X_OK) != 0) {
      reason_ = "foldfs was not built (libfuse3 or ICU missing)";
      return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      reason_ = "no /dev/fuse here";
      return;
    }
    const std::string log = log_ / "foldfs.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      // The file system goes with the test that mounted it, however it ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execl(kFoldfs.c_str(), kFoldfs.c_str(), backing_.path().c_str(), point_.path().c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      struct statfs sf {};
      if (::statfs(point_.path().c_str(), &sf) == 0 && sf.f_type == kFuseMagic) {
        mounted_ = true;
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        reason_ = "FUSE cannot be mounted here: " + s.str();
        while (!reason_.empty() && reason_.back() == '\n') reason_.pop_back();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reason_ = "foldfs did not mount in time";
  }
  ~FoldingMount() {
    if (pid_ <= 0) return;
    if (mounted_ && ::umount2(point_.path().c_str(), 0) != 0) ::umount2(point_.path().c_str(), MNT_DETACH);
    if (!mounted_) ::kill(pid_, SIGTERM);
    // Unmounted, the file system ends by itself; one that does not is ended.
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  FoldingMount(const FoldingMount&) = delete;
  FoldingMount& operator=(const FoldingMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  const std::string& path() const { return point_.path(); }
  std::string operator/(const std::string& name) const { return point_ / name; }

 private:
  static constexpr long kFuseMagic = 0x65735546;

  TempDir backing_, point_, log_;
  pid_t pid_ = -1;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace tovik::testutil
