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
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "bench_util.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::die;
using bench::run;
using bench::start;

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
  const std::string tovik = bench::build_dir() + "/tovik";
  const std::string place = bench::scratch("status");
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
  std::error_code ec;
  fs::remove_all(place, ec);
  return 0;
}
