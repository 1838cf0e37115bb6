// What a scan of a large tree costs, beside the tools that do the same walk:
// a scan whose rows are all known (one stat and one lookup per file) against
// `find ROOT -printf '%i %s %T@\n'`, and a first scan that reads and hashes
// every file against `find ROOT -type f -print0 | xargs -0 b3sum
// --num-threads 1`. Both on the same warm tree, in one run. The first scan
// again with readers ahead of the walk, beside the same b3sum on as many
// processes (`xargs -P`).
//
// The walk of an idle sync, which only digests, is timed on the same tree.
//
//   bench_scan_walk [FILES] [FOLDER]
//
// Prints figures; never fails a build.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_util.h"
#include "engine/detect/scan.h"
#include "engine/fs/fsops.h"

namespace {

// Runs a shell command line with its output thrown away; its wall-clock
// seconds, or -1 when it failed.
double run_shell(const std::string& line) {
  const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const auto start = bench::Clock::now();
  if (posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double secs = bench::seconds_since(start);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return secs;
}

long peak_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovik;
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string base = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  // FILES small files of 1 to 4 KiB in 1,010 folders.
  const std::string root = bench::make_small_tree(base, "scan", files, 1024);
  if (root.empty()) {
    std::perror("making the tree");
    return 1;
  }

  auto dir = fsops::Dir::open(root);
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().to_string().c_str());
    return 1;
  }
  const long base_kib = peak_kib();
  scan::Options opt;
  opt.temp_prefix = ".tovik-tmp-0123456789abcdef0123456789abcdef-";

  // Warm the caches once with both tools.
  run_shell("find '" + root + "' -printf '%i %s %T@\\n'");

  auto t = bench::Clock::now();
  auto first = scan::scan(*dir, opt);
  const double first_s = bench::seconds_since(t);
  if (!first) {
    std::fprintf(stderr, "%s\n", first.error().to_string().c_str());
    return 1;
  }
  const long first_kib = peak_kib();
  const double b3 = run_shell("find '" + root + "' -type f -print0 | xargs -0 b3sum --num-threads 1");

  const unsigned readers = std::max(1u, scan::readers_for(scan::Clock::system().processors()));
  opt.readers = readers;
  t = bench::Clock::now();
  auto read_ahead = scan::scan(*dir, opt);
  const double ahead_s = bench::seconds_since(t);
  opt.readers = 0;
  const bool ahead_same = read_ahead && read_ahead->entries == first->entries;
  read_ahead = Error::other("dropped");
  const std::string procs = std::to_string(readers + 1);
  const double b3_parallel = run_shell("find '" + root + "' -type f -print0 | xargs -0 -n 500 -P " + procs +
                                       " b3sum --num-threads 1");

  scan::MapKnownRows rows;
  for (const auto& e : first->entries)
    if (e && e->content.file()) {
      Row row;
      row.fp = e->fp;
      row.content = e->content;
      row.scan = e->metadata;
      rows.insert(std::move(row));
    }
  first = Error::other("dropped");
  opt.known = &rows;
  opt.digest = true;

  double known_s = 1e9, find_s = 1e9;
  std::size_t entries = 0;
  for (int round = 0; round < 3; ++round) {
    t = bench::Clock::now();
    auto again = scan::scan(*dir, opt);
    known_s = std::min(known_s, bench::seconds_since(t));
    if (again) entries = again->entries.size();
    find_s = std::min(find_s, run_shell("find '" + root + "' -printf '%i %s %T@\\n'"));
  }
  const long known_kib = peak_kib();

  // The walk of a sync that finds nothing changed: the digest alone.
  opt.digest_only = true;
  opt.stop_at_change = true;
  double quick_s = 1e9;
  bool same = true;
  for (int round = 0; round < 3; ++round) {
    t = bench::Clock::now();
    auto quick = scan::scan(*dir, opt);
    quick_s = std::min(quick_s, bench::seconds_since(t));
    same = same && quick && !quick->stopped;
  }

  std::printf("scan of %d files in %zu entries, every row known (best of 3): %.3f s; "
              "find -printf %.3f s; ratio %.2f (target <= 1.5)\n",
              files, entries, known_s, find_s, known_s / find_s);
  std::printf("digest-only walk of the same tree (best of 3): %.3f s%s; ratio to find -printf %.2f\n", quick_s,
              same ? "" : " (it stopped: a row did not vouch)", quick_s / find_s);
  std::printf("first scan reading and hashing every file: %.3f s; find | xargs b3sum --num-threads 1 %.3f s; "
              "ratio %.2f (target <= 1.0)\n",
              first_s, b3, first_s / b3);
  std::printf("first scan with %u readers: %.3f s (%.2f of the scan without)%s; "
              "find | xargs -P %s b3sum --num-threads 1 %.3f s; ratio %.2f\n",
              readers, ahead_s, ahead_s / first_s, ahead_same ? "" : " (its records differ)", procs.c_str(),
              b3_parallel, ahead_s / b3_parallel);
  std::printf("peak memory: %.1f MiB per 100k entries after the first scan, %.1f MiB with the known rows "
              "(%.1f MiB at start)\n",
              (first_kib - base_kib) / 1024.0 * 100000.0 / entries, (known_kib - base_kib) / 1024.0 * 100000.0 / entries,
              base_kib / 1024.0);

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
