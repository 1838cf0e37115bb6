/*
 * Finds the running executable through /proc/self/exe, stamps files so that a replaced program can
 * be told from the running one, and starts the program again with execv. The path and its stamp
 * are each worked out on first use and held in function statics, a failed lookup included. The
 * arguments have to be handed over before a restart, which otherwise passes the path alone.
 */
#include "engine/update/exe.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tovik::update {
namespace {

std::vector<std::string>& kept_arguments() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  if (st.st_mtim.tv_sec >= 0)
    s.mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                 static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  return s;
}

const std::optional<std::string>& exe_path() {
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
    char* real = ::realpath("/proc/self/exe", nullptr);
    if (!real) return std::nullopt;
    std::string p(real);
    ::free(real);
    return p;
  }();
  return path;
}

const std::optional<FileStamp>& exe_stamp() {
  static const std::optional<FileStamp> stamp =
      exe_path() ? file_stamp(*exe_path()) : std::optional<FileStamp>();
  return stamp;
}

void keep_arguments(std::span<const std::string> argv) {
  kept_arguments().assign(argv.begin(), argv.end());
}

Error restart() {
  const std::optional<std::string>& path = exe_path();
  if (!path) return Error::other("cannot tell where this program is, to start it again");
  std::vector<std::string> args = kept_arguments();
  if (args.empty()) args.push_back(*path);
  // execv wants a null-terminated list of pointers to writable text. args owns that text, so it
  // must not change once the pointers are taken.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(path->c_str(), argv.data());
  // Saved first, since building the message may change errno.
  const int err = errno;
  return Error::other("cannot start " + *path + " again: " + ::strerror(err));
}

}  // namespace tovik::update
