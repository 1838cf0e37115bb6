// `tovik ask status` of one root, and `tovik status --all` over ten roots
// whose daemons run, each beside `tovik --version` in the same run: the
// ratios are the figures (goals at most 1.5 and at most 3).
//
// The roots are folders holding only their marker, each with a running
// `tovik daemon --no-watch --no-feed`; such a daemon cannot sync, but it
// answers its local API as any daemon does, which is what is timed. Each
// command is run many times and the fastest run counts.
//
//   bench_status_commands [RUNS]   (default 50)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_status_commands: %s\n", what.c_str());
  std::exit(1);
}

// Starts a program with its output thrown away.
pid_t start(const std::string& program, const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

int run(const std::string& program, const std::vector<std::string>& args) {
  int status = 0;
  ::waitpid(start(program, args), &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The fastest of `runs` runs, which must each exit 0.
double fastest(const std::string& program, const std::vector<std::string>& args, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    if (run(program, args) != 0) die(args.back() + " failed");
    best = std::min(best, bench::seconds_since(t));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  std::error_code ec;
  const std::string tovik = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path().string() + "/tovik";
  if (ec) die("cannot tell where this program is");

  const std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  std::string place = base + "/tovik-bench-status-XXXXXX";
  if (::mkdtemp(place.data()) == nullptr) die("mkdtemp");
  ::setenv("TOVIK_USER_DIR", (place + "/user").c_str(), 1);
  ::unsetenv("TOVIK_TOKEN");

  std::vector<std::string> roots;
  std::vector<pid_t> daemons;
  for (int i = 0; i < 10; ++i) {
    const std::string root = place + "/root" + std::to_string(i);
    fs::create_directories(root + "/.tovik");
    char id[33];
    std::snprintf(id, sizeof id, "%016x%016x", 0x7001 + i, 0xab00 + i);
    std::ofstream(root + "/.tovik/root-id") << id << "\n";
    roots.push_back(root);
    daemons.push_back(start(tovik, {"--root", root, "daemon", "--no-watch", "--no-feed"}));
  }
  for (const std::string& root : roots) {
    const auto t = Clock::now();
    while (run(tovik, {"--root", root, "ask", "status"}) != 0) {
      if (bench::seconds_since(t) > 60) die("a daemon did not answer within a minute");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  const double version = fastest(tovik, {"--version"}, runs);
  const double ask = fastest(tovik, {"--root", roots[0], "ask", "status"}, runs);
  const double all = fastest(tovik, {"status", "--all"}, runs);
  std::printf("tovik --version %.2f ms (fastest of %d)\n", version * 1e3, runs);
  std::printf("tovik ask status %.2f ms: ratio %.2f (goal <= 1.5)\n", ask * 1e3, ask / version);
  std::printf("tovik status --all over 10 roots with daemons %.2f ms: ratio %.2f (goal <= 3)\n", all * 1e3,
              all / version);

  for (const pid_t d : daemons) ::kill(d, SIGTERM);
  for (const pid_t d : daemons) ::waitpid(d, nullptr, 0);
  fs::remove_all(place, ec);
  return 0;
}
