// Durable flushes and holes.
#pragma once

#include <cstdint>

namespace tovik::platform {

// Asks the system to put the file's data and metadata on stable storage,
// the drive's own cache included (on Linux fsync does both). EINTR repeats
// the call. 0 on success, -1 with errno set.
int full_flush(int fd);

// Frees the blocks of [offset, offset + length) without changing the size:
// the range then reads as zeros. 0 on success, -1 with errno set
// (EOPNOTSUPP where the file system cannot punch holes).
int punch_hole(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace tovik::platform
