// What a file system keeps of file times and of sparse files.
#pragma once

#include <cstdint>

namespace tovik::platform {

// The grain, in nanoseconds, of the file times kept by the file system that
// holds the open descriptor: 2,000,000,000 for the FAT family (two-second
// modification times), 1 for every other file system and when the system
// cannot say.
std::uint32_t time_precision_ns(int fd);

// Whether the file system that holds the open descriptor keeps the holes of
// a sparse file without storing them: false for the FAT family, exFAT and
// HFS, which fill a file's unwritten ranges with stored zeros; true for every
// other file system and when the system cannot say.
bool keeps_holes(int fd);

}  // namespace tovik::platform
