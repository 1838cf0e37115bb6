// Programs run as a user runs them, for the end-to-end tests and the
// benchmarks alike: a child with its output on pipes, in a chosen folder
// with a chosen environment; a run to its end; and the address a
// `tovik-server serve` says it listens on. No test framework here.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace tovik::testutil {

struct Ran {
  int code = -1;
  std::string out, err;
};

// Everything up to the end of the stream; closes `fd`.
inline std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return s;
}

// Starts a program with its output on pipes, in `cwd`, with the current
// environment changed by `env` (an empty value removes the variable).
inline pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                   const std::map<std::string, std::string>& env, int* out, int* err) {
  int o[2], e[2];
  if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(o[1], 1);
    ::dup2(e[1], 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const auto& [k, v] : env) {
      if (v.empty())
        ::unsetenv(k.c_str());
      else
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(o[1]);
  ::close(e[1]);
  *out = o[0];
  *err = e[0];
  return pid;
}

// Runs a program to its end: its exit status (-1 when it did not exit) and
// all it printed.
inline Ran run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = {},
               const std::map<std::string, std::string>& env = {}) {
  int out = -1, err = -1;
  const pid_t pid = spawn(program, args, cwd, env, &out, &err);
  Ran r;
  // Both pipes are read to their end; stderr stays small in these runs.
  r.out = drain(out);
  r.err = drain(err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The first line a `tovik-server serve` prints on `fd`, read within 20
// seconds: "listening on URL". Gives the URL, or "" with the line read so
// far in `line` when it said something else, ended or took too long.
inline std::string listening_url(int fd, std::string& line) {
  line.clear();
  pollfd p{fd, POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  const std::string prefix = "listening on ";
  if (line.rfind(prefix, 0) != 0) return {};
  std::string url = line.substr(prefix.size(), line.find('\n') - prefix.size());
  while (!url.empty() && (url.back() == ' ' || url.back() == '\r')) url.pop_back();
  return url;
}

}  // namespace tovik::testutil
