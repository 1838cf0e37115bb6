#include "platform/rename.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace tovik::platform {
namespace {

long renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  return ::syscall(SYS_renameat2, fromfd, from, tofd, to, flags);
}

// Whether the file system holding the folder `dirfd` renames exclusively,
// tried once per file system with a scratch file of its own: true, false, or
// none when it cannot be told (the folder refuses new entries).
std::optional<bool> probe_exclusive(int dirfd) {
  static std::atomic<unsigned> counter{0};
  const std::string base = ".tovik-rename-probe-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  const std::string moved = base + "-moved";
  const int fd = ::openat(dirfd, base.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  std::optional<bool> answer;
  if (renameat2(dirfd, base.c_str(), dirfd, moved.c_str(), RENAME_NOREPLACE) == 0) {
    answer = true;
    ::unlinkat(dirfd, moved.c_str(), 0);
  } else {
    if (errno == EINVAL) answer = false;
    ::unlinkat(dirfd, base.c_str(), 0);
  }
  return answer;
}

bool renames_exclusively(int dirfd) {
  struct stat st;
  if (::fstatat(dirfd, "", &st, AT_EMPTY_PATH) != 0) return true;
  static std::mutex mu;
  static std::map<dev_t, bool> known;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = known.find(st.st_dev); it != known.end()) return it->second;
  }
  const std::optional<bool> answer = probe_exclusive(dirfd);
  if (!answer) return true;
  std::lock_guard<std::mutex> lock(mu);
  known[st.st_dev] = *answer;
  return *answer;
}

// The folder `to` is created in, opened, or -1.
int parent_of(int tofd, const char* to) {
  const std::string path(to);
  const std::size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return ::openat(tofd, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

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
  if (renameat2(fromfd, from, tofd, to, sys) == 0) return 0;
  // EINVAL has two causes: a rename no rename may do (a folder into itself
  // or its own descendant), or a file system that does not know the flag.
  // For the exclusive rename the second reads as the missing call; the
  // exchange keeps EINVAL, which callers take as "no exchange here".
  if (flags == kRenameExcl && errno == EINVAL) {
    const int dirfd = parent_of(tofd, to);
    const bool exclusive = dirfd < 0 || renames_exclusively(dirfd);
    if (dirfd >= 0) ::close(dirfd);
    errno = exclusive ? EINVAL : ENOSYS;
  }
  return -1;
}

}  // namespace tovik::platform
