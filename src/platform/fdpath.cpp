/*
 * Builds paths through an open descriptor, which must stay open while they are used.
 */
#include "platform/fdpath.h"

namespace tovik::platform {

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string entry_path(int dirfd, std::string_view name) {
  std::string path = fd_path(dirfd);
  path += '/';
  path += name;
  return path;
}

}  // namespace tovik::platform
