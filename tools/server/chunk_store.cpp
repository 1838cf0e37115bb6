#include "server/chunk_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "platform/flush.h"
#include "protocol/random.h"

namespace tovik::server {
namespace {

constexpr const char* kTmp = "tmp";

int open_dir_at(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
}

// The folder of a chunk: its first two hex digits.
std::string shard(const std::string& hex) { return hex.substr(0, 2); }

Result<void> write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno, "write a chunk");
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return ok();
}

}  // namespace

FileChunkStore::FileChunkStore(int dirfd, int tmpfd) : dir_(dirfd), tmp_(tmpfd) {}

FileChunkStore::~FileChunkStore() {
  ::close(dir_);
  ::close(tmp_);
}

Result<std::unique_ptr<FileChunkStore>> FileChunkStore::open(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Error::os(errno, "create the chunk folder " + dir);
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return Error::os(errno, "open the chunk folder " + dir);
  if (::mkdirat(d, kTmp, 0700) != 0 && errno != EEXIST) {
    const int e = errno;
    ::close(d);
    return Error::os(e, "create the chunk folder's temporary folder");
  }
  const int t = open_dir_at(d, kTmp);
  if (t < 0) {
    const int e = errno;
    ::close(d);
    return Error::os(e, "open the chunk folder's temporary folder");
  }
  auto store = std::unique_ptr<FileChunkStore>(new FileChunkStore(d, t));
  // Leftovers of uploads that a crash interrupted: never renamed, so never
  // acknowledged.
  const int scan = ::dup(t);
  if (DIR* ds = scan >= 0 ? ::fdopendir(scan) : nullptr) {
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(ds)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(ds);
    for (const std::string& n : names) ::unlinkat(t, n.c_str(), 0);
  } else if (scan >= 0) {
    ::close(scan);
  }
  return store;
}

Result<bool> FileChunkStore::has(const Hash& hash) {
  const std::string hex = hash.to_string();
  const std::string rel = shard(hex) + "/" + hex;
  struct stat st;
  if (::fstatat(dir_, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return S_ISREG(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Error::os(errno, "look for chunk " + hex);
}

Result<std::optional<std::string>> FileChunkStore::get(const Hash& hash) {
  const std::string hex = hash.to_string();
  const std::string rel = shard(hex) + "/" + hex;
  const int fd = ::openat(dir_, rel.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return Error::os(errno, "open chunk " + hex);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Error::os(e, "read chunk " + hex);
  }
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      const int e = r < 0 ? errno : EIO;
      ::close(fd);
      return Error::os(e, "read chunk " + hex);
    }
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Result<void> FileChunkStore::put(std::span<const wire::Frame> chunks) {
  std::set<std::string> touched;  // shard folders that got a new entry
  for (const wire::Frame& f : chunks) {
    if (TOVIK_TRY(has(f.hash))) continue;
    const std::string hex = f.hash.to_string();
    const std::string sh = shard(hex);
    if (::mkdirat(dir_, sh.c_str(), 0700) == 0) {
      touched.insert(".");  // the store's own folder gained the shard
    } else if (errno != EEXIST) {
      return Error::os(errno, "create the chunk folder " + sh);
    }
    const std::string tmp = hex + "." + std::to_string(random::next_u64()) + ".tmp";
    const int fd = ::openat(tmp_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Error::os(errno, "create a temporary chunk file");
    Result<void> w = write_all(fd, f.body.data(), f.body.size());
    if (w && platform::full_flush(fd) != 0) w = Error::os(errno, "flush chunk " + hex);
    if (::close(fd) != 0 && w) w = Error::os(errno, "close chunk " + hex);
    if (!w) {
      ::unlinkat(tmp_, tmp.c_str(), 0);
      return std::move(w).error();
    }
    const std::string rel = sh + "/" + hex;
    if (::renameat(tmp_, tmp.c_str(), dir_, rel.c_str()) != 0) {
      const int e = errno;
      ::unlinkat(tmp_, tmp.c_str(), 0);
      return Error::os(e, "move chunk " + hex + " into place");
    }
    touched.insert(sh);
  }
  for (const std::string& sh : touched) {
    const int fd = sh == "." ? ::dup(dir_) : open_dir_at(dir_, sh.c_str());
    if (fd < 0) return Error::os(errno, "open the chunk folder " + sh);
    const int r = platform::full_flush(fd);
    const int e = errno;
    ::close(fd);
    if (r != 0) return Error::os(e, "flush the chunk folder " + sh);
  }
  return ok();
}

}  // namespace tovik::server
