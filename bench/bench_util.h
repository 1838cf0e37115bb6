// Helpers shared by the benchmarks: a timer, a test file of pseudo-random
// bytes, and a timed run of `b3sum --num-threads 1`, the bar for hashing.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/ids.h"

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Writes `size` pseudo-random bytes (xorshift) to a new file; another seed
// gives other bytes.
inline bool make_file(const std::string& path, std::size_t size, std::uint64_t seed = 0) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::vector<std::uint8_t> block(1 << 20);
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ (seed * 0x100000001b3ull);
  for (std::size_t done = 0; done < size; done += block.size()) {
    for (auto& b : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      ::close(fd);
      return false;
    }
  }
  return ::close(fd) == 0;
}

// The file a throughput benchmark reads: the one named on its command line,
// or else a new GiB of pseudo-random bytes in $TMPDIR, removed again by
// `remove()` or at the end.
class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() { remove(); }

  // False, said on standard error, when the file could not be written.
  bool open(int argc, char** argv, const std::string& tag) {
    if (argc > 1) {
      path_ = argv[1];
      return true;
    }
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tovik-bench-" + tag + "-" + std::to_string(::getpid());
    made_ = true;
    if (make_file(path_, std::size_t{1} << 30)) return true;
    std::fprintf(stderr, "could not write %s\n", path_.c_str());
    return false;
  }
  const std::string& path() const { return path_; }
  void remove() {
    if (made_) ::unlink(path_.c_str());
    made_ = false;
  }

 private:
  std::string path_;
  bool made_ = false;
};

// CPU seconds (user and system) of a resource usage record.
inline double cpu_of(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// How a child process ran: its wall and CPU seconds, peak memory and exit
// code (128 + the signal when killed); secs stays -1 when it was not seen.
struct Ran {
  double secs = -1;
  double cpu = 0;
  long peak_kib = 0;
  int code = -1;
};

// Waits for the child `pid` started at `started`.
inline Ran waited(pid_t pid, Clock::time_point started) {
  Ran out;
  int status = 0;
  rusage u{};
  if (::wait4(pid, &status, 0, &u) != pid) return out;
  out.secs = seconds_since(started);
  out.cpu = cpu_of(u);
  out.peak_kib = u.ru_maxrss;
  out.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

// A tree of many small files in a new folder under `base`: 100 files a
// folder, 100 folders a level (d<k>/e<j>/f<i>), file i of `unit` * (1 + i % 4)
// bytes, each different. Returns the root, or "" when it could not be made.
// Waits past the settle time of the files written last.
inline std::string make_small_tree(const std::string& base, const std::string& tag, int files, int unit) {
  std::string root = base + "/tovik-bench-" + tag + "-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) return {};
  std::string block(static_cast<std::size_t>(unit) * 4, 'x');
  for (int i = 0; i < files; ++i) {
    const int folder = i / 100;
    const std::string dir = root + "/d" + std::to_string(folder / 100) + "/e" + std::to_string(folder % 100);
    if (i % 100 == 0 && ::mkdir((root + "/d" + std::to_string(folder / 100)).c_str(), 0755) != 0 && errno != EEXIST)
      return {};
    if (i % 100 == 0 && ::mkdir(dir.c_str(), 0755) != 0) return {};
    for (int k = 0; k < 8; ++k) block[static_cast<std::size_t>(k)] = static_cast<char>('a' + (i >> (3 * k)) % 26);
    const int fd = ::open((dir + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return {};
    const auto len = static_cast<std::size_t>(unit) * static_cast<std::size_t>(1 + i % 4);
    const bool wrote = ::write(fd, block.data(), len) == static_cast<ssize_t>(len);
    ::close(fd);
    if (!wrote) return {};
  }
  ::usleep(300'000);
  return root;
}

// What a run in a child process gave back, with the child's peak memory.
template <class Figures>
struct Measured {
  Figures figures{};
  long peak_kib = 0;
  bool ok = false;
};

// Runs `work` (giving a trivially copyable Figures) in a child process, so
// that each size has a peak memory of its own, and reads its figures back.
template <class Figures, class Work>
Measured<Figures> in_child(Work&& work) {
  Measured<Figures> out;
  int fds[2];
  if (::pipe(fds) != 0) return out;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Figures f = work();
    const ssize_t w = ::write(fds[1], &f, sizeof f);
    ::_exit(w == static_cast<ssize_t>(sizeof f) ? 0 : 1);
  }
  ::close(fds[1]);
  const bool read_ok = ::read(fds[0], &out.figures, sizeof out.figures) == static_cast<ssize_t>(sizeof out.figures);
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
      read_ok) {
    out.ok = true;
    out.peak_kib = usage.ru_maxrss;
  }
  return out;
}

// A scale benchmark's two sizes, 100,000 and 1,000,000 entries.
template <class Figures>
struct TwoSizes {
  Measured<Figures> small, large;
};

// Runs `run(entries, rounds)` at both sizes, each in a child of its own;
// false, said on standard error, when either run failed.
template <class Figures, class Run>
bool at_two_sizes(Run run, int small_rounds, int large_rounds, TwoSizes<Figures>& out) {
  out.small = in_child<Figures>([&] { return run(100000, small_rounds); });
  out.large = in_child<Figures>([&] { return run(1000000, large_rounds); });
  if (out.small.ok && out.large.ok) return true;
  std::fprintf(stderr, "a run failed\n");
  return false;
}

// Runs `b3sum --num-threads 1` on the file; its wall-clock seconds, or -1
// when it could not run. `cpu`, when given, gets the CPU seconds it used.
inline double run_b3sum(const std::string& path, double* cpu = nullptr) {
  const char* argv[] = {"b3sum", "--num-threads", "1", "--no-names", path.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const auto start = Clock::now();
  if (posix_spawnp(&pid, "b3sum", &fa, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return -1;
  }
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  const double secs = seconds_since(start);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  if (cpu) *cpu = cpu_of(u);
  return secs;
}

// An object id made from a number; never the root's.
inline tovik::ObjectId numbered_id(std::uint64_t n) {
  tovik::ObjectId id;
  for (int i = 0; i < 8; ++i) id.bytes()[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  id.bytes()[0] = 1;
  return id;
}

}  // namespace bench
