// The real binaries as a user runs them: `tovik` in a chosen folder with a
// chosen environment, and a `tovik-server` on a loopback port with its own
// data folder, a user and a folder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovik::e2e {

inline const std::string kTovik = TOVIK_BINARY_DIR "/tovik";
inline const std::string kServer = TOVIK_BINARY_DIR "/tools/server/tovik-server";

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovik-e2e-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Ran {
  int code = -1;
  std::string out, err;
};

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

inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A served data folder with the user "me" (manage) on the folder "home".
class Server {
 public:
  Server() {
    data_ = dir_.path() + "/data";
    token_ = add_user("me");
    add_folder("home");
    grant("me", "home", "manage");
    start();
  }
  ~Server() { stop(); }

  std::string add_user(const std::string& name) {
    Ran r = run(kServer, {"add-user", "--data", data_, name});
    EXPECT_EQ(r.code, 0) << r.err;
    return trimmed(r.out);
  }
  void add_folder(const std::string& name) {
    Ran r = run(kServer, {"add-folder", "--data", data_, name});
    EXPECT_EQ(r.code, 0) << r.err;
  }
  void grant(const std::string& user, const std::string& folder, const std::string& level) {
    Ran r = run(kServer, {"grant", "--data", data_, user, folder, level});
    EXPECT_EQ(r.code, 0) << r.err;
  }

  void start() {
    int err = -1;
    pid_ = spawn(kServer, {"serve", "--data", data_, "--listen", "127.0.0.1:0"}, {}, {}, &out_, &err);
    ::close(err);
    std::string line;
    pollfd p{out_, POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
      char buf[256];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) == 0) url_ = trimmed(line.substr(prefix.size()));
    ASSERT_FALSE(url_.empty()) << "the server did not start: " << line;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
    pid_ = -1;
  }

  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  const std::string& data() const { return data_; }

 private:
  TempDir dir_;
  std::string data_, token_, url_;
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace tovik::e2e
