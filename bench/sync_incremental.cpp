// Benchmark: a sync that decides from the ledger beside one that looks at
// the whole tree, each in its own process against `tovik-server serve` on
// 127.0.0.1, on one tree of small files (100 a folder) after 10 files
// changed in 10 folders. The incremental sync is handed the marks a
// watcher would have given (the 10 folders), as the daemon hands them, so
// that it lists those folders alone; the whole-tree sync is the same call
// with the ledger's session refused (TOVIK_REFUSE_LEDGER=1). Printed for
// each: wall and CPU time and peak memory, and the whole-tree figure over
// the incremental one (target: at least 50x faster, at most 0.3x the
// memory). Also printed: the incremental sync with its checks on
// (TOVIK_LEDGER_CHECKS=1: every pass checked against the full pass, the
// finish against a full finish; the marks are set aside then), and a
// command-line `tovik sync`, which has no marks and walks the whole tree
// to find what changed.
//
// Each measured sync takes its own 10 changed files in 10 folders of its
// own, so that every sync finds the same amount of work on the same tree.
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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "bench_util.h"
#include "engine/detect/scope.h"
#include "engine/sync/options.h"
#include "engine/sync/sync.h"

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

using bench::Ran;

// Runs `tovik` to its end with its output appended to `log`.
Ran run_tovik(const std::string& bin, const std::vector<std::string>& args, const std::string& log, const Env& env) {
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const auto t = bench::Clock::now();
  pid_t pid = -1;
  const int r = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), const_cast<char* const*>(env.ptrs.data()));
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return Ran{};
  return bench::waited(pid, t);
}

// Runs one sync of `root` in a process of its own, forked from this one,
// with `vars` set; with `marked`, the sync is handed a watcher's marks of
// those folders. The child prints what the sync looked at to `log`.
Ran run_forked(const std::string& root, const std::vector<std::string>& vars, const std::vector<std::string>* marked,
               const std::string& log) {
  std::fflush(stdout);
  const auto t = bench::Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return Ran{};
  if (pid == 0) {
    for (const std::string& v : vars) ::putenv(const_cast<char*>(v.c_str()));
    std::FILE* to = std::fopen(log.c_str(), "a");
    tovik::sync::SyncOptions options;
    std::shared_ptr<tovik::scope::Marks> marks;
    if (marked) {
      marks = std::make_shared<tovik::scope::Marks>();
      options.scope = std::make_shared<tovik::scope::Source>(marks, marks->all_since() + std::chrono::nanoseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (const std::string& folder : *marked) {
        auto path = tovik::scope::split_names(folder);
        if (!path.ok()) ::_exit(3);
        marks->mark(*path, false);
      }
    }
    auto got = tovik::sync::sync(root, options);
    if (!got.ok()) {
      if (to) std::fprintf(to, "%s\n", got.error().to_string().c_str());
      ::_exit(1);
    }
    if (to) {
      if (got->whole_tree_because)
        std::fprintf(to, "looked at the whole tree: %s\n", got->whole_tree_because->c_str());
      else if (got->looked)
        std::fprintf(to, "looked at %llu of %llu entries%s%s\n", static_cast<unsigned long long>(got->looked->first),
                     static_cast<unsigned long long>(got->looked->second),
                     got->ledger_rebuilt_because ? ", the ledger rebuilt: " : "",
                     got->ledger_rebuilt_because ? got->ledger_rebuilt_because->c_str() : "");
      std::fprintf(to, "scan %.3f s, decide %.3f s\n", std::chrono::duration<double>(got->scan_time).count(),
                   std::chrono::duration<double>(got->decide_time).count());
      std::fclose(to);
    }
    ::_exit(got->outcome.is_synced() ? 0 : 2);
  }
  return bench::waited(pid, t);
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
  if (files < 5000) die("at least 5000 files, so that 10 changes fall in 10 folders of their own for each sync");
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
  // the measured syncs start from. Both are of this program's build, as
  // the measured ones are: the ledger vouches for one build only.
  const std::string user_var = "TOVIK_USER_DIR=" + user;
  for (int i = 0; i < 2; ++i)
    if (run_forked(root, {user_var}, nullptr, log).code != 0) die("the first syncs failed; see " + log);

  // 10 files in 10 folders, each sync its own.
  int round = 0;
  std::vector<std::string> marked;
  const auto change = [&] {
    marked.clear();
    for (long k = 0; k < 10; ++k) {
      const long d = (round * 10 + k) * (folders / 50);
      write(root + "/d" + std::to_string(d) + "/f7", "changed in round " + std::to_string(round));
      marked.push_back("d" + std::to_string(d));
    }
    ++round;
  };
  const auto report = [&](const char* what, const Ran& r) {
    if (r.code != 0) die(std::string(what) + ": the sync failed; see " + log);
    std::printf("%-40s %8.3f s wall %8.3f s CPU %9ld KiB peak   %s\n", what, r.secs, r.cpu, r.peak_kib,
                looked_line(log).c_str());
    return r;
  };
  const auto forked = [&](const char* what, std::vector<std::string> vars, bool marks) {
    change();
    vars.push_back(user_var);
    return report(what, run_forked(root, vars, marks ? &marked : nullptr, log));
  };

  std::printf("%ld files in %ld folders%s; 10 files changed in 10 folders before each sync\n", files, folders,
              files < 1000000 ? " (a quick run: the issue's figure is for 1000000)" : "");
  const Ran inc = forked("incremental, watcher's marks, checks off", {"TOVIK_LEDGER_CHECKS=0"}, true);
  const Ran whole = forked("whole tree (ledger refused)", {"TOVIK_LEDGER_CHECKS=0", "TOVIK_REFUSE_LEDGER=1"}, true);
  const Ran checked = forked("incremental, checks on", {"TOVIK_LEDGER_CHECKS=1"}, true);
  change();
  // Last: the program's own build differs from this one's, and its ledger
  // is rebuilt once for it.
  const Ran cli = report("incremental, no marks (tovik sync)", run_tovik(bin, {"--root", root, "sync"}, log, plain));
  std::printf("whole tree / incremental: %.1fx wall, %.1fx CPU (target: at least 50x); incremental / whole tree "
              "peak memory: %.2fx (target: at most 0.3x)\n",
              whole.secs / inc.secs, whole.cpu / std::max(inc.cpu, 1e-6),
              static_cast<double>(inc.peak_kib) / static_cast<double>(whole.peak_kib));
  std::printf("incremental with checks on / off: %.1fx wall; without marks / with: %.1fx wall\n",
              checked.secs / inc.secs, cli.secs / inc.secs);
  served.stop();
  if (!std::getenv("BENCH_KEEP")) fs::remove_all(place);
  return 0;
}
