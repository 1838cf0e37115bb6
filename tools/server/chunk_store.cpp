/*
 * Stores chunks by hash in numbered pack files and finds them through two SQLite tables. put drops
 * the chunks already held, gathers the rest into one list of buffers, writes them to a fresh pack
 * and records where each one landed. has, size and read ask the index first and turn to the older
 * folders when it has no entry. Impl carries what the calls share: the folder descriptors, a pool
 * of database connections, the next pack number and a cache of open packs under open_mu. open
 * prepares all of this before it hands out a store.
 */
#include "server/chunk_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <charconv>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/flush.h"
#include "server/sqlite_db.h"

namespace tovik::server {
namespace {

// Run at each open, hence IF NOT EXISTS. The hash is the primary key, so a chunk has one place at
// most, and WITHOUT ROWID keeps the rows in the key's own tree, which saves a second lookup.
// offset points at the chunk's bytes, past the head of its frame.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS packs(
  id INTEGER PRIMARY KEY,
  size INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS pack_chunks(
  hash BLOB PRIMARY KEY,
  pack INTEGER NOT NULL REFERENCES packs(id),
  offset INTEGER NOT NULL,
  len INTEGER NOT NULL) WITHOUT ROWID;
)sql";

constexpr const char* kPacks = "packs";
constexpr const char* kLegacyTmp = "tmp";
constexpr const char* kLock = "lock";
// The first bytes of every pack.
constexpr char kMagic[8] = {'T', 'V', 'K', 'P', 'A', 'C', 'K', '\1'};
// Packs kept open for reading at once; past that the cache starts over.
constexpr std::size_t kOpenPacks = 256;

// Gives a descriptor the caller must close, or -1 with errno set; a symbolic link of that name is
// refused.
int open_dir_at(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
}

std::string pack_name(std::int64_t id) { return std::to_string(id) + ".pack"; }

// The id of a pack's file name, or none for any other name.
std::optional<std::int64_t> pack_id(std::string_view name) {
  // "12.pack" gives 12. ".pack" has no digits, "12x.pack" stops at the x and "-3.pack" is
  // negative: all three give none, so clean_up leaves such files alone.
  constexpr std::string_view kExt = ".pack";
  if (name.size() <= kExt.size() || !name.ends_with(kExt)) return std::nullopt;
  const std::string_view digits = name.substr(0, name.size() - kExt.size());
  std::int64_t id = 0;
  // from_chars stops at the first character that is no digit, so end must reach the end of the
  // text; a number too large for 64 bits shows in ec.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size() || id < 0) return std::nullopt;
  return id;
}

// Lists the folder without "." and "..". A folder that cannot be scanned gives an empty list.
std::vector<std::string> names_in(int dirfd) {
  std::vector<std::string> names;
  // closedir closes the descriptor handed to fdopendir, so it gets a copy and the caller keeps its
  // own. The copy shares its reading position with dirfd: a second scan of the same descriptor
  // would start where the first ended.
  const int scan = ::dup(dirfd);
  DIR* ds = scan >= 0 ? ::fdopendir(scan) : nullptr;
  if (!ds) {
    if (scan >= 0) ::close(scan);
    return names;
  }
  while (const dirent* e = ::readdir(ds)) {
    // Copied at once, since the next readdir may overwrite the entry.
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(ds);
  return names;
}

// Writes every part, in order, as few calls as the system allows.
Result<void> write_all(int fd, std::vector<iovec>& parts) {
  // The parts are used up as they are written: after a short write their pointers and lengths have
  // changed, so the caller cannot use the list again.
  std::size_t next = 0;
  while (next < parts.size()) {
    // writev refuses more than IOV_MAX parts in one call; a longer list takes several turns of the
    // loop.
    const int count = static_cast<int>(std::min<std::size_t>(parts.size() - next, IOV_MAX));
    ssize_t w = ::writev(fd, parts.data() + next, count);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno, "write a chunk pack");
    }
    // Past the parts written whole, into the one written in part.
    while (next < parts.size() && static_cast<std::size_t>(w) >= parts[next].iov_len) {
      // With parts of 8, 36 and 100 bytes and 50 written, the first two are passed and w drops to
      // 6; the third then starts 6 bytes on, with 94 left.
      w -= static_cast<ssize_t>(parts[next].iov_len);
      ++next;
    }
    if (w > 0) {
      parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + w;
      parts[next].iov_len -= static_cast<std::size_t>(w);
    }
  }
  return ok();
}

