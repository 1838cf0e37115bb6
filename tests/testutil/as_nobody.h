// Running part of a test in a child process: one with a host name of its
// own, or one that has given root up, since the superuser passes checks of
// permission bits and ownership that a test wants to see refused.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace tovik::testutil {

// The user and group the child runs as.
inline constexpr uid_t kNobody = 65534;

// Runs `body` in a forked child and returns what it returned, or none when
// the child did not end with status 0 (a body may _exit(1) to fail).
inline std::optional<std::string> in_child(const std::function<std::string()>& body) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    const std::string out = body();
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(pipefd[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(2);
      done += static_cast<std::size_t>(n);
    }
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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Gives up root in a child process (as user and group 65534); false when
// that fails.
inline bool become_nobody() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

// Runs `body` in a child process that has given up root (as user and group
// 65534) and returns what it reported; "" means all was as expected.
inline std::string as_nobody(const std::function<std::string()>& body) {
  auto out = in_child([&]() -> std::string {
    if (!become_nobody()) return "cannot drop privileges";
    return body();
  });
  return out ? *out : "(child failed)";
}

// A child process that runs `setup` (which says whether all went well),
// keeps whatever that set up (a held lock, a listening socket) and waits
// until this object goes, which kills it.
class Lingering {
 public:
  explicit Lingering(const std::function<bool()>& setup) {
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const char ok = setup() ? '1' : '0';
      (void)::write(ready[1], &ok, 1);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    (void)::read(ready[0], &ok, 1);
    ::close(ready[0]);
    ready_ = ok == '1';
  }
  ~Lingering() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Lingering(const Lingering&) = delete;
  Lingering& operator=(const Lingering&) = delete;

  // Whether setup went well.
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace tovik::testutil
