/*
 * Wraps fsync and fallocate, reporting failure through errno.
 */
#include "platform/flush.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace tovik::platform {

int full_flush(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int punch_hole(int fd, std::uint64_t offset, std::uint64_t length) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // Subtracting instead of adding keeps a huge offset and length from wrapping past the check.
  if (offset > kMax || length > kMax - offset) {
    errno = EINVAL;
    return -1;
  }
  // fallocate rejects a zero length with EINVAL; here it succeeds as nothing to do.
  if (length == 0) return 0;
  return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(length));
}

}  // namespace tovik::platform
