/*
 * Opens a directory, making it and its parents first if needed.
 */
#include "engine/fs/user_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace tovik::fsops {

Result<Dir> make_user_dir(const std::string& path) {
  // Trailing slashes go because parent_path() of "a/b/" is "a/b", not "a".
  std::string at = path;
  while (at.size() > 1 && at.back() == '/') at.pop_back();
  bool made = ::mkdir(at.c_str(), 0700) == 0;
  if (!made && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(at).parent_path(), ec);
    if (ec) return Error::os(ec.value(), "make " + path);
    made = ::mkdir(at.c_str(), 0700) == 0;
  }
  // EEXIST is accepted: the open below then decides whether what exists is usable.
  if (!made && errno != EEXIST) return Error::os(errno, "make " + path);
  // "/." resolves a link at the directory itself and opens what it names.
  Dir dir = TOVIK_TRY_CTX("make " + path, Dir::open(at == "/" ? at : at + "/."));
  // mkdir's mode is cut down by the umask; fchmod sets it exactly.
  if (made) (void)::fchmod(dir.fd(), 0700);
  return dir;
}

}  // namespace tovik::fsops
