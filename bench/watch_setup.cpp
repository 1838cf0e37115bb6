// What watching a large root costs: the time to put a watch on every folder
// of a tree of FOLDERS folders holding FILES files each, beside
// `inotifywait -m -r` on the same warm tree (until it says its watches are
// established), median of RUNS runs each; then the CPU the watch uses while
// the tree stays idle for IDLE seconds.
//
//   bench_watch_setup [FOLDERS] [FILES] [IDLE] [RUNS] [BASE]
//
// Defaults: 10000 folders of 10 files (100,000 files), 60 s idle, 3 runs.
// Prints figures; never fails a build.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "engine/daemon/watch.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// Seconds from starting `inotifywait -m -r ROOT` to its "Watches
// established." line; -1 when it could not run.
double inotifywait_setup(const std::string& root) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // Its progress lines go to standard error, the events to standard output.
  const char* argv[] = {"inotifywait", "-m", "-r", root.c_str(), nullptr};
  pid_t pid = 0;
  const auto start = bench::Clock::now();
  const int rc = posix_spawnp(&pid, "inotifywait", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return -1;
  }
  std::string seen;
  char buf[4096];
  double secs = -1;
  while (true) {
    const ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got <= 0) break;
    seen.append(buf, static_cast<std::size_t>(got));
    if (seen.find("Watches established.") != std::string::npos) {
      secs = bench::seconds_since(start);
      break;
    }
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  return secs;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovik;
  namespace fs = std::filesystem;
  const int folders = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int files = argc > 2 ? std::atoi(argv[2]) : 10;
  const int idle = argc > 3 ? std::atoi(argv[3]) : 60;
  const int runs = std::max(1, argc > 4 ? std::atoi(argv[4]) : 3);
  const std::string base = argc > 5 ? argv[5] : fs::temp_directory_path().string();
  const std::string root = base + "/tovik-bench-watch-" + std::to_string(::getpid());

  // 100 folders at the top, the rest spread below them.
  fs::create_directories(root + "/.tovik");
  const int top = std::max(1, std::min(folders, 100));
  for (int i = 0; i < folders; ++i) {
    const std::string dir = i < top ? root + "/d" + std::to_string(i)
                                    : root + "/d" + std::to_string(i % top) + "/s" + std::to_string(i);
    fs::create_directory(dir);
    for (int f = 0; f < files; ++f) {
      const int fd = ::open((dir + "/f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        (void)::write(fd, "x", 1);
        ::close(fd);
      }
    }
  }
  std::printf("tree: %d folders, %d files\n", folders, folders * files);

  std::vector<double> ours;
  std::vector<double> theirs;
  std::uint64_t watched = 0;
  for (int r = 0; r < runs; ++r) {
    const auto start = bench::Clock::now();
    auto watching = watch::start(root, [] {});
    const double secs = bench::seconds_since(start);
    if (!watching) {
      std::fprintf(stderr, "cannot watch: %s\n", watching.error().to_string().c_str());
      fs::remove_all(root);
      return 1;
    }
    watched = watching->counts().watched;
    ours.push_back(secs);
    const double t = inotifywait_setup(root);
    if (t >= 0) theirs.push_back(t);
  }
  const double a = median(ours);
  const double b = median(theirs);
  std::printf("watch set-up: %.3f s for %llu folders\n", a, static_cast<unsigned long long>(watched));
  if (b > 0) {
    std::printf("inotifywait -m -r: %.3f s\n", b);
    std::printf("ratio (tovik / inotifywait): %.2fx (target 1.5x at most)\n", a / b);
  } else {
    std::printf("inotifywait -m -r: not run (install inotify-tools)\n");
  }

  if (idle > 0) {
    auto watching = watch::start(root, [] {});
    if (watching) {
      const double cpu0 = cpu_seconds();
      const auto wall0 = bench::Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(idle));
      const double used = cpu_seconds() - cpu0;
      const double wall = bench::seconds_since(wall0);
      std::printf("idle for %.0f s: %.4f s of CPU, %.4f%% of a core (target under 0.1%%)\n", wall, used,
                  100.0 * used / wall);
    }
  }
  fs::remove_all(root);
  return 0;
}
