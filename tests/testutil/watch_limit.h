// inotify_add_watch(2) with a limit on watches of the test's choosing: past
// it, ENOSPC, as when the system's limit is reached.
#pragma once

#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace tovik::testutil {

// How many more watches may be added.
inline std::atomic<int> watches_left{0};

inline int limited_add_watch(int fd, const char* path, std::uint32_t mask) {
  if (watches_left.fetch_sub(1) <= 0) {
    errno = ENOSPC;
    return -1;
  }
  return ::inotify_add_watch(fd, path, mask);
}

}  // namespace tovik::testutil
