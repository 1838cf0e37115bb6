/*
 * Installs a release over a program in steps that leave the installed one alone until the new one
 * has passed its checks. The file is hashed while it is written to a ".part" name, then renamed or
 * unpacked under a name made of program and version, and run once to hear its version. After that
 * the old program is kept under the previous name and the new one takes its path: by an exchange
 * or two renames for a bundle, by a link and a rename for a single file. The file operations a
 * caller may replace go through Moves.
 */
#include "engine/update/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "engine/state/space.h"
#include "engine/update/run.h"
#include "platform/flush.h"
#include "platform/rename.h"
#include "protocol/clock.h"

namespace tovik::update {
namespace {

using protocol::update::Version;

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // "/opt/x" gives "/opt", "/x" gives "/", and a bare "x" gives an empty text, which install
  // refuses and sync_parent reads as the current folder.
  if (slash == std::string::npos || slash == 0) return slash == 0 ? "/" : "";
  return path.substr(0, slash);
}

std::string trimmed(std::string_view s) { return std::string(protocol::update::trim_white(s)); }

// The download's sink: every byte written to the ".part" file, and exactly
// the bytes written fed to the digest.
class HashingWriter {
 public:
  explicit HashingWriter(int fd) : fd_(fd) {}
  Result<void> write(std::string_view block) {
    // write may take less than it is offered: of 10 bytes with 4 taken, those 4 are hashed and
    // dropped from the block, and the next turn offers the other 6. The digest therefore covers
    // each byte once, in file order.
    while (!block.empty()) {
      const ssize_t n = ::write(fd_, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::os(errno, "write");
      // Without this, a write that takes nothing would repeat for ever.
      if (n == 0) return Error::other("write took no bytes");
      digest_.update(block.substr(0, static_cast<std::size_t>(n)));
      block.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
  }
  std::string finish_hex() { return digest_.finish_hex(); }

 private:
  int fd_;
  protocol::update::Sha256 digest_;
};

// Reads every name of a folder but "." and "..".
Result<std::vector<std::string>> names_in(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Error::os(errno).context("list " + dir);
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// Lists an archive's members before anything is unpacked: a member whose
// name is absolute or steps up with ".." is refused.
Result<void> check_members(const std::string& part) {
  Result<ChildOutput> listed = wait_child({std::string(kTar), "-tzf", part}, 300);
  if (!listed) return std::move(listed).error().context("run tar");
  if (!listed->success()) return Error::other("tar could not read " + part + ": " + trimmed(listed->err));
  std::size_t pos = 0;
  const std::string& text = listed->out;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view member(text.data() + pos, end - pos);
    pos = end + 1;
    bool up = false;
    // Walks the components between slashes. "a/../b" gives "a", ".." and "b", and the second sets
    // `up`; "a..b" is one component and passes, since only a whole ".." steps up a folder.
    for (std::size_t at = 0; at <= member.size();) {
      std::size_t slash = member.find('/', at);
      if (slash == std::string_view::npos) slash = member.size();
      if (member.substr(at, slash - at) == "..") up = true;
      at = slash + 1;
    }
    if (member.starts_with('/') || up)
      return Error(ErrorKind::Refused,
                   part + " holds " + std::string(member) + ", a name outside the folder it is unpacked into");
  }
  return ok();
}

// Steps 3 to 7: the download into a new ".part" file, checked and flushed.
Result<void> download(const std::string& part, const std::string& staging, const protocol::update::ReleaseFile& file,
                      const std::string& address, const Moves& moves) {
  TOVIK_TRY(moves.remove_any(part));
  // O_EXCL fails on a name that exists, so the leftover of an earlier try has to be removed first.
  // Together with O_NOFOLLOW it makes sure the bytes go into a file created here, not through a
  // link put at that name.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return Error::os(errno).context("make " + part);
  // Failures while the descriptor is open leave through here, so that no partial download stays
  // behind. The error is built before the call, because close and unlink may change errno.
  auto fail = [&](Error e) -> Result<void> {
    ::close(fd);
    ::unlink(part.c_str());
    return e;
  };
  HashingWriter writer(fd);
  Result<std::uint64_t> got =
      fetch(address, file.size, [&](std::string_view block, std::uint64_t) { return writer.write(block); });
  if (!got) {
    Error e = std::move(got).error();
    if (state::is_disk_full(e)) e.context("the disk holding " + staging + " is full");
    return fail(std::move(e));
  }
  // Looked at before the digest, so that a file cut short is reported by its size rather than as a
  // digest that differs.
  if (*got != file.size)
    return fail(Error(ErrorKind::Refused, address + " was " + std::to_string(*got) + " bytes, and the release says " +
                                              std::to_string(file.size)));
  const std::string digest = writer.finish_hex();
  if (!protocol::update::digest_matches(file.sha256, digest))
    return fail(Error(ErrorKind::Refused,
                      address + " has SHA-256 " + digest + ", and the release says " + file.sha256));
  // The bytes reach the disk before a rename gives the file its next name; otherwise a crash could
  // leave that name on missing data.
  if (platform::full_flush(fd) != 0) return fail(Error::os(errno, "flush " + part));
  if (::close(fd) != 0) {
    // On Linux the descriptor is released even when close fails, so this path must not go through
    // `fail`, which would close the number a second time.
    const int e = errno;
    ::unlink(part.c_str());
    return Error::os(e, "close " + part);
  }
  return ok();
}

Result<void> renamed(const Moves& moves, const std::string& from, const std::string& to) {
  if (moves.rename(from.c_str(), to.c_str()) != 0) return Error::os(errno, "rename " + from + " to " + to);
  return ok();
}

std::string old_name(const std::string& staging, const std::string& name) {
  // A clock set before 1970 counts as 0, which keeps a minus sign out of the name.
  const std::int64_t now = clock::now_seconds();
  return staging + "/" + name + "-old-" + std::to_string(now < 0 ? 0 : now);
}

}  // namespace

Moves::Moves() : rename([](const char* from, const char* to) { return ::rename(from, to); }) {}

std::string staging_of(const Program& program) { return parent_of(program.path) + "/" + std::string(kStaging); }

std::string previous_copy(const Program& program) {
  return staging_of(program) + "/" + program.name + (program.form == Form::App ? "-previous.app" : "-previous");
}

bool version_names_files(std::string_view version) {
  // Parsing alone is not relied on, because the text becomes part of a path that is removed with
  // all it holds. "/" is not among the characters accepted below, so the result stays a single
  // name: "1.2/x" is refused whatever the parser says of it.
  if (!Version::parse(version) || version.find("..") != std::string_view::npos) return false;
  for (const char c : version) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '+' || c == '-';
    if (!fits) return false;
  }
  return true;
}

Result<bool> swap(const std::string& a, const std::string& b) {
  if (platform::rename_at(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), platform::kRenameSwap) == 0) return true;
  // These mean that the exchange is not offered here, not that it went wrong. Install and rollback
  // answer false with two plain renames, while an error stops them.
  if (errno == EINVAL || errno == ENOTSUP || errno == ENOSYS) return false;
  return Error::os(errno, "swap");
}

