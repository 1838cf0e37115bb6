/*
 * Wraps Linux file calls so that entries are reached by name relative to an open folder
 * descriptor, with failures returned as `Result` values instead of left in errno. A `Dir` opens
 * subfolders and files and changes entries. The `File` and `Dir` objects it hands back own their
 * descriptors and close them on destruction. Free functions below work on raw descriptors for
 * exact reads, whole writes, data runs and flushes. `write_durably` joins both layers, replacing a
 * file by way of a temporary neighbour and a rename.
 */
#include "engine/fs/fsops.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/fdpath.h"
#include "platform/flush.h"
#include "platform/fstype.h"
#include "platform/open.h"
#include "platform/rename.h"
#include "platform/stat.h"
#include "platform/xattr.h"
#include "protocol/utf8.h"

namespace tovik::fsops {

// `rename_impl` hands its flags to `platform::rename_at` untranslated, so the two sets of
// constants must stay equal.
static_assert(kRenameSwap == platform::kRenameSwap && kRenameExcl == platform::kRenameExcl);

namespace {

// O_NOFOLLOW refuses a link only as the last component, so opening one name at a time, as
// `open_views` does, applies the refusal at each level.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Reads errno as it stands, so it must run before any cleanup call that could overwrite it.
Error os_error() { return Error::os(errno); }

// A NUL-terminated copy of a name or path, on the stack when short.
class CStr {
 public:
  // A 255-byte name plus its NUL just fits `small_`; 256 bytes or more go to the heap. After a NUL
  // is found nothing is copied, so `get()` must not be used unless `ok()` is true.
  explicit CStr(std::string_view s) {
    ok_ = s.find('\0') == std::string_view::npos;
    if (!ok_) return;
    if (s.size() < sizeof small_) {
      std::memcpy(small_, s.data(), s.size());
      small_[s.size()] = '\0';
      p_ = small_;
    } else {
      big_ = std::make_unique<char[]>(s.size() + 1);
      std::memcpy(big_.get(), s.data(), s.size());
      big_[s.size()] = '\0';
      p_ = big_.get();
    }
  }
  // False when the text held a NUL byte: no call may be made with it.
  bool ok() const { return ok_; }
  const char* get() const { return p_; }

 private:
  // `p_` may point into this array, so the object must stay where it was built while the pointer
  // is in use.
  char small_[256];
  std::unique_ptr<char[]> big_;
  const char* p_ = small_;
  bool ok_ = false;
};

// Expands to a declaration and an early return: `var` stays in scope for the rest of the block,
// and the enclosing function must return a type that an `Error` converts to.
#define TOVIK_CSTR(var, text)                               \
  CStr var(text);                                           \
  if (!var.ok()) return Error::os(EINVAL)

// A negative descriptor marks an empty or moved-from handle. The close error is dropped here; code
// that needs it calls `File::close` first.
void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// For calls that return 0 on success and set errno otherwise; wrap the call directly so that
// nothing runs in between.
Result<void> check(int r) {
  if (r != 0) return os_error();
  return ok();
}

}  // namespace

// ---- File ------------------------------------------------------------------

File::~File() { close_quietly(fd_); }

// Closes the descriptor held so far before taking the other one. Without the self check, an object
// assigned to itself would keep a number it had just closed.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close_quietly(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<void> File::close() {
  // The handle is emptied before the close, so neither a second `close()` nor the destructor can
  // hit a number that has since been reused.
  int fd = std::exchange(fd_, -1);
  if (fd < 0) return ok();
  // Linux releases the descriptor even when close reports an error, so it
  // is never closed twice; EINTR is no failure of the data.
  if (::close(fd) != 0 && errno != EINTR) return os_error();
  return ok();
}

// ---- Dir -------------------------------------------------------------------

