/*
 * Reads a file in 64 KiB pieces until end of file, keeping a missing file apart from an empty one,
 * which yields an empty string.
 */
#include "protocol/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tovik::files {

Result<std::optional<std::string>> read_if_exists(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error::os(errno, "read " + path);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so it is simply repeated.
      if (errno == EINTR) continue;
      // Saved first, as close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return Error::os(e, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

}  // namespace tovik::files
