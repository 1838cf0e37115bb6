// Benchmark: a sync that decides from the ledger beside one that looks at
// the whole tree, each the real `tovik` binary in its own process against
// `tovik-server serve` on 127.0.0.1, on one tree of small files (100 a
// folder) after 10 files changed in 10 folders. Printed for each: wall and
// CPU time and peak memory, and the whole-tree figure over the incremental
// one (target: at least 50x faster, at most 0.3x the memory). Also printed:
// the incremental sync with its checks on (TOVIK_LEDGER_CHECKS=1: every
// pass checked against the full pass, the finish against a full finish).
// The incremental syncs are command-line syncs: no marks of a watcher
// narrow their scan.
//
// Each measured sync takes its own 10 changed files in 10 folders of its
// own, so that every sync finds the same amount of work on the same tree;
// the whole-tree sync is made by refusing the ledger's session
// (TOVIK_REFUSE_LEDGER=1).
//
//   bench_sync_incremental [files]   (default 20000, a quick run: the
//                                    issue's figure is for 1000000; the
//                                    tree is written file by file and
//                                    sent up by a first sync)
//   TOVIK_BIN_DIR=dir                where `tovik` and
//                                    tools/server/tovik-server are
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "bench_util.h"

namespace {

namespace fs = std::filesystem;
using bench::die;

struct Env {
  std::vector<std::string> vars;
  std::vector<char*> ptrs;
  Env(const std::string& user_dir, const std::vector<std::string>& more) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v(*e);
      if (v.rfind("TOVIK_", 0) != 0) vars.push_back(v);
    }
    vars.push_back("TOVIK_USER_DIR=" + user_dir);
    for (const std::string& m : more) vars.push_back(m);
    for (auto& v : vars) ptrs.push_back(v.data());
    ptrs.push_back(nullptr);
  }
};

struct Ran {
  double secs = -1;
  double cpu = 0;
  long peak_kib = 0;
  int code = -1;
};

// Runs `tovik` to its end with its output appended to `log`.
Ran run_tovik(const std::string& bin, const std::vector<std::string>& args, const std::string& log, const Env& env) {
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  Ran out;
  const auto t = bench::Clock::now();
  pid_t pid = -1;
  const int r = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), const_cast<char* const*>(env.ptrs.data()));
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return out;
  int status = 0;
  rusage u{};
  if (::wait4(pid, &status, 0, &u) != pid) return out;
  out.secs = bench::seconds_since(t);
  out.cpu = bench::cpu_of(u);
  out.peak_kib = u.ru_maxrss;
  out.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

void write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) die("cannot write " + path);
}

// The line of the last sync's output that says what it looked at.
std::string looked_line(const std::string& log) {
  std::ifstream in(log);
  std::string last;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("looked at ", 0) == 0) last = line;
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 20000;
  if (files < 2000) die("at least 2000 files, so that 10 changes fall in 10 folders of their own for each sync");
  const char* bin_dir = std::getenv("TOVIK_BIN_DIR");
  const std::string dir = bin_dir ? bin_dir : bench::build_dir();
  const std::string bin = dir + "/tovik";
  const std::string server = dir + "/tools/server/tovik-server";

  const std::string place = bench::scratch("incremental");
  const std::string root = place + "/root", user = place + "/user", log = place + "/log";
  fs::create_directories(root);
  fs::create_directories(user);
  bench::Served served(server, place + "/data");
  write(place + "/token", served.token() + "\n");

  const Env plain(user, {});
  if (run_tovik(bin, {"init", root, "--server", served.url(), "--token-file", place + "/token", "--device-name", "bench"},
            log, plain)
          .code != 0)
    die("tovik init failed; see " + log);

  const long folders = (files + 99) / 100;
  for (long d = 0; d < folders; ++d) {
    const std::string folder = root + "/d" + std::to_string(d);
    fs::create_directory(folder);
    for (long f = 0; f < 100 && d * 100 + f < files; ++f)
      write(folder + "/f" + std::to_string(f), "file " + std::to_string(d * 100 + f) + std::string(2000, 'x'));
  }
  // The first sync sends the tree up; the second writes the ledger that
  // the measured syncs start from.
  for (int i = 0; i < 2; ++i)
    if (run_tovik(bin, {"--root", root, "sync"}, log, plain).code != 0) die("the first syncs failed; see " + log);

  // 10 files in 10 folders, each sync its own.
  int round = 0;
  const auto change = [&] {
    for (long k = 0; k < 10; ++k) {
      const long d = (round * 10 + k) * (folders / 40);
      write(root + "/d" + std::to_string(d) + "/f7", "changed in round " + std::to_string(round));
    }
    ++round;
  };
  const auto measure = [&](const char* what, const Env& env) {
    change();
    const Ran r = run_tovik(bin, {"--root", root, "sync"}, log, env);
    if (r.code != 0) die(std::string(what) + ": the sync failed; see " + log);
    std::printf("%-34s %8.3f s wall %8.3f s CPU %9ld KiB peak   %s\n", what, r.secs, r.cpu, r.peak_kib,
                looked_line(log).c_str());
    return r;
  };

  std::printf("%ld files in %ld folders%s; 10 files changed in 10 folders before each sync\n", files, folders,
              files < 1000000 ? " (a quick run: the issue's figure is for 1000000)" : "");
  const Ran inc = measure("incremental, checks off", plain);
  const Ran whole = measure("whole tree (ledger refused)", Env(user, {"TOVIK_REFUSE_LEDGER=1"}));
  const Ran checked = measure("incremental, checks on", Env(user, {"TOVIK_LEDGER_CHECKS=1"}));
  std::printf("whole tree / incremental: %.1fx wall, %.1fx CPU (target: at least 50x); incremental / whole tree "
              "peak memory: %.2fx (target: at most 0.3x)\n",
              whole.secs / inc.secs, whole.cpu / std::max(inc.cpu, 1e-6),
              static_cast<double>(inc.peak_kib) / static_cast<double>(whole.peak_kib));
  std::printf("incremental with checks on / off: %.1fx wall\n", checked.secs / inc.secs);
  served.stop();
  fs::remove_all(place);
  return 0;
}
