/*
 * Starts the opener as a child process, waits for its end and turns the result into nothing or an
 * error text. The stream and signal settings are prepared first and released right after the
 * spawn, whether or not it worked.
 */
#include "platform/browser.h"
#include "platform/child.h"

#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tovik::platform {
namespace {

constexpr const char* kOpener = "/usr/bin/xdg-open";

}  // namespace

std::optional<std::string> open_browser(std::string_view address) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The opener starts with SIGPIPE and every other signal at its default.
  posix_spawnattr_t attr;
  // Also initialises `attr`, so it must come before the spawn and the destroy.
  signals_at_default(attr);

  // No shell is involved, so spaces or quotes in the address do not split it.
  std::string program(kOpener), arg(address);
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, kOpener, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself instead of setting errno.
  if (spawned != 0) return "cannot open a browser: " + std::string(::strerror(spawned));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "the browser did not open (" + std::string(::strerror(errno)) + ")";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return "the browser did not open (" + wait_status_text(status) + ")";
}

}  // namespace tovik::platform
