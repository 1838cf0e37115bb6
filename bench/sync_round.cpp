// Benchmark: whole syncs of the real `tovik` binary against `tovik-server
// serve` on 127.0.0.1, beside rsync of the same tree to an rsync daemon on
// 127.0.0.1, in one run, with a warm cache, for a series of tree sizes. For
// each size, on a fresh server and a fresh tree of small files (2 to 8 KiB,
// 100 a folder):
//   - the first sync, beside `rsync -a` of the tree to the daemon;
//   - the sync right after it (it records the steady state), and a sync
//     with nothing changed, beside `rsync -a --dry-run` between two
//     identical copies (the tree and the daemon's copy of it);
//   - a sync after one small file changed, and one after 100 files changed
//     in 100 folders, beside `rsync -a` of that change.
// Each tovik figure stands with the wall and CPU time of `tovik` and their
// ratios to rsync's, the peak memory of the `tovik` process and of the
// server during it, and both per file. A table closes the run, with the
// growth exponents of tovik's CPU time and peak memory between the two
// largest sizes (1 is linear).
//
//   bench_sync_round [files...]   (or TOVIK_BENCH_FILES="n n ..."; default
//                                 10000 30000 100000; the series
//                                 adds 300000)
//   TOVIK_BENCH_BIG=n             files of 64 MiB added to each tree
//                                 (default 0)
//   TOVIK_BIN_DIR=dir             where `tovik` and tools/server/tovik-server
//                                 are (default: the build folder above this
//                                 program)
//
// As root it works on a fresh ext4 on a loop device backed by a file under
// $TMPDIR (or /tmp); otherwise in $TMPDIR. Each size's files are removed
// before the next size.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "bench_util.h"
#include "loop_fs.h"

namespace {

using bench::die;
using bench::read_file;

// The environment of the children: ours with TOVIK_USER_DIR set.
struct Env {
  std::vector<std::string> vars;
  std::vector<char*> ptrs;
  explicit Env(const std::string& user_dir) {
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string(*e).rfind("TOVIK_USER_DIR=", 0) != 0 && std::string(*e).rfind("TOVIK_TOKEN=", 0) != 0)
        vars.emplace_back(*e);
    vars.push_back("TOVIK_USER_DIR=" + user_dir);
    for (auto& v : vars) ptrs.push_back(v.data());
    ptrs.push_back(nullptr);
  }
};

// Starts a program with its standard output and error appended to `log`.
pid_t start(const std::vector<std::string>& args, const std::string& log, char* const* env) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  return r == 0 ? pid : -1;
}

using Run = bench::Ran;

Run run(const std::vector<std::string>& args, const std::string& log, char* const* env = environ) {
  const auto t = bench::Clock::now();
  const pid_t pid = start(args, log, env);
  if (pid < 0) return Run{};
  return bench::waited(pid, t);
}

// A long-running child (the server, the rsync daemon).
struct Daemon {
  pid_t pid = -1;
  ~Daemon() { stop(); }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // CPU seconds so far, from /proc.
  double cpu() const { return std::max(0.0, bench::cpu_secs(pid)); }
  // The peak resident memory since the last reset, in KiB.
  long peak_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
  }
  void reset_peak() const {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  }
};

int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    die("find a free port");
  ::close(s);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

