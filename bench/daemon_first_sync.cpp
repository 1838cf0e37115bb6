// The daemon's first sync of an unchanged root of many small files, beside
// `tovik sync` of the same root in the same run (the ratio is the figure;
// the goal is at most 1.1), then the daemon's CPU while it waits with
// nothing to do (the goal is under 0.1 % of a core). Then a daemon that
// watches the root: its CPU while the tree stays idle, and the time from a
// small file's write to its commit on the server (the status's head moving
// on), median of 20 (the goal is under 2 s), beside `tovik sync` sending
// such a file by hand. Last, a small file committed by another root's
// `tovik sync` to its arrival on disk through the change feed, median of 20
// (the goal is under 2 s).
//
// The real `tovik` and `tovik-server` of this build folder run against each
// other on loopback, everything in /dev/shm when there is one. The daemon's
// sync is timed from its start to its status file saying it synced; the
// command's from its start to its exit.
//
//   bench_daemon_first_sync [FILES] [IDLE_SECS]   (defaults 100000 and 60)
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "bench_util.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::cpu_secs;
using bench::die;
using bench::read_file;
using bench::run;
using bench::start;

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int idle = argc > 2 ? std::atoi(argv[2]) : 60;
  const std::string build = bench::build_dir();
  const std::string tovik = build + "/tovik";
  const std::string server = build + "/tools/server/tovik-server";

  const std::string place = bench::scratch("daemon");
  ::setenv("TOVIK_USER_DIR", (place + "/user").c_str(), 1);
  ::unsetenv("TOVIK_TOKEN");

  const std::string data = place + "/data";
  bench::Served served(server, data);
  std::ofstream(place + "/token") << served.token() << "\n";
  const std::string url = served.url();

  const std::string root = bench::make_small_tree(place, "root", files, 64);
  if (root.empty()) die("cannot make the tree");
  if (run(tovik, {"init", root, "--server", url, "--token-file", place + "/token", "--device-name", "a"}) != 0)
    die("init failed");
  for (int i = 0; i < 2; ++i)
    if (run(tovik, {"--root", root, "sync"}) != 0) die("the first syncs failed");

  // The command, then the daemon, then the command once more: each the sync
  // of an unchanged root.
  double command = 1e9;
  for (int i = 0; i < 2; ++i) {
    const auto t = Clock::now();
    if (run(tovik, {"--root", root, "sync"}) != 0) die("tovik sync failed");
    command = std::min(command, bench::seconds_since(t));
  }
  const std::string status = root + "/.tovik/daemon.json";
  fs::remove(status);
  const auto t = Clock::now();
  const pid_t daemon = start(tovik, {"--root", root, "daemon", "--no-watch", "--no-feed"}, nullptr);
  while (read_file(status).find("\"syncs\": 1,") == std::string::npos) {
    if (bench::seconds_since(t) > 600) die("the daemon did not sync within 10 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double first = bench::seconds_since(t);
  if (read_file(status).find("\"state\": \"synced\"") == std::string::npos) die("the daemon's sync did not end synced");

  std::printf("unchanged root of %d small files: daemon's first sync %.3f s, tovik sync %.3f s: ratio %.2f (goal <= 1.1)\n",
              files, first, command, first / command);
  std::fflush(stdout);

  const double before = cpu_secs(daemon);
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  const double after = cpu_secs(daemon);
  std::printf("idle daemon over %d s: %.3f s of CPU, %.4f %% of a core (goal < 0.1 %%)\n", idle, after - before,
              100.0 * (after - before) / idle);

  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);

  // The same root watched.
  fs::remove(status);
  const pid_t watching = start(tovik, {"--root", root, "daemon", "--no-feed", "--reconcile-secs", "3600"}, nullptr);
  const auto w = Clock::now();
  while (read_file(status).find("\"syncs\": 1,") == std::string::npos) {
    if (bench::seconds_since(w) > 600) die("the watching daemon did not sync within 10 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));  // its own follow-up, if any
  const double watch_before = cpu_secs(watching);
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  const double watch_after = cpu_secs(watching);
  std::printf("idle watching daemon over %d s: %.3f s of CPU, %.4f %% of a core (goal < 0.1 %%)\n", idle,
              watch_after - watch_before, 100.0 * (watch_after - watch_before) / idle);
  std::fflush(stdout);

  auto head_of = [&] {
    const std::string text = read_file(status);
    const std::size_t at = text.find("\"head\": ");
    return at == std::string::npos ? -1LL : std::atoll(text.c_str() + at + 8);
  };
  std::vector<double> latencies;
  for (int i = 0; i < 20; ++i) {
    const long long before_head = head_of();
    const auto t0 = Clock::now();
    std::ofstream(root + "/written-" + std::to_string(i)) << "a small file " << i << "\n";
    while (head_of() <= before_head) {
      if (bench::seconds_since(t0) > 120) die("a written file was not committed within 2 minutes");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    latencies.push_back(bench::seconds_since(t0));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // past the earliest next start
  }
  ::kill(watching, SIGTERM);
  ::waitpid(watching, nullptr, 0);
  std::vector<double> by_hand;
  for (int i = 0; i < 5; ++i) {
    std::ofstream(root + "/by-hand-" + std::to_string(i)) << "a small file " << i << "\n";
    const auto t0 = Clock::now();
    if (run(tovik, {"--root", root, "sync"}) != 0) die("tovik sync failed");
    by_hand.push_back(bench::seconds_since(t0));
  }
  std::sort(latencies.begin(), latencies.end());
  std::sort(by_hand.begin(), by_hand.end());
  const double median = latencies[latencies.size() / 2];
  const double hand = by_hand[by_hand.size() / 2];
  std::printf("a small file written to its commit, watched: median %.3f s of 20 (goal < 2 s); tovik sync sending "
              "one: %.3f s: ratio %.2f\n",
              median, hand, median / hand);

  // News from another device through the change feed: root B commits a
  // small file with `tovik sync`; root A's daemon, neither watching nor
  // due for its periodic sync, hears of it from the feed and syncs. Timed
  // from the start of B's sync to the file on A's disk, median of 20, two
  // small roots of another folder so that the feed, not a large tree's
  // whole sync, is what is measured.
  if (run(server, {"add-folder", "--data", data, "feed"}) != 0 ||
      run(server, {"grant", "--data", data, "me", "feed", "manage"}) != 0)
    die("cannot add the feed's folder");
  const std::string feed_a = bench::make_small_tree(place, "feed-a", 1000, 64);
  const std::string feed_b = place + "/feed-b";
  fs::create_directories(feed_b);
  for (const auto& [dir, name] : {std::pair{feed_a, "a"}, std::pair{feed_b, "b"}})
    if (run(tovik, {"init", dir, "--server", url, "--token-file", place + "/token", "--folder", "feed",
                    "--device-name", name}) != 0)
      die("init of a feed root failed");
  for (const std::string& dir : {feed_a, feed_b, feed_a})
    if (run(tovik, {"--root", dir, "sync"}) != 0) die("the feed roots' first syncs failed");
  const std::string feed_status = feed_a + "/.tovik/daemon.json";
  const pid_t listening = start(tovik, {"--root", feed_a, "daemon", "--no-watch", "--reconcile-secs", "3600"}, nullptr);
  const auto l = Clock::now();
  while (read_file(feed_status).find("\"state\": \"synced\"") == std::string::npos) {
    if (bench::seconds_since(l) > 120) die("the listening daemon did not sync within 2 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // its feed's first poll
  std::vector<double> arrivals, b_syncs;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "/news-" + std::to_string(i);
    std::ofstream(feed_b + name) << "news " << i << "\n";
    const auto t0 = Clock::now();
    if (run(tovik, {"--root", feed_b, "sync"}) != 0) die("tovik sync of B failed");
    b_syncs.push_back(bench::seconds_since(t0));
    while (!fs::exists(feed_a + name)) {
      if (bench::seconds_since(t0) > 120) die("B's file did not reach A within 2 minutes");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    arrivals.push_back(bench::seconds_since(t0));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ::kill(listening, SIGTERM);
  ::waitpid(listening, nullptr, 0);
  std::sort(arrivals.begin(), arrivals.end());
  std::sort(b_syncs.begin(), b_syncs.end());
  std::printf("a small file from B's tovik sync to A's disk through A's change feed (1,000-file roots): median "
              "%.3f s of 20 (goal < 2 s); B's tovik sync alone: %.3f s: ratio %.2f\n",
              arrivals[arrivals.size() / 2], b_syncs[b_syncs.size() / 2],
              arrivals[arrivals.size() / 2] / b_syncs[b_syncs.size() / 2]);

  served.stop();
  std::error_code ec;
  fs::remove_all(place, ec);
  return 0;
}
