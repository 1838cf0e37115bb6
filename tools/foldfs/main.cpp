// foldfs: a FUSE file system for the tests that passes a folder through and
// takes names the way a case-folding disk does (ext4 or f2fs with casefold,
// APFS, NTFS): a name is kept as it was written, while a spelling that
// differs in letter case or in Unicode normalization (NFC/NFD) finds the
// same entry, with the same inode. Making a name that folds onto an existing
// entry (exclusive create, mkdir, mknod, symlink, link, a rename that may not
// replace) fails with EEXIST; a rename that may replace, onto another
// spelling of the entry it moves, changes nothing, as on ext4.
//
//   foldfs BACKING MOUNTPOINT
//
// runs in the foreground until the mount point is unmounted or it gets
// SIGTERM. The names of the backing folder are compared byte for byte; a
// name that is not UTF-8 folds to itself.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

int g_base = -1;          // the backing folder
std::string g_base_path;  // its path, for the calls that take no folder
// Held across a look for a folding name and the change that relies on its
// absence, so that two creations of folding names cannot both succeed.
std::mutex g_names;

// The key under which a name is filed: NFD of the case fold of its NFD.
std::string key(std::string_view name) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  u_strFromUTF8(nullptr, 0, &len, name.data(), static_cast<int32_t>(name.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(name);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  err = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
  if (U_FAILURE(err)) return std::string(name);
  s = nfd->normalize(s, err);
  s.foldCase(U_FOLD_CASE_DEFAULT);
  s = nfd->normalize(s, err);
  if (U_FAILURE(err)) return std::string(name);
  std::string out;
  s.toUTF8String(out);
  return out;
}

// The entry of backing folder `dir` ("." for the top) that answers to
// `name`: the name itself when it exists, else the entry whose key is the
// name's. Empty when none does; nullopt with errno when the folder cannot be
// read.
std::optional<std::string> find_in(const std::string& dir, const std::string& name) {
  struct stat st;
  const std::string own = dir == "." ? name : dir + "/" + name;
  if (::fstatat(g_base, own.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
  if (errno != ENOENT) return std::nullopt;
  int fd = ::openat(g_base, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string want = key(name);
  std::string found;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (key(n) == want) {
      found = std::string(n);
      break;
    }
  }
  ::closedir(d);
  return found;
}

struct Resolved {
  std::string parent;  // the backing folder, relative to the base
  std::string name;    // the entry's name there: as stored, or as asked when absent
  bool exists = false;
  std::string path() const { return parent == "." ? name : parent + "/" + name; }
};

// Resolves a path of the mount on the backing folder. Every folder on the
// way must exist; the last name may be absent. 0, or -errno.
int resolve(const char* path, Resolved& out) {
  std::vector<std::string> names;
  for (std::string_view p = path; !p.empty();) {
    std::size_t slash = p.find('/');
    std::string_view part = p.substr(0, slash);
    if (!part.empty()) names.emplace_back(part);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  out = Resolved{".", ".", true};
  if (names.empty()) return 0;
  std::string dir = ".";
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::optional<std::string> found = find_in(dir, names[i]);
    if (!found) return -errno;
    const bool last = i + 1 == names.size();
    if (found->empty()) {
      if (!last) return -ENOENT;
      out = Resolved{dir, names[i], false};
      return 0;
    }
    if (last) {
      out = Resolved{dir, *found, true};
      return 0;
    }
    dir = dir == "." ? *found : dir + "/" + *found;
  }
  return 0;
}

int existing(const char* path, std::string& real) {
  Resolved r;
  if (int rc = resolve(path, r); rc != 0) return rc;
  if (!r.exists) return -ENOENT;
  real = r.path();
  return 0;
}

int fail() { return -errno; }

// Gives what was made to the caller, as a disk does.
void own(const std::string& real) {
  fuse_context* ctx = fuse_get_context();
  (void)::fchownat(g_base, real.c_str(), ctx->uid, ctx->gid, AT_SYMLINK_NOFOLLOW);
}

// A new entry at `path`: -EEXIST when a name folding onto it exists.
int fresh(const char* path, std::string& real) {
  Resolved r;
  if (int rc = resolve(path, r); rc != 0) return rc;
  if (r.exists) return -EEXIST;
  real = r.path();
  return 0;
}

void* fs_init(fuse_conn_info*, fuse_config* cfg) {
  cfg->use_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->hard_remove = 1;
  return nullptr;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi != nullptr) return ::fstat(static_cast<int>(fi->fh), st) == 0 ? 0 : fail();
  std::string real;
  if (int rc = existing(path, real); rc != 0) return rc;
  return ::fstatat(g_base, real.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

int fs_readlink(const char* path, char* buf, size_t size) {
  std::string real;
  if (int rc = existing(path, real); rc != 0) return rc;
  ssize_t n = ::readlinkat(g_base, real.c_str(), buf, size - 1);
  if (n < 0) return fail();
  buf[n] = '\0';
  return 0;
}

int fs_mknod(const char* path, mode_t mode, dev_t dev) {
  std::lock_guard lock(g_names);
  std::string real;
  if (int rc = fresh(path, real); rc != 0) return rc;
  if (::mknodat(g_base, real.c_str(), mode, dev) != 0) return fail();
  own(real);
  return 0;
}

int fs_mkdir(const char* path, mode_t mode) {
  std::lock_guard lock(g_names);
  std::string real;
  if (int rc = fresh(path, real); rc != 0) return rc;
  if (::mkdirat(g_base, real.c_str(), mode) != 0) return fail();
  own(real);
  return 0;
}

int fs_unlink(const char* path) {
  std::lock_guard lock(g_names);
  std::string real;
  if (int rc = existing(path, real); rc != 0) return rc;
  return ::unlinkat(g_base, real.c_str(), 0) == 0 ? 0 : fail();
}

int fs_rmdir(const char* path) {
  std::lock_guard lock(g_names);
  std::string real;
  if (int rc = existing(path, real); rc != 0) return rc;
  return ::unlinkat(g_base, real.c_str(), AT_REMOVEDIR) == 0 ? 0 : fail();
}

int fs_symlink(const char* target, const char* path) {
  std::lock_guard lock(g_names);
  std::string real;
  if (int rc = fresh(path, real); rc != 0) return rc;
  if (::symlinkat(target, g_base, real.c_str()) != 0) return fail();
  own(real);
  return 0;
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
  std::lock_guard lock(g_names);
  std::string src;
  if (int rc = existing(from, src); rc != 0) return rc;
  Resolved dst;
  if (int rc = resolve(to, dst); rc != 0) return rc;
  if (dst.exists) {
    if (flags & RENAME_NOREPLACE) return -EEXIST;
    struct stat a, b;
    if (::fstatat(g_base, src.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0) return fail();
    if (::fstatat(g_base, dst.path().c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0) return fail();
    // Another spelling of the entry itself: the name stays as it is.
    if (a.st_ino == b.st_ino && !(flags & RENAME_EXCHANGE)) return 0;
  }
  const std::string target = dst.path();
  if (::renameat2(g_base, src.c_str(), g_base, target.c_str(), flags) != 0) return fail();
  return 0;
}

int fs_link(const char* from, const char* to) {
  std::lock_guard lock(g_names);
  std::string src, dst;
  if (int rc = existing(from, src); rc != 0) return rc;
  if (int rc = fresh(to, dst); rc != 0) return rc;
  return ::linkat(g_base, src.c_str(), g_base, dst.c_str(), 0) == 0 ? 0 : fail();
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi != nullptr) return ::fchmod(static_cast<int>(fi->fh), mode) == 0 ? 0 : fail();
  std::string real;
  if (int rc = existing(path, real); rc != 0) return rc;
  return ::fchmodat(g_base, real.c_str(), mode, 0) == 0 ? 0 : fail();
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (fi != nullptr) return ::fchown(static_cast<int>(fi->fh), uid, gid) == 0 ? 0 : fail();
  std::string real;
  if (int rc = existing(path, real); rc != 0) return rc;
  return ::fchownat(g_base, real.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr) return ::ftruncate(static_cast<int>(fi->fh), size) == 0 ? 0 : fail();
  std::string real;
  if (int rc = existing(path, real); rc != 0) return rc;
  int fd = ::openat(g_base, real.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail();
  int rc = ::ftruncate(fd, size) == 0 ? 0 : fail();
  ::close(fd);
  return rc;
}

int fs_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  if (fi != nullptr) return ::futimens(static_cast<int>(fi->fh), tv) == 0 ? 0 : fail();
  std::string real;
  if (int rc = existing(path, real); rc != 0) return rc;
  return ::utimensat(g_base, real.c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

int fs_open(const char* path, fuse_file_info* fi) {
  std::string real;
  if (int rc = existing(path, real); rc != 0) return rc;
  int fd = ::openat(g_base, real.c_str(), (fi->flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC);
  if (fd < 0) return fail();
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
  std::lock_guard lock(g_names);
  Resolved r;
  if (int rc = resolve(path, r); rc != 0) return rc;
  if (r.exists && (fi->flags & O_EXCL)) return -EEXIST;
  const std::string real = r.path();
  int fd = ::openat(g_base, real.c_str(), fi->flags | O_CLOEXEC, mode);
  if (fd < 0) return fail();
  if (!r.exists) own(real);
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int fs_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, off);
  return n < 0 ? fail() : static_cast<int>(n);
}

int fs_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, off);
  return n < 0 ? fail() : static_cast<int>(n);
}

int fs_statfs(const char*, struct statvfs* st) { return ::fstatvfs(g_base, st) == 0 ? 0 : fail(); }

int fs_release(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int fs_fsync(const char*, int datasync, fuse_file_info* fi) {
  int fd = static_cast<int>(fi->fh);
  return (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : fail();
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  std::string real;
  if (int rc = existing(path, real); rc != 0) return rc;
  int fd = ::openat(g_base, real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail();
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return fail();
  }
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(d);
  return 0;
}

// Extended attributes go through the backing path: there is no *at form.
int full(const char* path, std::string& out) {
  std::string real;
  if (int rc = existing(path, real); rc != 0) return rc;
  out = real == "." ? g_base_path : g_base_path + "/" + real;
  return 0;
}

int fs_setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  std::string p;
  if (int rc = full(path, p); rc != 0) return rc;
  return ::lsetxattr(p.c_str(), name, value, size, flags) == 0 ? 0 : fail();
}

int fs_getxattr(const char* path, const char* name, char* value, size_t size) {
  std::string p;
  if (int rc = full(path, p); rc != 0) return rc;
  ssize_t n = ::lgetxattr(p.c_str(), name, value, size);
  return n < 0 ? fail() : static_cast<int>(n);
}

int fs_listxattr(const char* path, char* list, size_t size) {
  std::string p;
  if (int rc = full(path, p); rc != 0) return rc;
  ssize_t n = ::llistxattr(p.c_str(), list, size);
  return n < 0 ? fail() : static_cast<int>(n);
}

int fs_removexattr(const char* path, const char* name) {
  std::string p;
  if (int rc = full(path, p); rc != 0) return rc;
  return ::lremovexattr(p.c_str(), name) == 0 ? 0 : fail();
}

// Folders answer the question of the folder flags with the case-folding
// flag, as a casefold folder of ext4 does.
int fs_ioctl(const char*, int cmd, void*, fuse_file_info*, unsigned int flags, void* data) {
  if (static_cast<unsigned int>(cmd) != FS_IOC_GETFLAGS || !(flags & FUSE_IOCTL_DIR)) return -ENOTTY;
  const uint32_t value = FS_CASEFOLD_FL;
  std::memcpy(data, &value, sizeof value);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: foldfs BACKING MOUNTPOINT\n");
    return 2;
  }
  g_base_path = argv[1];
  g_base = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_base < 0) {
    std::fprintf(stderr, "foldfs: cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  fuse_operations ops{};
  ops.init = fs_init;
  ops.getattr = fs_getattr;
  ops.readlink = fs_readlink;
  ops.mknod = fs_mknod;
  ops.mkdir = fs_mkdir;
  ops.unlink = fs_unlink;
  ops.rmdir = fs_rmdir;
  ops.symlink = fs_symlink;
  ops.rename = fs_rename;
  ops.link = fs_link;
  ops.chmod = fs_chmod;
  ops.chown = fs_chown;
  ops.truncate = fs_truncate;
  ops.utimens = fs_utimens;
  ops.open = fs_open;
  ops.create = fs_create;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.statfs = fs_statfs;
  ops.release = fs_release;
  ops.fsync = fs_fsync;
  ops.readdir = fs_readdir;
  ops.setxattr = fs_setxattr;
  ops.getxattr = fs_getxattr;
  ops.listxattr = fs_listxattr;
  ops.removexattr = fs_removexattr;
  ops.ioctl = fs_ioctl;
  std::string options = "default_permissions,fsname=foldfs,subtype=foldfs";
  if (::geteuid() == 0) options += ",allow_other";
  char* args[] = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-o"), options.data(), argv[2], nullptr};
  return fuse_main(5, args, &ops, nullptr);
}
