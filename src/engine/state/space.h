// Full disks and free space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/error.h"

namespace tovik::fsops {
class Dir;
}

namespace tovik::state {

// True when the error or any cause in its chain is a failure of the disk
// being full: a SQLite failure whose primary result code is SQLITE_FULL, or
// a system error ENOSPC or EDQUOT. Messages are never looked at.
bool is_disk_full(const Error& error);

// What a user is told of a full disk, wherever a sync meets it: a sync
// that stops there has changed nothing it cannot take up again, and every
// file it had not yet taken stays where it was.
inline constexpr std::string_view kDiskFull = "this disk is full: nothing was lost; free space and sync again";

// A full disk (is_disk_full holds for `error`) as the one error a user is
// shown: kDiskFull alone, over the kind and number of the failure, so that
// is_disk_full still holds for it and a SQLite failure reads as a system's.
Error disk_full(const Error& error);

// The bytes available to unprivileged users on the file system that holds
// the folder (saturating), or none when it cannot be told; a caller then
// skips its check of room.
std::optional<std::uint64_t> free_space(const std::string& folder);
std::optional<std::uint64_t> free_space(const fsops::Dir& folder);

}  // namespace tovik::state