std::string last_lines(const std::string& log, int n) {
  std::string text = read_file(log);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::size_t at = text.size();
  for (int i = 0; i < n && at != std::string::npos && at > 0; ++i) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// One tovik sync, with what the server did meanwhile.
struct Figure {
  Run tovik;
  double server_cpu = 0;
  long server_peak_kib = 0;
};

Figure tovik_sync(const std::string& tovik, const std::string& root, const std::string& log, Env& env,
                  const Daemon& server) {
  Figure f;
  server.reset_peak();
  const double cpu0 = server.cpu();
  std::ofstream(log, std::ios::trunc).flush();
  f.tovik = run({tovik, "--root", root, "sync"}, log, env.ptrs.data());
  f.server_cpu = server.cpu() - cpu0;
  f.server_peak_kib = server.peak_kib();
  return f;
}

// One tovik figure beside its rsync peer.
struct Line {
  std::string what;
  Figure f;
  Run peer;
};

double per_file(double v, int files) { return files > 0 ? v / files : 0; }

void print_line(const Line& l, const char* peer, int files, const std::string& log) {
  const Figure& f = l.f;
  std::printf("%s\n", l.what.c_str());
  std::printf("  tovik sync: %.3f s (exit %d; cpu %.2f s, peak %.1f MiB = %.0f B/file; server cpu %.2f s, "
              "peak %.1f MiB = %.0f B/file)\n",
              f.tovik.secs, f.tovik.code, f.tovik.cpu, mib(f.tovik.peak_kib),
              per_file(1024.0 * static_cast<double>(f.tovik.peak_kib), files), f.server_cpu, mib(f.server_peak_kib),
              per_file(1024.0 * static_cast<double>(f.server_peak_kib), files));
  std::string said = last_lines(log, 2);
  for (std::size_t at = 0; (at = said.find('\n', at)) != std::string::npos; at += 5) said.replace(at, 1, "\n    ");
  std::printf("    %s\n", said.c_str());
  if (l.peer.code != 0) {
    std::printf("  %s: failed (exit %d)\n", peer, l.peer.code);
    return;
  }
  std::printf("  %s: %.3f s (cpu %.2f s, peak %.1f MiB)\n", peer, l.peer.secs, l.peer.cpu, mib(l.peer.peak_kib));
  std::printf("  ratio tovik / rsync: wall %.2fx, cpu %.2fx\n", f.tovik.secs / l.peer.secs,
              l.peer.cpu > 0 ? f.tovik.cpu / l.peer.cpu : 0.0);
}

std::string uptime() {
  const std::string l = read_file("/proc/loadavg");
  return l.substr(0, l.find(' ', l.find(' ', l.find(' ') + 1) + 1));
}

// Where the binaries are and where the trees go, for every size.
struct Setup {
  std::string tovik;
  std::string server_bin;
  std::string where;
  int big = 0;
};

// The figures of one size, in the order they were taken.
struct SizeRun {
  int files = 0;
  std::vector<Line> lines;
};

// Appends `text` to the small file number `i` of the tree under `root`.
void touch(const std::string& root, int i, const std::string& text) {
  const int folder = i / 100;
  std::ofstream(root + "/d" + std::to_string(folder / 100) + "/e" + std::to_string(folder % 100) + "/f" +
                    std::to_string(i),
                std::ios::app)
      << text;
}

SizeRun measure(const Setup& s, int files) {
  SizeRun out;
  out.files = files;
  std::string base = s.where + "/tovik-bench-round-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) die("make a folder in " + s.where);
  std::printf("\n== %d files of 2-8 KiB in folders of 100, and %d files of 64 MiB (load %s)\n", files, s.big,
              uptime().c_str());
  std::fflush(stdout);

  // The tree, made where the tovik root will be.
  const std::string made = bench::make_small_tree(base, "tree", files, 2048);
  if (made.empty()) die("make the tree");
  const std::string root = base + "/root";
  std::filesystem::rename(made, root);
  if (s.big > 0) std::filesystem::create_directories(root + "/big");
  for (int i = 0; i < s.big; ++i)
    if (!bench::make_file(root + "/big/b" + std::to_string(i), std::size_t{64} << 20, 1 + i))
      die("make a big file");
  ::sync();

  // The server, as the quick start sets it up.
  const std::string log = base + "/log";
  const std::string data = base + "/server";
  const std::string user = base + "/user";
  Env env(user);
  const std::string token_file = base + "/token";
  {
    const pid_t p = start({s.server_bin, "add-user", "--data", data, "me"}, token_file, environ);
    int st = 0;
    ::waitpid(p, &st, 0);
    if (run({s.server_bin, "add-folder", "--data", data, "home"}, log).code != 0 ||
        run({s.server_bin, "grant", "--data", data, "me", "home", "manage"}, log).code != 0)
      die("set the server up: " + read_file(log));
  }
  Daemon server;
  const std::string serve_out = base + "/serve.out";
  server.pid = start({s.server_bin, "serve", "--data", data, "--listen", "127.0.0.1:0"}, serve_out, environ);
  std::string url;
  for (int i = 0; i < 100 && url.empty(); ++i) {
    const std::string out = read_file(serve_out);
    const auto at = out.find("listening on ");
    if (at != std::string::npos && out.find('\n', at) != std::string::npos)
      url = out.substr(at + 13, out.find('\n', at) - at - 13);
    else
      ::usleep(100'000);
  }
  if (url.empty()) die("start tovik-server: " + read_file(serve_out));

  // The rsync daemon, with one module that takes writes.
  const std::string copy = base + "/copy";
  std::filesystem::create_directories(copy);
  const int port = free_port();
  std::ofstream(base + "/rsyncd.conf") << "use chroot = no\nuid = " << ::getuid() << "\ngid = " << ::getgid()
                                       << "\npid file = " << base << "/rsyncd.pid\n[copy]\npath = " << copy
                                       << "\nread only = no\n";
  Daemon rsyncd;
  rsyncd.pid = start({"rsync", "--daemon", "--no-detach", "--config=" + base + "/rsyncd.conf",
                      "--port=" + std::to_string(port), "--address=127.0.0.1"},
                     base + "/rsyncd.log", environ);
  for (int i = 0; i < 100 && !accepts(port); ++i) ::usleep(50'000);
  if (!accepts(port)) die("start the rsync daemon: " + read_file(base + "/rsyncd.log"));
  const std::string module = "rsync://127.0.0.1:" + std::to_string(port) + "/copy/";

  if (run({s.tovik, "init", root, "--server", url, "--token-file", token_file, "--device-name", "bench"}, log,
          env.ptrs.data())
          .code != 0)
    die("tovik init: " + read_file(log));
  ::sync();

  const auto sync = [&] { return tovik_sync(s.tovik, root, log, env, server); };
  const auto rsync_up = [&] { return run({"rsync", "-a", "--exclude=/.tovik", root + "/", module}, log); };
  const auto take = [&](std::string what, const Figure& f, const Run& peer, const char* peer_name) {
    out.lines.push_back({std::move(what), f, peer});
    print_line(out.lines.back(), peer_name, files, log);
    std::fflush(stdout);
  };

  // 1. The first sync.
  const Run rsync_first = rsync_up();
  const Run rsync_flush = run({"sync", "-f", copy}, log);
  ::sync();
  take("first sync", sync(), rsync_first, "rsync -a to the daemon");
  if (rsync_first.code == 0)
    std::printf("  (rsync -a and then sync -f of its copy: %.3f s, ratio %.2fx; the server flushes every chunk)\n",
                rsync_first.secs + rsync_flush.secs,
                out.lines.back().f.tovik.secs / (rsync_first.secs + rsync_flush.secs));

  // 2. The sync after it agrees and writes the record that lets the next
  // one end early; then one with nothing changed.
  const Run rsync_dry = run({"rsync", "-a", "--dry-run", "--exclude=/.tovik", root + "/", copy + "/"}, log);
  take("the sync after it", sync(), rsync_dry, "rsync -a --dry-run between the two copies");
  take("nothing changed", sync(), rsync_dry, "rsync -a --dry-run between the two copies");

  // 3. One small file changed, in the middle of the tree.
  touch(root, files / 2, "one more line\n");
  ::usleep(300'000);  // past the settle time of a just-written file
  {
    const Figure f = sync();
    take("one file changed", f, rsync_up(), "rsync -a of the change to the daemon");
  }

  // 4. 100 files changed, one in each of 100 folders spread over the tree.
  const int folders = std::max(1, files / 100);
  for (int k = 0; k < 100; ++k) touch(root, (k * folders / 100) % folders * 100 + k % 100, "a changed line\n");
  ::usleep(300'000);
  {
    const Figure f = sync();
    take("100 files changed in 100 folders", f, rsync_up(), "rsync -a of the changes to the daemon");
  }

  server.stop();
  rsyncd.stop();
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return out;
}

// The exponent k of y ~ x^k between two points.
double exponent(double x0, double y0, double x1, double y1) {
  if (x0 <= 0 || x1 <= 0 || y0 <= 0 || y1 <= 0 || x0 == x1) return 0;
  return std::log(y1 / y0) / std::log(x1 / x0);
}

void print_table(const std::vector<SizeRun>& runs) {
  if (runs.empty()) return;
  std::printf("\nsummary (wall and cpu as ratios to rsync's in the same run; memory per file)\n");
  std::printf("%-34s %8s %9s %8s %9s %8s %9s %10s %10s\n", "sync", "files", "wall s", "wall x", "cpu s", "cpu x",
              "cpu us/f", "tovik B/f", "server B/f");
  for (std::size_t i = 0; i < runs.front().lines.size(); ++i) {
    for (const SizeRun& r : runs) {
      if (i >= r.lines.size()) continue;
      const Line& l = r.lines[i];
      const bool peer = l.peer.code == 0 && l.peer.secs > 0;
      std::printf("%-34s %8d %9.3f %8.2f %9.2f %8.2f %9.1f %10.0f %10.0f\n", l.what.c_str(), r.files,
                  l.f.tovik.secs, peer ? l.f.tovik.secs / l.peer.secs : 0.0, l.f.tovik.cpu,
                  peer && l.peer.cpu > 0 ? l.f.tovik.cpu / l.peer.cpu : 0.0, per_file(1e6 * l.f.tovik.cpu, r.files),
                  per_file(1024.0 * static_cast<double>(l.f.tovik.peak_kib), r.files),
                  per_file(1024.0 * static_cast<double>(l.f.server_peak_kib), r.files));
    }
  }
  if (runs.size() < 2) return;
  const SizeRun& a = runs[runs.size() - 2];
  const SizeRun& b = runs.back();
  std::printf("\ngrowth exponents from %d to %d files (1 is linear)\n", a.files, b.files);
  for (std::size_t i = 0; i < a.lines.size() && i < b.lines.size(); ++i) {
    const Figure& x = a.lines[i].f;
    const Figure& y = b.lines[i].f;
    std::printf("  %-34s cpu %.2f, wall %.2f, tovik peak memory %.2f, server peak memory %.2f\n",
                a.lines[i].what.c_str(), exponent(a.files, x.tovik.cpu, b.files, y.tovik.cpu),
                exponent(a.files, x.tovik.secs, b.files, y.tovik.secs),
                exponent(a.files, static_cast<double>(x.tovik.peak_kib), b.files, static_cast<double>(y.tovik.peak_kib)),
                exponent(a.files, static_cast<double>(x.server_peak_kib), b.files,
                         static_cast<double>(y.server_peak_kib)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<int> sizes;
  if (const char* e = std::getenv("TOVIK_BENCH_FILES")) {
    std::istringstream in(e);
    for (int n = 0; in >> n;) sizes.push_back(n);
  }
  if (argc > 1) sizes.clear();
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 30000, 100000};
  Setup setup;
  if (const char* e = std::getenv("TOVIK_BENCH_BIG")) setup.big = std::atoi(e);
  for (int n : sizes)
    if (n < 100 || setup.big < 0) die("usage: bench_sync_round [files...] (each at least 100)");

  std::string bin;
  if (const char* e = std::getenv("TOVIK_BIN_DIR")) {
    bin = e;
  } else {
    bin = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
  }
  setup.tovik = bin + "/tovik";
  setup.server_bin = bin + "/tools/server/tovik-server";
  if (::access(setup.tovik.c_str(), X_OK) != 0 || ::access(setup.server_bin.c_str(), X_OK) != 0)
    die("no tovik and tools/server/tovik-server in " + bin + " (set TOVIK_BIN_DIR)");

  const char* tmpdir = std::getenv("TMPDIR");
  const std::string tmp = tmpdir != nullptr ? tmpdir : "/tmp";
  // One size at a time: four copies at most (the tree, the server's chunks,
  // the daemon's copy, the state), with room; an inode for every 8 KiB.
  const int largest = *std::max_element(sizes.begin(), sizes.end());
  const long long tree_bytes =
      static_cast<long long>(largest) * 5 * 1024 + (static_cast<long long>(setup.big) << 26);
  bench::LoopFs loop(tmp, std::max(8ll << 30, tree_bytes * 6));
  setup.where = loop.mounted() ? loop.path() : tmp;
  std::printf("load before: %s; trees on %s\n", uptime().c_str(),
              loop.mounted() ? ("a new ext4 on a loop device backed by " + tmp).c_str() : tmp.c_str());

  std::vector<SizeRun> runs;
  for (int n : sizes) runs.push_back(measure(setup, n));
  print_table(runs);
  std::printf("load after: %s\n", uptime().c_str());
  return 0;
}
