// Benchmark: whole syncs of the real `tovik` binary against `tovik-server
// serve` on 127.0.0.1, beside rsync of the same tree to an rsync daemon on
// 127.0.0.1, in one run, with a warm cache:
//   - the first sync of a tree of small files (2 to 8 KiB, 100 a folder)
//     and four files of 64 MiB, beside `rsync -a` of the tree to the daemon;
//   - a sync with nothing changed, beside `rsync -a --dry-run` between two
//     identical copies (the tree and the daemon's copy of it);
//   - a sync after one small file changed, beside `rsync -a` of that change.
// Each tovik figure stands with the peak memory of the `tovik` process and
// of the server during it, and the CPU time of both.
//
//   bench_sync_round [files]      (or TOVIK_BENCH_FILES; default 100000)
//   TOVIK_BENCH_BIG=n             the number of 64 MiB files (default 4)
//   TOVIK_BIN_DIR=dir             where `tovik` and tools/server/tovik-server
//                                 are (default: the build folder above this
//                                 program)
//
// As root it works on a fresh ext4 on a loop device backed by a file under
// $TMPDIR (or /tmp); otherwise in $TMPDIR, and leaves the removal of its
// files to the end.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "loop_fs.h"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_sync_round: %s\n", what.c_str());
  std::exit(1);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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

struct Run {
  double secs = -1;
  double cpu = 0;
  long peak_kib = 0;
  int code = -1;
};

