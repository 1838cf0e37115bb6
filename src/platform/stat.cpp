#include "platform/stat.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace tovik::platform {
namespace {

constexpr unsigned kWanted = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID |
                             STATX_MTIME | STATX_CTIME | STATX_INO | STATX_SIZE | STATX_BTIME;

FileTime time_of(const struct statx_timestamp& t) {
  return FileTime{static_cast<std::int64_t>(t.tv_sec), t.tv_nsec};
}

int stat_with(int dirfd, const char* name, int flags, FileStat& out) {
  struct statx sx;
  if (::statx(dirfd, name, flags | AT_STATX_SYNC_AS_STAT, kWanted, &sx) != 0) return -1;
  out.mode = sx.stx_mode;
  out.uid = sx.stx_uid;
  out.gid = sx.stx_gid;
  // The same number that stat(2) reports in st_dev.
  out.dev = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  out.ino = sx.stx_ino;
  out.nlink = sx.stx_nlink;
  out.size = sx.stx_size;
  out.mtime = time_of(sx.stx_mtime);
  out.ctime = time_of(sx.stx_ctime);
  out.has_btime = (sx.stx_mask & STATX_BTIME) != 0;
  out.btime = out.has_btime ? time_of(sx.stx_btime) : FileTime{};
  return 0;
}

}  // namespace

int stat_at(int dirfd, const char* name, FileStat& out) {
  if (name[0] == '\0') {
    // An empty name would stat the folder itself with AT_EMPTY_PATH, or
    // fail with ENOENT without it: keep the latter.
    errno = ENOENT;
    return -1;
  }
  return stat_with(dirfd, name, AT_SYMLINK_NOFOLLOW, out);
}

int stat_fd(int fd, FileStat& out) { return stat_with(fd, "", AT_EMPTY_PATH, out); }

}  // namespace tovik::platform
