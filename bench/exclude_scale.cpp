// Benchmark: `exclude` of a synced folder of 10,000 and of 100,000 small
// files (100 a folder), each beside `find FOLDER -printf '%i\n'` over the
// same folder in the same run, as a ratio; then the 100,000 figure against
// the 10,000 one (linear would be 10x). The exclusion is timed from the
// opening of the root to its record stored: the server's journal read, the
// base and rows loaded, the agreement checked (the walk below the folder
// included) and the rows dropped. The server runs in this process on
// loopback; everything lives in /dev/shm when there is one.
//
//   bench_exclude_scale [SMALL LARGE]   (default 10000 100000)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "engine/decide/selection_commands.h"
#include "engine/state/root.h"
#include "engine/sync/journal.h"
#include "engine/sync/sync.h"
#include "server/admin.h"
#include "server/http.h"
#include "server/service.h"

using namespace tovik;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_exclude_scale: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().to_string());
  return std::move(r).take();
}
void must(Result<void> r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().to_string());
}

// A server on a fresh data folder with bob writing to "photos".
struct Server {
  server::DataFolder data;
  std::unique_ptr<server::Service> service;
  std::unique_ptr<server::HttpServer> http;
  std::thread thread;
  std::string token;

  explicit Server(const std::string& dir) {
    data = must(server::open_data(dir), "open the server's data");
    token = server::new_token();
    (void)data.journal->add_user("bob", server::token_digest(token));
    (void)data.journal->add_folder("photos");
    (void)data.journal->set_access(1, 1, Access::Write);
    service = std::make_unique<server::Service>(*data.journal, *data.chunks);
    http = must(server::HttpServer::bind(*service, server::Listen{"127.0.0.1", 0}, std::nullopt, 8),
                "bind the server");
    thread = std::thread([this] { (void)http->run(); });
  }
  ~Server() {
    http->stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(http->port()); }
};

// The wall time of `find FOLDER -printf '%i\n'`, its output thrown away.
double time_find(const std::string& folder) {
  std::fflush(stdout);
  const auto t = bench::Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    ::execlp("find", "find", folder.c_str(), "-printf", "%i\\n", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("find failed");
  return bench::seconds_since(t);
}

// The seconds of one exclusion of "big" in a root synced with `files`
// small files below it, and of find over the same folder.
std::pair<double, double> measure(const std::string& base, std::size_t files) {
  const std::string place = base + "/" + std::to_string(files);
  fs::create_directories(place + "/server");
  fs::permissions(place + "/server", fs::perms::owner_all, fs::perm_options::replace);
  const std::string root = place + "/root";
  fs::create_directories(root + "/big");
  Server server(place + "/server");
  root::InitSettings settings;
  settings.server = server.url();
  settings.ns = "photos";
  settings.token = server.token;
  settings.device_name = "bench";
  (void)must(root::init_root(root, settings), "make the root");
  for (std::size_t i = 0; i < files; ++i) {
    const std::string folder = root + "/big/d" + std::to_string(i / 100);
    if (i % 100 == 0) fs::create_directories(folder);
    std::ofstream(folder + "/f" + std::to_string(i)) << "file " << i << "\n";
  }
  std::ofstream(root + "/outside.txt") << "outside\n";
  const sync::SyncReport first = must(sync::sync(root, sync::SyncOptions{}), "the first sync");
  if (!first.outcome.is_synced()) die("the first sync did not end synced");

  // Both read the folder once before, so that neither pays for a cold cache.
  (void)time_find(root + "/big");
  const double find_secs = time_find(root + "/big");
  const auto t = bench::Clock::now();
  {
    root::Root opened = must(root::Root::open(root, false), "open the root");
    must(selection::exclude(opened, {Name::trusted("big")}, false, sync::catch_up), "exclude");
  }
  const double exclude_secs = bench::seconds_since(t);
  fs::remove_all(place);
  return {exclude_secs, find_secs};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t small = argc > 2 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  const std::size_t large = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const std::string scratch = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  std::string tmpl = scratch + "/tovik-bench-exclude-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) die("cannot make a scratch folder");

  const auto [small_exclude, small_find] = measure(tmpl, small);
  std::printf("exclude of %zu synced files: %.3f s; find -printf '%%i\\n': %.3f s; ratio %.1fx\n", small,
              small_exclude, small_find, small_exclude / small_find);
  const auto [large_exclude, large_find] = measure(tmpl, large);
  std::printf("exclude of %zu synced files: %.3f s; find -printf '%%i\\n': %.3f s; ratio %.1fx\n", large,
              large_exclude, large_find, large_exclude / large_find);
  std::printf("exclude %zu against %zu files: %.1fx (linear: %.1fx; target at most 12x for 10x the files)\n",
              large, small, large_exclude / small_exclude, static_cast<double>(large) / static_cast<double>(small));
  fs::remove_all(tmpl);
  return 0;
}
