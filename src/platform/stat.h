// The status of an entry with its birth time, in one call.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/metadata.h"

namespace tovik::platform {

enum class EntryKind : std::uint8_t { File, Dir, Symlink, Fifo, Socket, CharDevice, BlockDevice, Other };

// One entry's status, taken without following a link at the entry.
struct Stat {
  EntryKind kind = EntryKind::Other;
  std::uint32_t mode = 0;  // mode & 0o7777: permissions, set-id and sticky bits
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t nlink = 0;
  std::uint64_t size = 0;
  Timestamp mtime;
  Timestamp ctime;
  std::optional<Timestamp> btime;  // none where the file system keeps no birth time
};

// The entry `name` of the folder dirfd, without following a symbolic link
// at the name. 0 on success, -1 with errno set.
int stat_at(int dirfd, const char* name, Stat& out);

// The open file fd.
int stat_fd(int fd, Stat& out);

}  // namespace tovik::platform
