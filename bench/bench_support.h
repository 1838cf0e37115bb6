// What the benchmarks that drive whole programs share: failing with the
// benchmark's name, the build folder and a scratch folder, running a program
// and reading what it printed, a process's CPU seconds, and a tovik-server
// with one user and one folder, serving on loopback.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/error.h"
#include "testutil/process.h"

namespace bench {

// Says what failed, after the benchmark's own name, and ends the program.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

template <class T>
T must(tovik::Result<T> r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().to_string());
  return std::move(r).take();
}

inline void must_ok(tovik::Result<void> r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().to_string());
}

// The whole file, or "" when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The build folder: the benchmarks live in its bench/ folder.
inline std::string build_dir() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) die("cannot tell where this program is");
  return self.parent_path().parent_path().string();
}

// A new folder "tovik-bench-<tag>-XXXXXX" in memory (/dev/shm) where there
// is one, else in the temporary folder.
inline std::string scratch(const std::string& tag) {
  namespace fs = std::filesystem;
  const std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  std::string place = base + "/tovik-bench-" + tag + "-XXXXXX";
  if (::mkdtemp(place.data()) == nullptr) die("mkdtemp in " + base);
  return place;
}

// Starts a program with standard output on a pipe (its reading end in
// `out`), or to /dev/null when `out` is null; standard error to /dev/null,
// so that a long-running child never waits on a pipe nobody reads.
inline pid_t start(const std::string& program, const std::vector<std::string>& args, int* out = nullptr) {
  int p[2] = {-1, -1};
  if (out && ::pipe2(p, O_CLOEXEC) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(out ? p[1] : null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  if (out) {
    ::close(p[1]);
    *out = p[0];
  }
  return pid;
}

// Runs a program to its end; its exit status (-1 when it did not exit),
// with its standard output in `output` when given.
inline int run(const std::string& program, const std::vector<std::string>& args, std::string* output = nullptr) {
  tovik::testutil::Ran ran = tovik::testutil::run(program, args);
  if (output) *output = std::move(ran.out);
  return ran.code;
}

// CPU seconds (user and system) a live process has used so far, from
// /proc; -1 when it cannot be read.
inline double cpu_secs(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A tovik-server serving a new data folder on a loopback port, with the
// user "me" allowed to manage the folder "home"; stopped with the object.
class Served {
 public:
  // Sets the data folder up with `server` (the tovik-server program) and
  // starts it; dies when either fails or it does not say where it listens
  // within 20 seconds.
  Served(const std::string& server, const std::string& data) {
    if (run(server, {"add-user", "--data", data, "me"}, &token_) != 0 ||
        run(server, {"add-folder", "--data", data, "home"}) != 0 ||
        run(server, {"grant", "--data", data, "me", "home", "manage"}) != 0)
      die("cannot set the server up");
    while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
    pid_ = start(server, {"serve", "--data", data, "--listen", "127.0.0.1:0"}, &out_);
    std::string line;
    url_ = tovik::testutil::listening_url(out_, line);
    if (url_.empty()) die("the server did not start: " + line);
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  ~Served() { stop(); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  const std::string& url() const { return url_; }
  // The user's token, without its line feed.
  const std::string& token() const { return token_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string url_, token_;
};

}  // namespace bench
