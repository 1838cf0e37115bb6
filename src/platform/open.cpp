#include "platform/open.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace tovik::platform {

int open_at(int dirfd, const char* name, int flags, unsigned mode) {
  int fd = ::openat(dirfd, name, flags, static_cast<mode_t>(mode));
  if (fd >= 0) return fd;
  int err = errno;
  if (err == ENOTDIR && (flags & O_NOFOLLOW) && (flags & O_DIRECTORY)) {
    // Only the last component is looked at: names here are single
    // components, so ENOTDIR means the entry itself is not a folder.
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
  }
  errno = err;
  return -1;
}

}  // namespace tovik::platform
