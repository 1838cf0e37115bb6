// Running `tovik daemon` in a test: its log collected as it comes, one
// request to its local API, and the fixture that starts daemons on roots of
// the test's own server.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "e2e/e2e_testutil.h"

namespace tovik::e2e {

using namespace std::chrono_literals;

inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A running `tovik daemon`, its log collected as it comes; stopped (and
// reaped) when the test is done with it.
class RunningDaemon {
 public:
  RunningDaemon(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                const std::map<std::string, std::string>& env) {
    pid_ = spawn(program, args, cwd, env, &out_, &err_);
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~RunningDaemon() { stop(); }

  pid_t pid() const { return pid_; }

  // The log so far.
  const std::string& log() {
    read_some(out_, log_);
    read_some(err_, err_text_);
    return log_;
  }
  const std::string& errors() {
    (void)log();
    return err_text_;
  }
  bool logged(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return log().find(text) != std::string::npos; }, limit);
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    (void)log();
    ::close(out_);
    ::close(err_);
    pid_ = -1;
  }

 private:
  static void read_some(int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<std::size_t>(n));
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string log_, err_text_;
};

// One request line to the daemon of a root over its local API socket; the
// reply line, or "" when there was none.
inline std::string ask(const std::string& socket_path, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::write(fd, (request + "\n").data(), request.size() + 1) == static_cast<ssize_t>(request.size() + 1)) {
    char buf[4096];
    ssize_t n;
    while (reply.find('\n') == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0)
      reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

class DaemonTest : public TovikTest {
 protected:
  std::string socket_of(const std::string& root) {
    return user_ + "/" + trimmed(slurp(root + "/.tovik/root-id")).substr(0, 16) + ".sock";
  }
  std::unique_ptr<RunningDaemon> daemon(const std::string& root, const std::vector<std::string>& more = {},
                                        const std::string& program = kTovik, bool watch = false) {
    std::vector<std::string> args = {"--root", root, "daemon", "--no-feed"};
    if (!watch) args.push_back("--no-watch");
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<RunningDaemon>(program, args, place_.path(),
                                           std::map<std::string, std::string>{{"TOVIK_USER_DIR", user_},
                                                                              {"TOVIK_TOKEN", ""}});
  }
  static std::string status_of(const std::string& root) { return slurp(root + "/.tovik/daemon.json"); }
  static bool says(const std::string& root, const std::string& text) {
    return status_of(root).find(text) != std::string::npos;
  }
};

// A server on loopback that takes connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~SilentServer() { ::close(fd_); }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

// Points a root at another server, in its configuration.
inline void point_at(const std::string& root, const std::string& from, const std::string& to) {
  std::string config = slurp(root + "/.tovik/config.json");
  const std::size_t at = config.find(from);
  ASSERT_NE(at, std::string::npos) << config;
  config.replace(at, from.size(), to);
  write(root + "/.tovik/config.json", config);
}

}  // namespace tovik::e2e