Dir::~Dir() { close_quietly(fd_); }

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    close_quietly(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<Dir> Dir::open(const std::string& path) {
  TOVIK_CSTR(p, path);
  int fd = platform::open_at(AT_FDCWD, p.get(), kDirFlags);
  if (fd < 0) return os_error();
  return Dir(fd);
}

Result<Dir> Dir::open_dir(std::string_view name) const {
  TOVIK_CSTR(n, name);
  int fd = platform::open_at(fd_, n.get(), kDirFlags);
  if (fd < 0) return os_error();
  return Dir(fd);
}

// Walks down one folder per name, holding one descriptor at a time besides the starting one: the
// move assignment closes the parent only after the child is open. With no names the result is a
// duplicate handle of this same folder.
Result<Dir> Dir::open_views(std::span<const std::string_view> names) const {
  int cur = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return os_error();
  Dir dir(cur);  // closes whatever is current on the way out
  for (std::string_view name : names) {
    Result<Dir> next = dir.open_dir(name);
    if (!next) return std::move(next).error();
    dir = std::move(next).take();
  }
  return dir;
}

Result<Dir> Dir::open_path(std::span<const Name> names) const {
  std::vector<std::string_view> views;
  views.reserve(names.size());
  for (const Name& n : names) views.push_back(n.view());
  return open_views(views);
}

Result<Dir> Dir::open_path(std::span<const std::string> names) const {
  std::vector<std::string_view> views(names.begin(), names.end());
  return open_views(views);
}

Result<File> Dir::open_read(std::string_view name) const {
  TOVIK_CSTR(n, name);
  // O_NONBLOCK lets the open of a FIFO without a writer return at once; it does not change reads
  // of regular files.
  int fd = platform::open_at(fd_, n.get(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error();
  return File(fd);
}

Result<File> Dir::create_new(std::string_view name, std::uint32_t mode) const {
  TOVIK_CSTR(n, name);
  // O_EXCL makes an existing entry fail with EEXIST, a dangling link included. The process umask
  // still narrows `mode`.
  int fd = platform::open_at(fd_, n.get(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             mode & 07777);
  if (fd < 0) return os_error();
  return File(fd);
}

Result<File> Dir::lock(std::string_view name, std::uint32_t mode) const {
  TOVIK_CSTR(n, name);
  // Created new when absent; an existing entry is opened as itself, so a
  // symbolic link planted at the name fails with ELOOP and is never
  // followed to create or truncate a file elsewhere.
  int fd = platform::open_at(fd_, n.get(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             mode & 07777);
  // O_NONBLOCK: a FIFO planted there fails at once instead of hanging.
  if (fd < 0 && errno == EEXIST)
    fd = platform::open_at(fd_, n.get(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error();
  File file(fd);
  // LOCK_NB makes a lock held elsewhere fail at once instead of waiting. The lock belongs to this
  // open file, so it lasts while the returned `File` stays open; dropping that object releases it.
  // The file's contents are left as they are.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return os_error();
  return file;
}

Result<void> Dir::mkdir(std::string_view name, std::uint32_t mode) const {
  TOVIK_CSTR(n, name);
  return check(::mkdirat(fd_, n.get(), mode & 07777));
}

Result<void> Dir::rmdir(std::string_view name) const {
  TOVIK_CSTR(n, name);
  return check(::unlinkat(fd_, n.get(), AT_REMOVEDIR));
}

Result<void> Dir::unlink(std::string_view name) const {
  TOVIK_CSTR(n, name);
  return check(::unlinkat(fd_, n.get(), 0));
}

Result<void> Dir::symlink(std::string_view target, std::string_view name) const {
  TOVIK_CSTR(t, target);
  TOVIK_CSTR(n, name);
  return check(::symlinkat(t.get(), fd_, n.get()));
}

Result<std::string> Dir::read_link(std::string_view name) const {
  TOVIK_CSTR(n, name);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t len = ::readlinkat(fd_, n.get(), buf.data(), buf.size());
    if (len < 0) return os_error();
    // readlink cuts silently, so only a result shorter than the buffer is known to be whole. A
    // 300-byte target first returns 256, which equals the buffer size; the retry with 1024 bytes
    // returns 300.
    if (static_cast<std::size_t>(len) < buf.size()) {
      buf.resize(static_cast<std::size_t>(len));
      return buf;
    }
    // The target may have been cut: grow until it fits with room to spare.
    buf.assign(buf.size() * 4, '\0');
  }
}

Result<void> Dir::hard_link(std::string_view name, const Dir& to, std::string_view new_name) const {
  TOVIK_CSTR(from, name);
  TOVIK_CSTR(dest, new_name);
  // Flags of 0 mean a symbolic link is linked itself, not its target.
  return check(::linkat(fd_, from.get(), to.fd_, dest.get(), 0));
}

Result<void> Dir::rename_impl(std::string_view name, const Dir& to, std::string_view new_name,
                              unsigned flags) const {
  TOVIK_CSTR(from, name);
  TOVIK_CSTR(dest, new_name);
  return check(platform::rename_at(fd_, from.get(), to.fd_, dest.get(), flags));
}

Result<void> Dir::rename_over(std::string_view name, const Dir& to, std::string_view new_name) const {
  return rename_impl(name, to, new_name, 0);
}

Result<void> Dir::rename_new(std::string_view name, const Dir& to, std::string_view new_name) const {
  return rename_impl(name, to, new_name, kRenameExcl);
}

Result<void> Dir::rename_flagged(std::string_view name, const Dir& to, std::string_view new_name,
                                 unsigned flags) const {
  // Exactly one of the two flags is accepted. A value of 0 is refused, so a plain overwriting
  // rename has to go through `rename_over`.
  if (flags != kRenameExcl && flags != kRenameSwap) return Error::os(EINVAL);
  return rename_impl(name, to, new_name, flags);
}

Result<Stat> Dir::stat(std::string_view name) const {
  TOVIK_CSTR(n, name);
  Stat st;
  if (platform::stat_at(fd_, n.get(), st) != 0) return os_error();
  return st;
}

Result<void> Dir::chmod(std::string_view name, std::uint32_t mode) const {
  Stat st = TOVIK_TRY(stat(name));
  if (st.kind == EntryKind::Symlink) return Error::os(ELOOP);
  CStr n(name);  // checked by stat
  // Linux has no chmod of a link itself and refuses AT_SYMLINK_NOFOLLOW
  // outright; the entry was just seen not to be a link. Should one be put
  // in its place meanwhile, changing it through a descriptor opened
  // without following keeps its target untouched.
  int fd = platform::open_at(fd_, n.get(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error();
  platform::Stat now;
  int r = platform::stat_fd(fd, now);
  if (r == 0 && now.kind == EntryKind::Symlink) {
    ::close(fd);
    return Error::os(ELOOP);
  }
  // An O_PATH descriptor cannot be given to fchmod, so the mode is changed through the
  // descriptor's path, which leads to the entry already opened whatever the name now refers to. If
  // the stat failed, r becomes -1 and its errno is carried on.
  r = r == 0 ? ::fchmodat(AT_FDCWD, platform::fd_path(fd).c_str(), mode & 07777, 0) : -1;
  // Saved because the close below may overwrite errno.
  int err = errno;
  ::close(fd);
  if (r != 0) return Error::os(err);
  return ok();
}

Result<void> Dir::chown(std::string_view name, std::uint32_t uid, std::uint32_t gid) const {
  TOVIK_CSTR(n, name);
  // A link's own owner is changed, not its target's. An id of 0xffffffff leaves that id as it was.
  return check(::fchownat(fd_, n.get(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

Result<void> Dir::set_mtime(std::string_view name, Timestamp mtime) const {
  TOVIK_CSTR(n, name);
  // Besides being out of range, such values include the special markers UTIME_NOW and UTIME_OMIT,
  // both above one billion, which the kernel would not take as times.
  if (mtime.nsec >= 1'000'000'000u) return Error::os(EINVAL);
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time alone; the seconds beside it are then ignored.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(mtime.sec);
  times[1].tv_nsec = static_cast<long>(mtime.nsec);
  return check(::utimensat(fd_, n.get(), times, AT_SYMLINK_NOFOLLOW));
}

Result<std::vector<std::string>> Dir::list() const {
  // A fresh open file of the folder, never a duplicate of the handle's own
  // descriptor, so that two listings never share a reading position.
  int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // The folder was removed while open: reopen it through the handle.
    fd = ::open(platform::fd_path(fd_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return os_error();
  // On success the stream owns `fd` and closedir closes it; only on failure must it be closed
  // here.
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    Error e = os_error();
    ::close(fd);
    return e;
  }
  ::rewinddir(stream);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    struct dirent* ent = ::readdir(stream);
    if (ent == nullptr) {
      if (errno != 0) {
        Error e = os_error();
        ::closedir(stream);
        return e;
      }
      break;
    }
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(stream);
  // Sorts by byte value, so the result does not depend on the order in which the filesystem stores
  // entries.
  std::stable_sort(names.begin(), names.end());
  return names;
}

namespace {

// Calls `call(buf, size)` with a buffer of 4096 bytes, four times larger
// after each ERANGE, and returns the bytes it gave.
template <class Call>
Result<std::string> grow_call(Call&& call) {
  // The size runs 4096, 16384, 65536 and so on. `call` must return the byte count, or a negative
  // number with errno set; a value that grows between two tries just costs another round.
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = call(buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (errno != ERANGE) return os_error();
    // Stops well before the multiplication by four could overflow.
    if (buf.size() > std::numeric_limits<std::size_t>::max() / 8) return Error::os(ENOMEM);
    buf.assign(buf.size() * 4, '\0');
  }
}

}  // namespace

Result<std::vector<std::string>> Dir::list_xattrs(std::string_view name) const {
  std::string path = platform::entry_path(fd_, name);
  TOVIK_CSTR(p, path);
  Result<std::string> raw =
      grow_call([&](char* buf, std::size_t size) { return platform::list_xattrs(p.get(), buf, size); });
  if (!raw) {
    // A filesystem without extended attributes is reported as an entry that has none.
    if (raw.error().code() == ENOTSUP) return std::vector<std::string>{};
    return std::move(raw).error();
  }
  std::vector<std::string> names;
  std::string_view all = *raw;
  while (!all.empty()) {
    std::size_t end = all.find('\0');
    // The raw list holds NUL-terminated names: "user.a", NUL, "user.b", NUL gives two pieces. A
    // last piece without its NUL is still taken, since `substr` then runs to the end. Names for
    // which `xattr_flat_name` gives nothing are left out.
    std::string_view piece = all.substr(0, end);
    all = end == std::string_view::npos ? std::string_view{} : all.substr(end + 1);
    if (piece.empty()) continue;
    if (auto flat = platform::xattr_flat_name(piece)) names.emplace_back(*flat);
  }
  return names;
}

Result<std::string> Dir::get_xattr(std::string_view name, std::string_view attr) const {
  std::string path = platform::entry_path(fd_, name);
  TOVIK_CSTR(p, path);
  // Needed only for its NUL check; the platform call receives `attr` itself.
  TOVIK_CSTR(a, attr);
  return grow_call(
      [&](char* buf, std::size_t size) { return platform::get_xattr(p.get(), attr, buf, size); });
}

Result<void> Dir::set_xattr(std::string_view name, std::string_view attr,
                            std::span<const std::uint8_t> value) const {
  std::string path = platform::entry_path(fd_, name);
  TOVIK_CSTR(p, path);
  TOVIK_CSTR(a, attr);
  return check(platform::set_xattr(p.get(), attr, value.data(), value.size()));
}

Result<void> Dir::remove_xattr(std::string_view name, std::string_view attr) const {
  std::string path = platform::entry_path(fd_, name);
  TOVIK_CSTR(p, path);
  TOVIK_CSTR(a, attr);
  return check(platform::remove_xattr(p.get(), attr));
}

std::uint32_t Dir::fstype_precision_ns() const { return platform::time_precision_ns(fd_); }

// ---- Free functions --------------------------------------------------------

Result<void> read_exact_at(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  // Caps a single call; a larger buffer is filled over several rounds.
  constexpr std::size_t kMaxRead = 0x7ffffffe;
  std::size_t done = 0;
  while (done < buf.size()) {
    std::size_t want = std::min(buf.size() - done, kMaxRead);
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return Error::os(EINVAL);
    // pread leaves the descriptor's file position alone, so reads at different offsets can share
    // one descriptor. A short read is no error: the loop goes on after the bytes received.
    ssize_t n = ::pread(fd, buf.data() + done, want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    // The buffer must be filled completely, so an early end is a failure. An empty buffer succeeds
    // without any read.
    if (n == 0) return Error::other("unexpected end of file");
    done += static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return ok();
}

// Returns (offset, length) pairs in rising order, leaving out holes. With size 12288 and a hole
// from 4096 to 8192, the first round gives (0, 4096), the second seeks from 4096 to 8192 and gives
// (8192, 4096). The seeks move the descriptor's file position, so later reads should give their
// own offsets.
Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>> data_runs(int fd, std::uint64_t size) {
  using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  Runs runs;
  if (size == 0) return runs;
  constexpr auto kMaxOff = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  std::uint64_t at = 0;
  for (;;) {
    if (at > kMaxOff) return runs;
    off_t start = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (start < 0) {
      // No data at or after `at`: the rest is a hole, or the file now ends earlier.
      if (errno == ENXIO) return runs;
      // Where holes cannot be queried the whole file counts as one run, which is correct but skips
      // nothing.
      if (errno == EINVAL || errno == EOPNOTSUPP) return Runs{{0, size}};
      return os_error();
    }
    auto begin = static_cast<std::uint64_t>(start);
    if (begin >= size) return runs;
    std::uint64_t end;
    off_t hole = ::lseek(fd, start, SEEK_HOLE);
    if (hole < 0) {
      if (errno != ENXIO) return os_error();
      end = size;
    } else {
      // The end of the file counts as a hole, so the last run ends there; the clamp keeps a file
      // that has grown from yielding bytes beyond `size`.
      end = std::min(static_cast<std::uint64_t>(hole), size);
    }
    if (end <= begin) return runs;  // the file shrank under us
    runs.emplace_back(begin, end - begin);
    if (end >= size) return runs;
    at = end;
  }
}

Result<Stat> fstat(int fd) {
  Stat st;
  if (platform::stat_fd(fd, st) != 0) return os_error();
  return st;
}

// Writes from the current file position on and continues after short writes. On failure a prefix
// of the bytes may already be in the file.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kMaxWrite = 0x7fffffff;
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t want = std::min(bytes.size() - done, kMaxWrite);
    ssize_t n = ::write(fd, bytes.data() + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    // Treated as a failure, since retrying a write that makes no progress could loop forever.
    if (n == 0) return Error::other("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

Result<void> full_flush(int fd) { return check(platform::full_flush(fd)); }

// Flushing a file does not cover its name; a create or rename lasts through a crash only once the
// folder itself is flushed.
Result<void> sync_dir(const Dir& dir) { return full_flush(dir.fd()); }

Result<void> sync_dir_path(const std::string& path) {
  TOVIK_CSTR(p, path);
  int fd;
  do {
    fd = ::open(p.get(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error();
  File f(fd);
  TOVIK_TRY(full_flush(fd));
  // Closed explicitly so that an error from close reaches the caller, which the destructor would
  // drop.
  return f.close();
}

std::string hostname() {
  struct utsname u;
  if (::uname(&u) != 0 || u.nodename[0] == '\0') return "unknown";
  return utf8::lossy(u.nodename);
}

// Readers of `name` see either the old contents or the complete new ones, because the bytes go to
// a temporary entry that is renamed over it. Writers of the same name and suffix must not overlap,
// as they share that entry.
Result<void> write_durably(const Dir& dir, std::string_view name, std::span<const std::uint8_t> bytes,
                           const Durable& how) {
  // Name "index" with suffix ".tmp" gives "index.tmp". Staying in the same folder lets the rename
  // replace the entry in one step.
  std::string temp(name);
  temp += how.suffix;
  // A leftover of an interrupted write: removed as an entry of its own (a
  // link there is removed itself, never its target).
  if (Result<void> r = dir.unlink(temp); !r && r.error().code() != ENOENT) return std::move(r).error();
  File file = TOVIK_TRY(dir.create_new(temp, how.mode));
  Result<void> written = write_all(file.fd(), bytes);
  // The flush must come before the rename, or a crash could leave the new name on a file whose
  // bytes never reached the disk. Each later step runs only if the ones before it succeeded.
  if (written && how.flush) written = full_flush(file.fd());
  if (written) written = file.close();
  if (written) written = dir.rename_over(temp, dir, name);
  if (!written) {
    // Does nothing if the failed step came after the close, as the handle is then already empty.
    // Results of this cleanup are dropped so that the first error is the one returned.
    file.close().take();
    dir.unlink(temp).take();
    return std::move(written).error();
  }
  // An error here is returned although `name` already holds the new contents; only their lasting
  // through a crash is in doubt.
  if (how.flush) TOVIK_TRY(sync_dir(dir));
  return ok();
}

Result<void> write_durably(const Dir& dir, std::string_view name, std::string_view bytes,
                           const Durable& how) {
  return write_durably(
      dir, name,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      how);
}

}  // namespace tovik::fsops
