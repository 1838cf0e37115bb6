// Directory handles and file operations.
//
// Every entry of a synced tree is reached through a `Dir`, a handle on one
// open folder, and a single-component name inside it. No operation follows a
// symbolic link at the name: a link where a folder or file is expected is
// seen as a link, never entered, opened, changed through or removed as its
// target. Failures carry the system's error number (`Error::code()`), which
// callers test (EEXIST, ENOENT, ELOOP, ...); callers add their own context.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/stat.h"
#include "protocol/error.h"
#include "protocol/metadata.h"
#include "protocol/name.h"

namespace tovik::fsops {

using platform::EntryKind;

// One entry's status, taken without following a link at the entry: kind,
// permission bits, owner, device and inode, link count, size and times
// (platform::Stat's fields).
struct Stat : platform::Stat {};

// An open file; closes its descriptor when dropped.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports a failure of close (a late write error).
  Result<void> close();

 private:
  int fd_ = -1;
};

// Flags of the flagged rename.
inline constexpr unsigned kRenameSwap = 0x2;  // exchange two existing entries
inline constexpr unsigned kRenameExcl = 0x4;  // never replace: EEXIST

// A handle on one open folder (O_RDONLY, O_DIRECTORY, O_NOFOLLOW, O_CLOEXEC).
// Operations never change the descriptor's state, so one handle may serve
// several threads at once. Move-only; dropping it closes the descriptor.
class Dir {
 public:
  // Opens a folder by path. A symbolic link as the last component fails
  // with ELOOP, another kind of entry with ENOTDIR.
  static Result<Dir> open(const std::string& path);

