/*
 * Decides whether differently spelled names mean one entry, and finds the entry for a name. The
 * disk is judged by its file system type and then by the folder's flag; a given rule compares keys
 * instead, over a sorted listing when the exact name is missing.
 */
#include "platform/fold.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace tovik::platform {
namespace {

constexpr long kMsdosMagic = 0x4d44;
constexpr long kExfatMagic = 0x2011BAB0;
// The flag a case-folding folder carries (chattr +F).
constexpr unsigned long kCasefoldFlag = 0x40000000;

// The folder's entry names, "." and ".." left out, sorted bytewise; -1 on
// failure with errno set.
int list_names(int dirfd, std::vector<std::string>& out) {
  // A descriptor of its own, because closedir closes it and reading moves its position; `dirfd`
  // stays untouched.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  // readdir returns null both at the end and on failure; only errno tells them apart.
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
    std::string_view n = d->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  int e = errno;
  ::closedir(dir);
  if (e != 0) {
    errno = e;
    return -1;
  }
  std::sort(out.begin(), out.end());
  return 0;
}

}  // namespace

bool folds_names(int dirfd) {
  struct statfs sf;
  if (::fstatfs(dirfd, &sf) == 0) {
    long type = static_cast<long>(sf.f_type);
    if (type == kMsdosMagic || type == kExfatMagic) return true;
  }
  unsigned long flags = 0;
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  ::close(fd);
  return rc == 0 && (flags & kCasefoldFlag) != 0;
}

bool same_name(std::string_view a, std::string_view b, const FoldRule* rule) {
  if (a == b) return true;
  return rule != nullptr && (*rule)(a) == (*rule)(b);
}

int stat_same_name(int dirfd, std::string_view name, Stat& out, const FoldRule* rule) {
  std::string own(name);
  // A zero byte would cut the name short in the system call: "a", zero, "b" would look up "a".
  if (own.empty() || own.find('\0') != std::string::npos) {
    errno = ENOENT;
    return -1;
  }
  if (stat_at(dirfd, own.c_str(), out) == 0) return 0;
  // Only a missing entry leads to the listing; other errors go back as they are.
  if (rule == nullptr || errno != ENOENT) return -1;
  std::vector<std::string> names;
  if (list_names(dirfd, names) != 0) return -1;
  std::string key = (*rule)(own);
  // With ASCII folding, "readme" finds "README" before "Readme", as capitals sort first.
  for (const std::string& n : names) {
    if ((*rule)(n) == key) return stat_at(dirfd, n.c_str(), out);
  }
  errno = ENOENT;
  return -1;
}

std::string fold_ascii_case(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tovik::platform
