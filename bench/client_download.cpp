// The server client on loopback, beside the `curl` command line against the
// same server and the same answers:
//  - a download of 256 MiB of chunks (128 frames of 2 MiB), which the client
//    also checks frame by frame against the hashes;
//  - small calls (the folder's information) one after another over one
//    reused connection.
//
//   bench_client_download [MiB]    (default 256)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/client/script_server.h"
#include "bench_util.h"
#include "engine/client/client.h"

// Times the client and a spawned curl against a scripted server that runs in this process and
// hands out one answer built beforehand in memory. main first makes pseudo-random chunks and their
// hashes, and those same hashes serve as the client's request and as the JSON body that curl
// posts. run_curl handles the child process and returns seconds or -1, which main tests before
// using the figure. The small calls come after the downloads, so their connection count is taken
// as a difference.
extern char** environ;

namespace {

using bench::Clock;
using bench::seconds_since;
using tovik::testing::Recorded;
using tovik::testing::Reply;
using tovik::testing::ScriptServer;

// Runs curl with these arguments, its output thrown away; seconds, or -1.
double run_curl(const std::vector<std::string>& args) {
  // The array borrows the strings of args, which must stay alive and unchanged until the spawn;
  // the null pointer at the end marks where the list stops.
  std::vector<const char*> argv = {"curl"};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only descriptor 1 is redirected, so curl's own error output still reaches the terminal.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // The time covers starting the process and waiting for its exit as well as the transfer.
  const auto start = Clock::now();
  if (posix_spawnp(&pid, "curl", &fa, nullptr, const_cast<char* const*>(argv.data()), environ) !=
      0) {
    posix_spawn_file_actions_destroy(&fa);
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double secs = seconds_since(start);
  posix_spawn_file_actions_destroy(&fa);
  // A curl that ran but ended by a signal or with a nonzero code counts as failed, the same as one
  // that could not be spawned.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  constexpr std::size_t kChunk = 2 << 20;
  // Whole 2 MiB chunks, rounded down but at least one: 256 gives 128, 5 gives 2, and 0 or text
  // that is not a number gives 1.
  const std::size_t count = std::max<std::size_t>(1, mib / 2);

  // The chunks and the answer that carries them.
  std::vector<tovik::Hash> hashes;
  std::vector<std::uint8_t> frames;
  frames.reserve(count * (kChunk + tovik::wire::kFrameHeader));
  std::vector<std::uint8_t> chunk(kChunk);
  // A xorshift generator, whose state must start nonzero or it would stay zero. It carries on from
  // chunk to chunk rather than restarting, so the chunks differ.
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < count; ++i) {
    for (auto& b : chunk) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    const tovik::Hash h = tovik::Hash::of(chunk);
    hashes.push_back(h);
    tovik::wire::write_frame(frames, h, chunk);
  }
  auto answer = std::make_shared<const std::string>(frames.begin(), frames.end());
  frames = {};
  // Counts the frame headers as well as the chunk bytes.
  const double total = static_cast<double>(answer->size());
  const std::string info =
      R"({"protocol":1,"server_version":"bench","head":5,"max_batch_bytes":1})";

  ScriptServer server;
  // The handler holds answer and info by reference; both are declared before the server and so
  // outlive it. Paths other than the download get the small JSON.
  server.handle([&](const Recorded& r, std::size_t) {
    if (r.path.ends_with("/chunks/download")) {
      Reply reply;
      reply.shared_body = answer;
      return reply;
    }
    return Reply::ok(info);
  });

  auto client = tovik::client::Client::configure(
      tovik::client::Settings{server.url(), "bench", "bench-token", false},
      tovik::client::RetryMode::Never);
  if (!client.ok()) {
    std::fprintf(stderr, "client: %s\n", client.error().to_string().c_str());
    return 1;
  }

  const auto dir = std::filesystem::temp_directory_path() /
                   ("tovik-bench-client-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // curl reads its request from this file, written before any timing starts.
  const std::string body_file = (dir / "hashes.json").string();
  {
    const std::string body = tovik::wire::to_json(tovik::HashList{hashes});
    FILE* f = std::fopen(body_file.c_str(), "w");
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  }
  const std::string download_url = client->base() + "/chunks/download";
  const std::vector<std::string> curl_download = {
      "-s", "-o", "/dev/null", "-H", "Authorization: Bearer bench-token", "-H",
      "Content-Type: application/json", "--data-binary", "@" + body_file, download_url};

  // Best of three for each, interleaved so both see the same machine.
  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    auto got = client->download(hashes);
    // Taken before the result is checked or destroyed, so neither adds to the client's time.
    const double t = seconds_since(start);
    if (!got.ok() || got->size() != hashes.size()) {
      std::fprintf(stderr, "download: %s\n",
                   got.ok() ? "wrong count" : got.error().to_string().c_str());
      return 1;
    }
    ours = std::min(ours, t);
    const double c = run_curl(curl_download);
    if (c < 0) {
      std::fprintf(stderr, "curl could not run\n");
      return 1;
    }
    theirs = std::min(theirs, c);
  }
  std::printf("download of %zu MiB in %zu frames (best of 3):\n", mib, count);
  std::printf("  tovik client  %.3f s  %.2f GB/s (frames read and checked)\n", ours,
              total / ours / 1e9);
  std::printf("  curl          %.3f s  %.2f GB/s (to /dev/null)\n", theirs, total / theirs / 1e9);
  // Above 1 the client is faster: 0.30 s for curl against 0.20 s gives 1.50x.
  std::printf("  ratio         %.2fx curl\n", theirs / ours);

  // Small calls over one reused connection.
  constexpr int kCalls = 2000;
  // The downloads have already opened connections, so only the growth from here on belongs to the
  // small calls.
  const std::size_t connections_before = server.connections();
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    if (!client->info().ok()) {
      std::fprintf(stderr, "info failed\n");
      return 1;
    }
  }
  const double small = seconds_since(start);
  // Read before curl runs, which would add connections of its own.
  const std::size_t opened = server.connections() - connections_before;
  // curl expands the range [1-2000] into that many requests within one process, so its startup is
  // paid once. A failure here only leaves out curl's lines.
  const double curl_small =
      run_curl({"-s", "-H", "Authorization: Bearer bench-token",
                client->base() + "/info?n=[1-" + std::to_string(kCalls) + "]"});
  std::printf("small calls, %d in a row:\n", kCalls);
  std::printf("  tovik client  %.0f requests/s (%zu new connections)\n", kCalls / small, opened);
  if (curl_small > 0) {
    std::printf("  curl          %.0f requests/s (one process, URL ranges)\n",
                kCalls / curl_small);
    std::printf("  ratio         %.2fx curl\n", curl_small / small);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
