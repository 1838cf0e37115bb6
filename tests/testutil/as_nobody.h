// Running part of a test as another user: checks that the superuser would
// pass (permission bits, ownership) need a process that has given root up.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace tovik::testutil {

// The user and group the child runs as.
inline constexpr uid_t kNobody = 65534;

// Runs `body` in a child process that has given up root (as user and group
// 65534) and returns what it reported; "" means all was as expected.
inline std::string as_nobody(const std::function<std::string()>& body) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
      out = "cannot drop privileges";
    else
      out = body();
    if (::write(pipefd[1], out.data(), out.size()) < 0) _exit(2);
    _exit(0);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " (child failed)";
  return out;
}

}  // namespace tovik::testutil
