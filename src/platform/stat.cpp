/*
 * Fills a Stat from a single statx call, so the birth time comes with the other fields. stat_at
 * and stat_fd differ only in the name and flags they hand to stat_with, which makes the call and
 * converts the result. On failure the caller's Stat is left untouched.
 */
#include "platform/stat.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace tovik::platform {
namespace {

constexpr unsigned kWanted = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID |
                             STATX_MTIME | STATX_CTIME | STATX_INO | STATX_SIZE | STATX_BTIME;

Timestamp time_of(const struct statx_timestamp& t) {
  return Timestamp{static_cast<std::int64_t>(t.tv_sec), t.tv_nsec};
}

EntryKind kind_of(std::uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return EntryKind::File;
    case S_IFDIR: return EntryKind::Dir;
    case S_IFLNK: return EntryKind::Symlink;
    case S_IFIFO: return EntryKind::Fifo;
    case S_IFSOCK: return EntryKind::Socket;
    case S_IFCHR: return EntryKind::CharDevice;
    case S_IFBLK: return EntryKind::BlockDevice;
    default: return EntryKind::Other;
  }
}

int stat_with(int dirfd, const char* name, int flags, Stat& out) {
  struct statx sx;
  if (::statx(dirfd, name, flags | AT_STATX_SYNC_AS_STAT, kWanted, &sx) != 0) return -1;
  out.kind = kind_of(sx.stx_mode);
  // The file type bits are dropped because kind already carries them: 0100644 becomes File with
  // mode 0644.
  out.mode = sx.stx_mode & 07777;
  out.uid = sx.stx_uid;
  out.gid = sx.stx_gid;
  // The same number that stat(2) reports in st_dev.
  out.dev = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  out.ino = sx.stx_ino;
  out.nlink = sx.stx_nlink;
  out.size = sx.stx_size;
  out.mtime = time_of(sx.stx_mtime);
  out.ctime = time_of(sx.stx_ctime);
  // A reused Stat may hold an earlier birth time, so it is cleared first and set only when the
  // returned mask says the kernel filled the field.
  out.btime.reset();
  if (sx.stx_mask & STATX_BTIME) out.btime = time_of(sx.stx_btime);
  return 0;
}

}  // namespace

int stat_at(int dirfd, const char* name, Stat& out) {
  if (name[0] == '\0') {
    // An empty name would stat the folder itself with AT_EMPTY_PATH, or
    // fail with ENOENT without it: keep the latter.
    errno = ENOENT;
    return -1;
  }
  return stat_with(dirfd, name, AT_SYMLINK_NOFOLLOW, out);
}

// Goes straight to stat_with, since stat_at refuses the empty name that AT_EMPTY_PATH needs to
// mean fd itself.
int stat_fd(int fd, Stat& out) { return stat_with(fd, "", AT_EMPTY_PATH, out); }

}  // namespace tovik::platform
