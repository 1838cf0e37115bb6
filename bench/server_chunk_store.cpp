// Benchmark: tovik-server's chunk store alone. 100,000 small chunks (2 to
// 8 KiB, as a first sync of small files makes them) stored durably in
// uploads of 2,000 chunks, as the client sends them, through the store of a
// fresh data folder; beside writing one file of the same bytes with one
// fsync, in the same run (ratio). Printed with the store's CPU time per
// chunk.
//
//   bench_server_chunk_store [chunks]   (default 100000)
//
// As root it works on a fresh ext4 on a loop device backed by a file under
// $TMPDIR (or /tmp); otherwise in $TMPDIR.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "loop_fs.h"
#include "server/admin.h"

using namespace tovik;

namespace {

double process_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return bench::cpu_of(u);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t chunks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  constexpr std::size_t kUpload = 2000;
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string tmp = tmpdir && *tmpdir ? tmpdir : "/tmp";
  bench::LoopFs fs(tmp, 8LL << 30);
  const std::string base = fs.mounted() ? fs.path() : tmp;
  const std::string work = base + "/tovik-bench-chunks-" + std::to_string(::getpid());
  std::filesystem::create_directories(work);

  // Every chunk different: a counter in its first bytes.
  std::vector<std::string> bodies;
  bodies.reserve(chunks);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < chunks; ++i) {
    std::string b(2048 * (1 + i % 4), static_cast<char>('a' + i % 26));
    const std::string tag = std::to_string(i) + ":";
    b.replace(0, tag.size(), tag);
    bytes += b.size();
    bodies.push_back(std::move(b));
  }
  std::vector<wire::Frame> frames;
  frames.reserve(chunks);
  for (const std::string& b : bodies)
    frames.push_back(
        wire::Frame{Hash::of(b), {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}});

  // The floor: the same bytes as one file, one fsync.
  double floor_secs = 0;
  {
    const std::string path = work + "/one-file";
    const auto t = bench::Clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::perror("open"), 1;
    for (const std::string& b : bodies)
      if (::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) return std::perror("write"), 1;
    if (::fsync(fd) != 0) return std::perror("fsync"), 1;
    ::close(fd);
    floor_secs = bench::seconds_since(t);
    std::filesystem::remove(path);
  }

  auto data = server::open_data(work + "/data");
  if (!data) {
    std::fprintf(stderr, "open the data folder: %s\n", data.error().to_string().c_str());
    return 1;
  }
  const double cpu0 = process_cpu();
  const auto t = bench::Clock::now();
  for (std::size_t at = 0; at < frames.size(); at += kUpload) {
    const std::size_t n = std::min(kUpload, frames.size() - at);
    if (auto r = data->chunks->put(std::span<const wire::Frame>(frames.data() + at, n)); !r) {
      std::fprintf(stderr, "store: %s\n", r.error().to_string().c_str());
      return 1;
    }
  }
  const double secs = bench::seconds_since(t);
  const double cpu = process_cpu() - cpu0;

  std::printf("chunk store: %zu chunks, %.1f MiB, in uploads of %zu (%s)\n", chunks,
              static_cast<double>(bytes) / (1 << 20), kUpload,
              fs.mounted() ? "fresh ext4 on a loop device" : base.c_str());
  std::printf("  store durably: %.3f s, cpu %.2f s = %.1f us/chunk\n", secs, cpu,
              1e6 * cpu / static_cast<double>(chunks));
  std::printf("  one file of the same bytes, one fsync: %.3f s\n", floor_secs);
  std::printf("  ratio store / one file: %.2fx\n", secs / floor_secs);
  data->chunks.reset();
  data->journal.reset();
  std::filesystem::remove_all(work);
  return 0;
}
