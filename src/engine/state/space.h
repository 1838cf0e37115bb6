// Full disks and free space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/error.h"

namespace tovik::fsops {
class Dir;
}

namespace tovik::state {

// True when the error or any cause in its chain is a failure of the disk
// being full: a SQLite failure whose primary result code is SQLITE_FULL, or
// a system error ENOSPC or EDQUOT. Messages are never looked at.
bool is_disk_full(const Error& error);

// The bytes available to unprivileged users on the file system that holds
// the folder (saturating), or none when it cannot be told; a caller then
// skips its check of room.
std::optional<std::uint64_t> free_space(const std::string& folder);
std::optional<std::uint64_t> free_space(const fsops::Dir& folder);

}  // namespace tovik::state
