#include "platform/rename.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace tovik::platform {

int rename_at(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  if (flags == 0) return ::renameat(fromfd, from, tofd, to);
  unsigned sys;
  if (flags == kRenameExcl)
    sys = RENAME_NOREPLACE;
  else if (flags == kRenameSwap)
    sys = RENAME_EXCHANGE;
  else {
    errno = EINVAL;
    return -1;
  }
  long r = ::syscall(SYS_renameat2, fromfd, from, tofd, to, sys);
  if (r == 0) return 0;
  // EINVAL from renameat2 with a flag is a file system that does not know
  // it. For the exclusive rename that reads as the missing call; the
  // exchange keeps EINVAL, which callers take as "no exchange here".
  if (flags == kRenameExcl && errno == EINVAL) errno = ENOSYS;
  return -1;
}

}  // namespace tovik::platform
