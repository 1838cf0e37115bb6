#include "server/chunk_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include "platform/flush.h"
#include "protocol/random.h"

namespace tovik::server {
namespace {

constexpr const char* kTmp = "tmp";

// Chunks written before their flushes start, each holding an open file:
// a whole upload of the client's (2000 chunks at most) makes one group,
// since every group costs the file system a journal commit of its own.
constexpr std::size_t kGroup = 2048;
// Flushes under way at once: the device's cache flushes of those that
// wait together are gathered into few.
constexpr std::size_t kFlushers = 64;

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

Result<std::optional<std::uint64_t>> FileChunkStore::size(const Hash& hash) {
  const std::string hex = hash.to_string();
  const std::string rel = shard(hex) + "/" + hex;
  struct stat st;
  if (::fstatat(dir_, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
  }
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::uint64_t>();
  return Error::os(errno, "look for chunk " + hex);
}

Result<bool> FileChunkStore::read(const Hash& hash, std::string& out, std::size_t at) {
  const std::string hex = hash.to_string();
  const std::string rel = shard(hex) + "/" + hex;
  const int fd = ::openat(dir_, rel.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Error::os(errno, "open chunk " + hex);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Error::os(e, "read chunk " + hex);
  }
  out.resize(at + static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (at + got < out.size()) {
    const ssize_t r = ::pread(fd, out.data() + at + got, out.size() - at - got,
                              static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      const int e = r < 0 ? errno : EIO;
      ::close(fd);
      return Error::os(e, "read chunk " + hex);
    }
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return true;
}

Result<std::optional<std::string>> FileChunkStore::get(const Hash& hash) {
  std::string out;
  if (!TOVIK_TRY(read(hash, out, 0))) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

namespace {

// Runs work(i) for every i below n on up to `threads` threads (this one
// among them); the first failure stops the handing out of more and is
// returned.
Result<void> each_at_once(std::size_t n, std::size_t threads,
                          const std::function<Result<void>(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::optional<Error> failed;
  const auto run = [&] {
    for (std::size_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < n;) {
      auto r = work(i);
      if (r) continue;
      std::lock_guard lock(mu);
      if (!failed) failed = std::move(r).error();
      stop = true;
    }
  };
  const std::size_t helpers = n == 0 ? 0 : std::min(threads, n) - 1;
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (std::size_t t = 0; t < helpers; ++t) pool.emplace_back(run);
  run();
  for (std::thread& t : pool) t.join();
  if (failed) return std::move(*failed);
  return ok();
}

// Flushes one folder of the store ("." for the store's own).
Result<void> flush_folder(int dir, const std::string& name) {
  const int fd = name == "." ? ::dup(dir) : open_dir_at(dir, name.c_str());
  if (fd < 0) return Error::os(errno, "open the chunk folder " + name);
  const int r = platform::full_flush(fd);
  const int e = errno;
  ::close(fd);
  if (r != 0) return Error::os(e, "flush the chunk folder " + name);
  return ok();
}

}  // namespace

// Stores the new chunks of an upload in groups: each temporary of a group
// written and its writeback started, then all of them flushed several at
// once (the file system gathers their flushes into few journal commits),
// then renamed into place; at the end each folder that gained an entry is
// flushed once, before the call returns. A chunk is in place only once its
// bytes are durable.
Result<void> FileChunkStore::put(std::span<const wire::Frame> chunks) {
  std::vector<const wire::Frame*> todo;
  std::set<std::string> touched;  // folders that gain an entry
  {
    std::unordered_set<Hash> seen;
    for (const wire::Frame& f : chunks) {
      if (!seen.insert(f.hash).second) continue;
      if (TOVIK_TRY(has(f.hash))) continue;
      todo.push_back(&f);
      const std::string sh = shard(f.hash.to_string());
      if (touched.contains(sh)) continue;
      if (::mkdirat(dir_, sh.c_str(), 0700) == 0) {
        touched.insert(".");  // the store's own folder gained the shard
      } else if (errno != EEXIST) {
        return Error::os(errno, "create the chunk folder " + sh);
      }
      touched.insert(sh);
    }
  }

  struct Temp {
    int fd = -1;
    std::string name;  // in tmp/
    std::string hex;
  };
  std::vector<Temp> group;
  // On a failure the group's temporaries that are not in place go.
  const auto drop = [&](std::size_t from) {
    for (std::size_t i = from; i < group.size(); ++i) {
      if (group[i].fd >= 0) ::close(group[i].fd);
      ::unlinkat(tmp_, group[i].name.c_str(), 0);
    }
  };
  for (std::size_t next = 0; next < todo.size();) {
    group.clear();
    while (next < todo.size() && group.size() < kGroup) {
      const wire::Frame& f = *todo[next];
      Temp t;
      t.hex = f.hash.to_string();
      t.name = t.hex + "." + std::to_string(random::next_u64()) + ".tmp";
      t.fd = ::openat(tmp_, t.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (t.fd < 0) {
        const int e = errno;
        // Out of open files: the group ends here and the rest follow it.
        if ((e == EMFILE || e == ENFILE) && !group.empty()) break;
        drop(0);
        return Error::os(e, "create a temporary chunk file");
      }
      ++next;
      group.push_back(std::move(t));
      if (auto w = write_all(group.back().fd, f.body.data(), f.body.size()); !w) {
        drop(0);
        return std::move(w).error();
      }
      // Only a head start for the flush below, which reports any failure.
      (void)::sync_file_range(group.back().fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    auto flushed = each_at_once(group.size(), kFlushers, [&](std::size_t i) -> Result<void> {
      if (platform::full_flush(group[i].fd) != 0)
        return Error::os(errno, "flush chunk " + group[i].hex);
      return ok();
    });
    if (!flushed) {
      drop(0);
      return std::move(flushed).error();
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
      Temp& t = group[i];
      if (::close(std::exchange(t.fd, -1)) != 0) {
        const int e = errno;
        drop(0);
        return Error::os(e, "close chunk " + t.hex);
      }
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
      const Temp& t = group[i];
      if (::renameat(tmp_, t.name.c_str(), dir_, (shard(t.hex) + "/" + t.hex).c_str()) != 0) {
        const int e = errno;
        drop(i);
        return Error::os(e, "move chunk " + t.hex + " into place");
      }
    }
  }
  const std::vector<std::string> folders(touched.begin(), touched.end());
  return each_at_once(folders.size(), kFlushers,
                      [&](std::size_t i) { return flush_folder(dir_, folders[i]); });
}

}  // namespace tovik::server
