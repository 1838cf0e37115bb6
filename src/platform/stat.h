// The status of an entry with its birth time, in one call.
#pragma once

#include <cstdint>

namespace tovik::platform {

struct FileTime {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
};

struct FileStat {
  std::uint32_t mode = 0;  // type and permission bits, as st_mode
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t nlink = 0;
  std::uint64_t size = 0;
  FileTime mtime;
  FileTime ctime;
  bool has_btime = false;  // false where the file system keeps no birth time
  FileTime btime;
};

// The entry `name` of the folder dirfd, without following a symbolic link
// at the name. 0 on success, -1 with errno set.
int stat_at(int dirfd, const char* name, FileStat& out);

// The open file fd.
int stat_fd(int fd, FileStat& out);

}  // namespace tovik::platform