Result<void> remove_any(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a link whose target is gone is still found and removed
  // instead of counting as nothing there.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return Error::os(errno).context("look at " + path);
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error::os(ec.value()).context("remove " + path);
  return ok();
}

void sync_parent(const std::string& path) {
  std::string dir = parent_of(path);
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  platform::full_flush(fd);
  ::close(fd);
}

Result<void> install(const Program& program, const protocol::update::ReleaseFile& file, const std::string& address,
                     const std::string& version) {
  return install(program, file, address, version, Moves());
}

Result<void> install(const Program& program, const protocol::update::ReleaseFile& file, const std::string& address,
                     const std::string& version, const Moves& moves) {
  // The version text names files that are removed with all they hold: it
  // must not be able to name anything outside the staging folder.
  if (!version_names_files(version))
    return Error(ErrorKind::Refused, "the release's version " + version +
                                         " is not a version text that can name a file: nothing was installed");

  // 1. The staging folder beside the program.
  const std::string folder = parent_of(program.path);
  if (folder.empty()) return Error::invalid(program.path + " is in no folder");
  const std::string staging = staging_of(program);
  // A staging folder left by an earlier install is used again. It sits beside the program so that
  // the later renames stay within one file system, which rename needs.
  if (::mkdir(staging.c_str(), 0777) != 0 && errno != EEXIST) {
    if (errno == EACCES || errno == EPERM || errno == EROFS)
      return Error(ErrorKind::Refused, folder +
                                           " cannot be written by this user, so nothing can be installed there: its "
                                           "owner can, with `tovik update now`");
    return Error::os(errno).context("make " + staging);
  }

  // 2. to 7. The download, checked.
  if (file.size > kMaxProgramSize)
    return Error(ErrorKind::Refused, address + " is said to be " + std::to_string(file.size) +
                                         " bytes, more than a program may be");
  // For a program named "tool" and version "1.4.0" the download is "tool-1.4.0.part", and
  // "tool-1.4.0" is the finished file or, for a bundle, the folder it is unpacked into.
  const std::string base = staging + "/" + program.name + "-" + version;
  const std::string part = base + ".part";
  TOVIK_TRY(download(part, staging, file, address, moves));

  std::string new_program, new_exe;
  if (program.form == Form::Binary) {
    // 8. The file itself is the new program.
    TOVIK_TRY(moves.remove_any(base));
    TOVIK_TRY(renamed(moves, part, base));
    if (::chmod(base.c_str(), 0755) != 0) return Error::os(errno, "chmod " + base);
    new_program = new_exe = base;
  } else {
    // 9. An archive holding one bundle. tar is the system's own, its
    // members are looked at before it writes any, and it gives what it
    // unpacks to this user with the umask's modes.
    TOVIK_TRY(moves.remove_any(base));
    if (::mkdir(base.c_str(), 0777) != 0) return Error::os(errno).context("make " + base);
    TOVIK_TRY(check_members(part));
    Result<ChildOutput> unpacked = wait_child(
        {std::string(kTar), "-xzf", part, "-C", base, "--no-same-owner", "--no-same-permissions"}, 300);
    if (!unpacked) return std::move(unpacked).error().context("run tar");
    if (!unpacked->success())
      return Error::other("tar could not unpack " + part + ": " + trimmed(unpacked->err));
    const std::vector<std::string> entries = TOVIK_TRY(names_in(base));
    struct stat st;
    // Exactly one entry, with a name before ".app" (the size test refuses ".app" alone), and a
    // real folder: lstat refuses a link to one. The entry's own name may differ from the installed
    // bundle's, as it is renamed into place.
    if (entries.size() != 1 || !entries[0].ends_with(".app") || entries[0].size() <= 4 ||
        ::lstat((base + "/" + entries[0]).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Error(ErrorKind::Refused,
                   part + " holds " + std::to_string(entries.size()) + " entries, not one app bundle");
    ::unlink(part.c_str());
    new_program = base + "/" + entries[0];
    // Keeps the executable's place inside the bundle: with path "/opt/X.app" and exe
    // "/opt/X.app/Contents/MacOS/x", the part added is "/Contents/MacOS/x".
    new_exe = new_program + program.exe.substr(program.path.size());
  }

  // 10. and 11. No code signature here to check: the signed digest above
  // stands for it.

  // 12. The new program says the release's version.
  const std::string said = TOVIK_TRY(program_version(new_exe, program.name));
  // Both texts are parsed and compared as versions. This is the last check before the kept copies
  // and the installed program are touched, so a mismatch leaves both as they were.
  const std::optional<Version> want = Version::parse(version);
  const std::optional<Version> got = Version::parse(said);
  if (!want || !got || !(*want == *got))
    return Error(ErrorKind::Refused,
                 "the new " + program.name + " says it is " + said + ", and the release says " + version);

  // 13. Room for the previous copy: the copies moved aside before go, and
  // the last previous copy with them.
  const std::string previous = previous_copy(program);
  // The dash after "old" keeps other staging names out of the match. A copy that cannot be removed
  // is passed over and met again by the next install.
  const std::string old_prefix = program.name + "-old-";
  if (Result<std::vector<std::string>> names = names_in(staging))
    for (const std::string& n : *names)
      if (n.starts_with(old_prefix)) (void)moves.remove_any(staging + "/" + n);
  // The previous name has to be free for step 14: rename cannot put a bundle over a folder that
  // still has contents, and link refuses a name that exists. What cannot be deleted may still be
  // renamed, and the "-old-" name lets a later install try to remove it.
  if (Result<void> removed = moves.remove_any(previous); !removed) {
    const std::string aside = old_name(staging, program.name);
    if (moves.rename(previous.c_str(), aside.c_str()) != 0)
      return Error::os(errno).context("cannot remove " + previous + " (" + removed.error().to_string() +
                                      ") nor move it aside");
  }

  // 14. In place, the old program kept.
  if (program.form == Form::App) {
    // After an exchange new_program names the old bundle, which is why the rename below moves that
    // path to the previous name. The program's path holds a bundle throughout.
    const bool swapped = TOVIK_TRY(moves.swap(new_program, program.path));
    if (swapped) {
      if (moves.rename(new_program.c_str(), previous.c_str()) != 0)
        return Error::os(errno).context("keep the old one as " + previous);
    } else {
      // Without an exchange the program's path is empty between these two renames, so the old
      // bundle goes back if the second one fails.
      if (moves.rename(program.path.c_str(), previous.c_str()) != 0)
        return Error::os(errno).context("move " + program.path + " aside");
      if (moves.rename(new_program.c_str(), program.path.c_str()) != 0) {
        // Taken before the rename back, which may set errno anew; the caller is told first why the
        // new bundle could not be placed.
        Error put = Error::os(errno);
        if (moves.rename(previous.c_str(), program.path.c_str()) == 0)
          return std::move(put).context("put the new one at " + program.path);
        const Error back = Error::os(errno);
        return std::move(put).context("put the new one at " + program.path + ", nor the old one back (" +
                                      back.to_string() + "): it is " + previous);
      }
    }
  } else {
    // A hard link keeps the old file under a second name while the program's path still works, and
    // the rename below then replaces that path in one step. Where links are not possible a copy
    // serves instead.
    if (::link(program.path.c_str(), previous.c_str()) != 0) {
      std::error_code ec;
      std::filesystem::copy_file(program.path, previous, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return Error::os(ec.value()).context("keep " + program.path);
    }
    if (moves.rename(new_exe.c_str(), program.path.c_str()) != 0)
      return Error::os(errno).context("put the new one at " + program.path);
  }

  // 15. Flushed; the unpacking folder goes.
  sync_parent(program.path);
  // The rename changed entries in two folders, the program's own and the staging folder, so each
  // is flushed.
  sync_parent(previous);
  // By now the bundle has been moved out of this folder. A single file needs no such step, since
  // its base was itself renamed into place.
  if (program.form == Form::App) (void)moves.remove_any(base);
  return ok();
}

}  // namespace tovik::update
