/*
 * Recognises a full disk from the kinds and codes in an error's chain of causes, rebuilds such an
 * error in the single form a user is shown, and asks the file system how much room is left. Both
 * free_space overloads turn a failed query into none and share one product that cannot wrap.
 */
#include "engine/state/space.h"

#include <cerrno>
#include <limits>
#include <sqlite3.h>
#include <sys/statvfs.h>

#include "engine/fs/fsops.h"

namespace tovik::state {
namespace {

std::optional<std::uint64_t> available(const struct statvfs& sv) {
  auto frsize = static_cast<std::uint64_t>(sv.f_frsize);
  auto bavail = static_cast<std::uint64_t>(sv.f_bavail);
  // Dividing first tests for overflow without causing it: with 4096-byte units, 2^52 - 1 free
  // units are still multiplied, and 2^52 or more give the largest 64-bit value.
  if (frsize != 0 && bavail > std::numeric_limits<std::uint64_t>::max() / frsize)
    return std::numeric_limits<std::uint64_t>::max();
  return frsize * bavail;
}

}  // namespace

bool is_disk_full(const Error& error) {
  for (const Error::Frame& f : error.frames()) {
    if (f.kind == ErrorKind::Sqlite && (f.code & 0xff) == SQLITE_FULL) return true;
    if (f.kind == ErrorKind::Os && (f.code == ENOSPC || f.code == EDQUOT)) return true;
  }
  return false;
}

Error disk_full(const Error& error) {
  for (const Error::Frame& f : error.frames()) {
    if (f.kind == ErrorKind::Sqlite && (f.code & 0xff) == SQLITE_FULL)
      return Error(ErrorKind::Sqlite, {}, f.code).context(std::string(kDiskFull));
    if (f.kind == ErrorKind::Os && (f.code == ENOSPC || f.code == EDQUOT))
      return Error(ErrorKind::Os, {}, f.code).context(std::string(kDiskFull));
  }
  // No frame matched; ENOSPC keeps is_disk_full true for the result.
  return Error(ErrorKind::Os, {}, ENOSPC).context(std::string(kDiskFull));
}

std::optional<std::uint64_t> free_space(const std::string& folder) {
  if (folder.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs sv;
  if (::statvfs(folder.c_str(), &sv) != 0) return std::nullopt;
  return available(sv);
}

std::optional<std::uint64_t> free_space(const fsops::Dir& folder) {
  struct statvfs sv;
  if (::fstatvfs(folder.fd(), &sv) != 0) return std::nullopt;
  return available(sv);
}

}  // namespace tovik::state