// Reads exactly n bytes at `offset` (one read, unless the system hands
// them out in parts); false when the file ends first.
Result<bool> read_at(int fd, char* p, std::size_t n, std::uint64_t offset) {
  while (n > 0) {
    // pread takes its position as an argument and leaves the descriptor's own alone, so several
    // threads can read through one PackFile.
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::os(errno, "read a chunk");
    if (r == 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    offset += static_cast<std::uint64_t>(r);
  }
  return true;
}

// A pack open for reading, closed when the last reader lets go of it.
struct PackFile {
  int fd;
  explicit PackFile(int f) : fd(f) {}
  ~PackFile() { ::close(fd); }
  // A copy would close the same descriptor a second time, perhaps after the number had gone to
  // another file.
  PackFile(const PackFile&) = delete;
  PackFile& operator=(const PackFile&) = delete;
};

struct Loc {
  std::int64_t pack = 0;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
};

}  // namespace

struct PackChunkStore::Impl {
  int dir = -1;    // the store's folder
  int packs = -1;  // its folder of packs
  int lock = -1;   // held by the store that cleans up at start
  // Whether the folder holds chunks of the one-file-per-chunk layout.
  bool legacy = false;
  db::Pool pool;
  // Atomic because uploads running at once each draw a number from it.
  std::atomic<std::int64_t> next_pack{1};

  // Guards open_packs and nothing else.
  std::mutex open_mu;
  std::unordered_map<std::int64_t, std::shared_ptr<PackFile>> open_packs;

  // Also runs when open gives up halfway, so descriptors still at -1 are skipped.
  ~Impl() {
    open_packs.clear();
    for (int fd : {dir, packs, lock})
      if (fd >= 0) ::close(fd);
  }

  // Takes the caller's connection, so that put can look up a whole upload on one; the overload
  // below takes one from the pool for a single lookup.
  Result<std::optional<Loc>> find(db::Conn& c, const Hash& h) {
    auto st = TOVIK_TRY(
        db::statement(c, "SELECT pack, offset, len FROM pack_chunks WHERE hash = ?"));
    if (!TOVIK_TRY(st.bind_blob(1, h.span()).step())) return std::optional<Loc>();
    return std::optional<Loc>(Loc{st.i64(0), static_cast<std::uint64_t>(st.i64(1)),
                                  static_cast<std::uint64_t>(st.i64(2))});
  }

  Result<std::optional<Loc>> find(const Hash& h) {
    auto c = TOVIK_TRY(pool.take());
    return find(*c, h);
  }