Run run(const std::vector<std::string>& args, const std::string& log, char* const* env = environ) {
  Run out;
  const auto t = bench::Clock::now();
  const pid_t pid = start(args, log, env);
  if (pid < 0) return out;
  int status = 0;
  rusage u{};
  if (::wait4(pid, &status, 0, &u) != pid) return out;
  out.secs = bench::seconds_since(t);
  out.cpu = bench::cpu_of(u);
  out.peak_kib = u.ru_maxrss;
  out.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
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
  double cpu() const {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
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

void print_figure(const char* what, const Figure& f, const char* peer, const Run& p, double target,
                  const std::string& log) {
  std::printf("%s\n", what);
  std::printf("  tovik sync: %.3f s (exit %d; cpu %.2f s, peak %.1f MiB; server cpu %.2f s, peak %.1f MiB)\n",
              f.tovik.secs, f.tovik.code, f.tovik.cpu, mib(f.tovik.peak_kib), f.server_cpu,
              mib(f.server_peak_kib));
  std::string said = last_lines(log, 2);
  for (std::size_t at = 0; (at = said.find('\n', at)) != std::string::npos; at += 5) said.replace(at, 1, "\n    ");
  std::printf("    %s\n", said.c_str());
  if (p.code != 0) {
    std::printf("  %s: failed (exit %d)\n", peer, p.code);
    return;
  }
  std::printf("  %s: %.3f s (cpu %.2f s, peak %.1f MiB)\n", peer, p.secs, p.cpu, mib(p.peak_kib));
  std::printf("  ratio tovik / rsync: %.2fx (target <= %.1fx)\n", f.tovik.secs / p.secs, target);
}

std::string uptime() {
  const std::string l = read_file("/proc/loadavg");
  return l.substr(0, l.find(' ', l.find(' ', l.find(' ') + 1) + 1));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int files = 100000;
  if (const char* e = std::getenv("TOVIK_BENCH_FILES")) files = std::atoi(e);
  if (argc > 1) files = std::atoi(argv[1]);
  int big = 4;
  if (const char* e = std::getenv("TOVIK_BENCH_BIG")) big = std::atoi(e);
  if (files < 0 || big < 0) die("usage: bench_sync_round [files]");

  std::string bin;
  if (const char* e = std::getenv("TOVIK_BIN_DIR")) {
    bin = e;
  } else {
    bin = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
  }
  const std::string tovik = bin + "/tovik";
  const std::string server_bin = bin + "/tools/server/tovik-server";
  if (::access(tovik.c_str(), X_OK) != 0 || ::access(server_bin.c_str(), X_OK) != 0)
    die("no tovik and tools/server/tovik-server in " + bin + " (set TOVIK_BIN_DIR)");

  const char* tmpdir = std::getenv("TMPDIR");
  const std::string tmp = tmpdir != nullptr ? tmpdir : "/tmp";
  // Four copies at most (the tree, the server's chunks, the daemon's copy,
  // the state), with room; an inode for every 8 KiB is plenty.
  const long long tree_bytes = static_cast<long long>(files) * 5 * 1024 + (static_cast<long long>(big) << 26);
  bench::LoopFs loop(tmp, std::max(8ll << 30, tree_bytes * 5));
  const std::string where = loop.mounted() ? loop.path() : tmp;
  std::string base = where + "/tovik-bench-round-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) die("make a folder in " + where);

  std::printf("load before: %s\n", uptime().c_str());
  std::printf("tree: %d files of 2-8 KiB in folders of 100, and %d files of 64 MiB, on %s\n", files, big,
              loop.mounted() ? ("a new ext4 on a loop device backed by " + tmp).c_str() : tmp.c_str());
  std::fflush(stdout);

  // The tree, made where the tovik root will be.
  const std::string made = bench::make_small_tree(base, "tree", files, 2048);
  if (made.empty()) die("make the tree");
  const std::string root = base + "/root";
  std::filesystem::rename(made, root);
  if (big > 0) std::filesystem::create_directories(root + "/big");
  for (int i = 0; i < big; ++i)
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
    const pid_t p = start({server_bin, "add-user", "--data", data, "me"}, token_file, environ);
    int st = 0;
    ::waitpid(p, &st, 0);
    if (run({server_bin, "add-folder", "--data", data, "home"}, log).code != 0 ||
        run({server_bin, "grant", "--data", data, "me", "home", "manage"}, log).code != 0)
      die("set the server up: " + read_file(log));
  }
  Daemon server;
  const std::string serve_out = base + "/serve.out";
  server.pid = start({server_bin, "serve", "--data", data, "--listen", "127.0.0.1:0"}, serve_out, environ);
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

  if (run({tovik, "init", root, "--server", url, "--token-file", token_file, "--device-name", "bench"}, log,
          env.ptrs.data())
          .code != 0)
    die("tovik init: " + read_file(log));
  ::sync();

  // 1. The first sync.
  const Run rsync_first = run({"rsync", "-a", "--exclude=/.tovik", root + "/", module}, log);
  const Run rsync_flush = run({"sync", "-f", copy}, log);
  ::sync();
  const Figure first = tovik_sync(tovik, root, log, env, server);
  print_figure("first sync of the tree:", first, "rsync -a to the daemon", rsync_first, 1.0, log);
  if (rsync_first.code == 0)
    std::printf("  (rsync -a and then sync -f of its copy: %.3f s, ratio %.2fx; the server flushes every chunk)\n",
                rsync_first.secs + rsync_flush.secs, first.tovik.secs / (rsync_first.secs + rsync_flush.secs));
  std::fflush(stdout);

  // The sync after it agrees and writes the record that lets the next one
  // end early.
  const Figure second = tovik_sync(tovik, root, log, env, server);
  std::printf("the sync after it (nothing changed; it records the steady state): %.3f s (exit %d; cpu %.2f s, "
              "peak %.1f MiB; server peak %.1f MiB)\n",
              second.tovik.secs, second.tovik.code, second.tovik.cpu, mib(second.tovik.peak_kib),
              mib(second.server_peak_kib));
  std::printf("    %s\n", last_lines(log, 1).c_str());

  // 2. Nothing changed.
  const Run rsync_dry = run({"rsync", "-a", "--dry-run", "--exclude=/.tovik", root + "/", copy + "/"}, log);
  const Figure idle = tovik_sync(tovik, root, log, env, server);
  print_figure("a sync with nothing changed:", idle, "rsync -a --dry-run between the two copies", rsync_dry, 0.5,
               log);
  std::fflush(stdout);

  // 3. One small file changed, in the middle of the tree.
  const std::string changed = root + "/d" + std::to_string(files / 200 / 100) + "/e" +
                              std::to_string((files / 200) % 100) + "/f" + std::to_string(files / 2);
  std::ofstream(changed, std::ios::app) << "one more line\n";
  ::usleep(300'000);  // past the settle time of a just-written file
  const Figure one = tovik_sync(tovik, root, log, env, server);
  const Run rsync_one = run({"rsync", "-a", "--exclude=/.tovik", root + "/", module}, log);
  print_figure("a sync after one small file changed:", one, "rsync -a of the change to the daemon", rsync_one, 0.5,
               log);

  std::printf("load after: %s\n", uptime().c_str());
  server.stop();
  rsyncd.stop();
  if (!loop.mounted()) std::filesystem::remove_all(base);
  return 0;
}
