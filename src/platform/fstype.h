// What a file system keeps of file times.
#pragma once

#include <cstdint>

namespace tovik::platform {

// The grain, in nanoseconds, of the file times kept by the file system that
// holds the open descriptor: 2,000,000,000 for the FAT family (two-second
// modification times), 1 for every other file system and when the system
// cannot say.
std::uint32_t time_precision_ns(int fd);

}  // namespace tovik::platform
