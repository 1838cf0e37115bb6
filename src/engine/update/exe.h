// The running executable: where it is, how to recognise it on disk, and
// starting it again in place of this process.
//
// The stamp is taken once, first thing at start-up, so that it describes the
// program actually running; comparing it later with the file on disk tells
// whether the program was replaced (by an update or by hand).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "protocol/error.h"

namespace tovik::update {

// What tells two versions of a file apart: modification time in
// nanoseconds since the epoch (0 before it), inode and size.
struct FileStamp {
  std::uint64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of a path, following symbolic links; none when its metadata
// cannot be read.
std::optional<FileStamp> file_stamp(const std::string& path);

// The running executable's canonical path, found once per process; none
// when it cannot be found.
const std::optional<std::string>& exe_path();

// The stamp of exe_path, taken on the first call and kept.
const std::optional<FileStamp>& exe_stamp();

// Remembers the arguments this process was started with, for restart.
void keep_arguments(std::span<const std::string> argv);

// Replaces this process with the program at exe_path, with the same
// arguments and environment. Returns only on failure.
Error restart();

}  // namespace tovik::update