  Result<std::shared_ptr<PackFile>> pack_file(std::int64_t id) {
    // Held while the file is opened too, so two readers asking for the same pack do not both open
    // it.
    std::lock_guard g(open_mu);
    if (auto it = open_packs.find(id); it != open_packs.end()) return it->second;
    const int fd = ::openat(packs, pack_name(id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Error::os(errno, "open chunk pack " + pack_name(id));
    auto f = std::make_shared<PackFile>(fd);
    // This drops just the cache's share: a reader that holds a pack from an earlier call can go on
    // with it.
    if (open_packs.size() >= kOpenPacks) open_packs.clear();
    open_packs.emplace(id, f);
    return f;
  }

  // The one-file-per-chunk layout: chunks/ab/abcd….
  static std::string legacy_path(const Hash& h) {
    const std::string hex = h.to_string();
    return hex.substr(0, 2) + "/" + hex;
  }

  Result<std::optional<std::uint64_t>> legacy_size(const Hash& h) {
    // Spares a store without old chunks a system call for each hash the index does not know.
    if (!legacy) return std::optional<std::uint64_t>();
    struct stat st;
    if (::fstatat(dir, legacy_path(h).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode)) return std::optional<std::uint64_t>();
      return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
    }
    // ENOENT means no such chunk; ENOTDIR means the two-digit name is not a folder. Both count as
    // not held, while other errors are passed on.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::uint64_t>();
    return Error::os(errno, "look for chunk " + h.to_string());
  }

  Result<bool> legacy_read(const Hash& h, std::string& out, std::size_t at) {
    if (!legacy) return false;
    const int fd = ::openat(dir, legacy_path(h).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      return Error::os(errno, "open chunk " + h.to_string());
    }
    // Closes fd on each way out below.
    const PackFile closer(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return Error::os(errno, "read chunk " + h.to_string());
    out.resize(at + static_cast<std::size_t>(st.st_size));
    if (!TOVIK_TRY(read_at(fd, out.data() + at, static_cast<std::size_t>(st.st_size), 0)))
      return Error::os(EIO, "read chunk " + h.to_string() + ": it ended early");
    return true;
  }

  // Removes the packs that no index entry names (an upload that a crash
  // interrupted before its pack was indexed, so none of its chunks was
  // acknowledged) and the temporaries of the older layout.
  Result<void> clean_up() {
    std::vector<std::int64_t> leftovers;
    {
      auto c = TOVIK_TRY(pool.take());
      for (const std::string& n : names_in(packs)) {
        const auto id = pack_id(n);
        if (!id) continue;
        // Counts leftover packs as well as indexed ones, so a new pack does not get a number that
        // is in use: with 7.pack on disk the next is at least 8. Reading and storing apart is
        // enough here, as open has not yet handed out the store.
        next_pack = std::max<std::int64_t>(next_pack, *id + 1);
        auto st = TOVIK_TRY(db::statement(*c, "SELECT 1 FROM packs WHERE id = ?"));
        if (!TOVIK_TRY(st.bind(1, *id).step())) leftovers.push_back(*id);
      }
    }
    // Removed after the scan, when the connection is back in the pool. A pack already gone is no
    // error.
    for (std::int64_t id : leftovers)
      if (::unlinkat(packs, pack_name(id).c_str(), 0) != 0 && errno != ENOENT)
        return Error::os(errno, "remove the unfinished chunk pack " + pack_name(id));
    // A store without the tmp folder is normal, and a file that cannot be removed from it does not
    // stop the start.
    if (const int t = open_dir_at(dir, kLegacyTmp); t >= 0) {
      for (const std::string& n : names_in(t)) ::unlinkat(t, n.c_str(), 0);
      ::close(t);
    }
    return ok();
  }
};

PackChunkStore::PackChunkStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PackChunkStore::~PackChunkStore() = default;

Result<std::unique_ptr<PackChunkStore>> PackChunkStore::open(const std::string& dir,
                                                             const std::string& db_path) {
  // Each early return below destroys this Impl, which closes whatever was opened so far.
  auto impl = std::make_unique<Impl>();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Error::os(errno, "create the chunk folder " + dir);
  impl->dir = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (impl->dir < 0) return Error::os(errno, "open the chunk folder " + dir);
  if (::mkdirat(impl->dir, kPacks, 0700) == 0) {
    // Makes the new folder's own entry durable. Otherwise a crash could lose packs, and with it
    // chunks the index already names.
    if (platform::full_flush(impl->dir) != 0)
      return Error::os(errno, "flush the chunk folder " + dir);
  } else if (errno != EEXIST) {
    return Error::os(errno, "create the chunk folder's packs folder");
  }
  impl->packs = open_dir_at(impl->dir, kPacks);
  if (impl->packs < 0) return Error::os(errno, "open the chunk folder's packs folder");

  // Chunks of the older layout sit in folders named by two hex digits.
  for (const std::string& n : names_in(impl->dir))
    if (n.size() == 2 && std::isxdigit(static_cast<unsigned char>(n[0])) &&
        std::isxdigit(static_cast<unsigned char>(n[1])))
      impl->legacy = true;

  impl->pool.path = db_path;
  {
    auto c = TOVIK_TRY(impl->pool.open_one());
    // Must come before the transaction, since SQLite does not change to WAL inside one. In WAL
    // mode readers can go on while one connection writes.
    TOVIK_TRY(c->exec("PRAGMA journal_mode=WAL", "set up the chunk index"));
    db::Tx tx(*c);
    TOVIK_TRY(tx.begin());
    TOVIK_TRY(c->exec(kSchema, "create the chunk index"));
    TOVIK_TRY(tx.commit());
    // An empty table gives 0, so the first pack is number 1; with 41 as the highest, the next is
    // 42.
    auto st = TOVIK_TRY(db::statement(*c, "SELECT coalesce(max(id), 0) FROM packs"));
    if (TOVIK_TRY(st.step())) impl->next_pack = st.i64(0) + 1;
    impl->pool.idle.push_back(std::move(c));
  }

  // Only the store that holds the folder's lock cleans up: an admin command
  // run beside a serving server must not take a pack being written for
  // an unfinished one.
  impl->lock = ::openat(impl->dir, kLock, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (impl->lock < 0) return Error::os(errno, "open the chunk folder's lock");
  // Not getting the lock is no failure: the store opens all the same and merely skips the
  // cleaning.
  if (::flock(impl->lock, LOCK_EX | LOCK_NB) == 0) {
    TOVIK_TRY(impl->clean_up());
  } else if (errno != EWOULDBLOCK) {
    return Error::os(errno, "lock the chunk folder");
  }
  return std::unique_ptr<PackChunkStore>(new PackChunkStore(std::move(impl)));
}

Result<bool> PackChunkStore::has(const Hash& hash) {
  if (TOVIK_TRY(impl_->find(hash))) return true;
  return TOVIK_TRY(impl_->legacy_size(hash)).has_value();
}

Result<std::optional<std::uint64_t>> PackChunkStore::size(const Hash& hash) {
  // The length comes from the index, so no pack is opened.
  if (const auto loc = TOVIK_TRY(impl_->find(hash))) return std::optional<std::uint64_t>(loc->len);
  return impl_->legacy_size(hash);
}

// Puts the chunk into out from position `at` and keeps what stands before it. False means that
// neither the index nor the older folders have the chunk.
Result<bool> PackChunkStore::read(const Hash& hash, std::string& out, std::size_t at) {
  const auto loc = TOVIK_TRY(impl_->find(hash));
  if (!loc) return impl_->legacy_read(hash, out, at);
  const auto pack = TOVIK_TRY(impl_->pack_file(loc->pack));
  // With `at` 10 and a chunk of 100 bytes, out becomes 110 long and the chunk fills 10 to 109. An
  // error after this point leaves out already resized.
  out.resize(at + static_cast<std::size_t>(loc->len));
  // The index promised these bytes, so a pack that ends early is an error and not a missing chunk.
  if (!TOVIK_TRY(read_at(pack->fd, out.data() + at, static_cast<std::size_t>(loc->len),
                         loc->offset)))
    return Error::os(EIO, "read chunk " + hash.to_string() + ": its pack " +
                              pack_name(loc->pack) + " ends early");
  return true;
}

Result<std::optional<std::string>> PackChunkStore::get(const Hash& hash) {
  std::string out;
  if (!TOVIK_TRY(read(hash, out, 0))) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

// The upload's new chunks go to one new pack: written, flushed with its
// folder, then indexed in one transaction, before the call returns.
Result<void> PackChunkStore::put(std::span<const wire::Frame> chunks) {
  Impl& s = *impl_;
  std::vector<const wire::Frame*> todo;
  {
    auto c = TOVIK_TRY(s.pool.take());
    std::unordered_set<Hash> seen;
    for (const wire::Frame& f : chunks) {
      // A hash sent twice in one upload is stored once, from its first frame.
      if (!seen.insert(f.hash).second) continue;
      if (TOVIK_TRY(s.find(*c, f.hash)) || TOVIK_TRY(s.legacy_size(f.hash))) continue;
      todo.push_back(&f);
    }
  }
  // An empty upload, or one whose chunks are all held, makes no pack.
  if (todo.empty()) return ok();

  // Each chunk goes in as a frame: its hash and length, then its bytes,
  // written from where the upload holds them.
  std::vector<std::array<char, wire::kFrameHeader>> heads(todo.size());
  // The entries point into heads and into the frames, so neither may move or go away before
  // write_all is done; heads has its full size from the start for this reason.
  std::vector<iovec> parts;
  parts.reserve(1 + 2 * todo.size());
  parts.push_back(iovec{const_cast<char*>(kMagic), sizeof kMagic});
  std::vector<std::uint64_t> offsets;
  offsets.reserve(todo.size());
  std::uint64_t at = sizeof kMagic;
  for (std::size_t i = 0; i < todo.size(); ++i) {
    const wire::Frame& f = *todo[i];
    const auto n = static_cast<std::uint32_t>(f.body.size());
    std::memcpy(heads[i].data(), f.hash.view().data(), 32);
    // The length goes in with its highest byte first: 300 is written as 0, 0, 1, 44.
    heads[i][32] = static_cast<char>(n >> 24);
    heads[i][33] = static_cast<char>(n >> 16);
    heads[i][34] = static_cast<char>(n >> 8);
    heads[i][35] = static_cast<char>(n);
    parts.push_back(iovec{heads[i].data(), heads[i].size()});
    at += heads[i].size();
    // Taken after the head is counted, so it points at the bytes themselves. With heads of 36
    // bytes the first chunk starts at 8 + 36 = 44; if it is 100 bytes long, the second starts at
    // 144 + 36 = 180.
    offsets.push_back(at);
    // An empty chunk is just a head; it is indexed with length 0 and reads back as an empty
    // string.
    if (n > 0) parts.push_back(iovec{const_cast<std::uint8_t*>(f.body.data()), f.body.size()});
    at += n;
  }
  const std::uint64_t pack_size = at;

  std::int64_t id = 0;
  int fd = -1;
  while (fd < 0) {
    // The number may still be taken, by another process on the same folder or by a leftover pack
    // that this store did not clean up. O_EXCL then fails with EEXIST and the loop tries the next.
    id = s.next_pack.fetch_add(1);
    fd = ::openat(s.packs, pack_name(id).c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return Error::os(errno, "create a chunk pack");
  }
  auto file = std::make_shared<PackFile>(fd);
  // Until it is indexed, a failure takes the pack away again.
  bool indexed = false;
  // Its destructor runs on each early return below. It holds a reference to indexed, so setting
  // that after the commit disarms it.
  struct Drop {
    Impl& s;
    std::int64_t id;
    bool& indexed;
    ~Drop() {
      if (!indexed) ::unlinkat(s.packs, pack_name(id).c_str(), 0);
    }
  } drop{s, id, indexed};

  TOVIK_TRY(write_all(fd, parts));
  if (platform::full_flush(fd) != 0) return Error::os(errno, "flush chunk pack " + pack_name(id));
  // The first flush covers the pack's bytes, this one its name in the folder. Both must be done
  // before the index may point at the pack.
  if (platform::full_flush(s.packs) != 0)
    return Error::os(errno, "flush the chunk folder's packs folder");

  {
    auto c = TOVIK_TRY(s.pool.take());
    db::Tx tx(*c);
    TOVIK_TRY(tx.begin());
    {
      // The pack's row goes in first because the chunk rows refer to it.
      auto st = TOVIK_TRY(db::statement(*c, "INSERT INTO packs(id, size) VALUES(?, ?)"));
      TOVIK_TRY(st.bind(1, id).bind(2, static_cast<std::int64_t>(pack_size)).step());
    }
    for (std::size_t i = 0; i < todo.size(); ++i) {
      // Another upload may have indexed the same hash since the check at the top. The earlier
      // place then stands, and this pack's copy lies unused.
      auto st = TOVIK_TRY(db::statement(
          *c, "INSERT OR IGNORE INTO pack_chunks(hash, pack, offset, len) VALUES(?, ?, ?, ?)"));
      TOVIK_TRY(st.bind_blob(1, todo[i]->hash.span())
                    .bind(2, id)
                    .bind(3, static_cast<std::int64_t>(offsets[i]))
                    .bind(4, static_cast<std::int64_t>(todo[i]->body.size()))
                    .step());
    }
    TOVIK_TRY(tx.commit());
  }
  // Set once the commit has succeeded: from here on the index names the pack, and removing it
  // would lose chunks.
  indexed = true;
  std::lock_guard lock(s.open_mu);
  if (s.open_packs.size() >= kOpenPacks) s.open_packs.clear();
  // The pack was opened O_RDWR so that this descriptor can serve reads as well. If a reader has
  // cached the pack since the commit, emplace changes nothing and this one is closed.
  s.open_packs.emplace(id, std::move(file));
  return ok();
}

}  // namespace tovik::server