  Dir(Dir&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  int fd() const { return fd_; }

  // A child folder: ELOOP for a symbolic link, ENOTDIR for a non-folder.
  Result<Dir> open_dir(std::string_view name) const;
  // A descendant folder, one name at a time; no names gives a second,
  // independent handle on this folder. Leaves nothing open on failure.
  Result<Dir> open_path(std::span<const Name> names) const;
  Result<Dir> open_path(std::span<const std::string> names) const;

  // A child opened read-only and non-blocking; ELOOP for a symbolic link.
  Result<File> open_read(std::string_view name) const;
  // A new file opened write-only (mode & 0o7777, subject to the umask);
  // EEXIST when the name exists, a symbolic link included.
  Result<File> create_new(std::string_view name, std::uint32_t mode) const;
  // Opens (creating it when absent, never through a symbolic link) the lock
  // file `name` and takes an exclusive whole-file lock without waiting; a
  // lock held elsewhere fails with EWOULDBLOCK. The lock lasts while the
  // returned file is open.
  Result<File> lock(std::string_view name, std::uint32_t mode) const;

  Result<void> mkdir(std::string_view name, std::uint32_t mode) const;
  // ENOTEMPTY for a folder with entries.
  Result<void> rmdir(std::string_view name) const;
  // Removes a non-folder entry; a symbolic link is removed itself.
  Result<void> unlink(std::string_view name) const;
  Result<void> symlink(std::string_view target, std::string_view name) const;
  // The link's target bytes (EINVAL when the entry is not a link).
  Result<std::string> read_link(std::string_view name) const;
  // A new name for the entry itself: a symbolic link is linked as a link.
  Result<void> hard_link(std::string_view name, const Dir& to, std::string_view new_name) const;

  // Replaces an existing entry at the new name.
  Result<void> rename_over(std::string_view name, const Dir& to, std::string_view new_name) const;
  // Never replaces: EEXIST when the new name exists, and nothing moves.
  Result<void> rename_new(std::string_view name, const Dir& to, std::string_view new_name) const;
  // kRenameExcl as rename_new (ENOSYS where the file system cannot), or
  // kRenameSwap to exchange two existing entries atomically (EINVAL or
  // ENOSYS where no exchange is possible).
  Result<void> rename_flagged(std::string_view name, const Dir& to, std::string_view new_name,
                              unsigned flags) const;

  Result<Stat> stat(std::string_view name) const;
  // ELOOP for a symbolic link, which is left as it is.
  Result<void> chmod(std::string_view name, std::uint32_t mode) const;
  // The entry's own owner, a link's included.
  Result<void> chown(std::string_view name, std::uint32_t uid, std::uint32_t gid) const;
  // Sets the modification time and leaves the access time alone. EINVAL
  // for nanoseconds of a second or more, which the system would read as
  // "now" or "leave as it is".
  Result<void> set_mtime(std::string_view name, Timestamp mtime) const;

  // Entry names, "." and ".." left out, sorted bytewise ascending. Reads
  // through a fresh descriptor, so listings never disturb each other.
  Result<std::vector<std::string>> list() const;

  // Extended attributes of the entry itself, by flat name (see
  // platform/xattr.h). A file system without attributes lists none; a
  // missing attribute fails with ENOATTR (platform::no_attribute_errno()).
  Result<std::vector<std::string>> list_xattrs(std::string_view name) const;
  Result<std::string> get_xattr(std::string_view name, std::string_view attr) const;
  // Creates or replaces.
  Result<void> set_xattr(std::string_view name, std::string_view attr,
                         std::span<const std::uint8_t> value) const;
  Result<void> remove_xattr(std::string_view name, std::string_view attr) const;

  // The grain of the file system's file times in nanoseconds: 2 s for the
  // FAT family, else 1.
  std::uint32_t fstype_precision_ns() const;

 private:
  explicit Dir(int fd) : fd_(fd) {}
  Result<Dir> open_views(std::span<const std::string_view> names) const;
  Result<void> rename_impl(std::string_view name, const Dir& to, std::string_view new_name,
                           unsigned flags) const;
  int fd_ = -1;
};

// Fills the whole buffer from the offset with positioned reads (EINTR
// repeats); "unexpected end of file" when the file ends first.
Result<void> read_exact_at(int fd, std::span<std::uint8_t> buf, std::uint64_t offset);
inline Result<void> read_exact_at(const File& f, std::span<std::uint8_t> buf, std::uint64_t offset) {
  return read_exact_at(f.fd(), buf, offset);
}

// Where a file of the given size holds data, as (offset, length) runs in
// ascending order; the gaps are holes. One run (0, size) where the file
// system cannot tell holes apart.
Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>> data_runs(int fd, std::uint64_t size);
inline Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>> data_runs(const File& f,
                                                                             std::uint64_t size) {
  return data_runs(f.fd(), size);
}

Result<Stat> fstat(int fd);
inline Result<Stat> fstat(const File& f) { return fstat(f.fd()); }

// Writes every byte (EINTR repeats); "failed to write whole buffer" when
// the system accepts nothing.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);

// Flushes the open file or folder to stable storage, the drive's cache
// included; EINTR repeats.
Result<void> full_flush(int fd);
// Flushes the folder's own entry list through its handle.
Result<void> sync_dir(const Dir& dir);
// Opens the folder path (following links) and flushes it.
Result<void> sync_dir_path(const std::string& path);

// The host's name: the node name, each bad part of UTF-8 replaced by one
// U+FFFD (utf8::lossy); "unknown" when it is empty.
std::string hostname();

// How `write_durably` replaces a file.
struct Durable {
  // Appended to the name to form the temporary name beside it
  // (".new", "." + pid, "." + pid + ".new").
  std::string suffix = ".new";
  // The temporary file's permissions (0600 for user data).
  std::uint32_t mode = 0600;
  // Full flush of the file before the rename and of the folder after it.
  // Off only for files that may be lost in a crash (the daemon's status).
  bool flush = true;
};

// Replaces `name` in the folder with exactly `bytes`: a leftover temporary
// entry is removed, the temporary file is created new beside the target
// (never through a link), written whole, flushed, renamed over the name and
// the folder flushed. A failure before the rename leaves the old file as it
// was and removes the temporary file.
Result<void> write_durably(const Dir& dir, std::string_view name, std::span<const std::uint8_t> bytes,
                           const Durable& how = {});
Result<void> write_durably(const Dir& dir, std::string_view name, std::string_view bytes,
                           const Durable& how = {});

}  // namespace tovik::fsops
