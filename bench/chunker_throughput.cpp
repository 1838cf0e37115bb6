// Throughput of chunker::file_manifest on one file in the page cache, beside
// `b3sum --num-threads 1` on the same file, which is the bar: making a
// manifest reads, cuts and hashes every byte, b3sum reads and hashes them.
// Also prints the parts alone: the cut (reads and FastCDC, no hashing) and
// the hash (reads and BLAKE3, no cutting).
//
//   bench_chunker_throughput [FILE]    (default: a 1 GiB file made in $TMPDIR)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/fs/chunker.h"
#include "engine/fs/fastcdc.h"
#include "engine/fs/fsops.h"
#include "protocol/ids.h"

namespace {

using bench::Clock;
using bench::cpu_of;
using bench::seconds_since;

// CPU seconds (user and system, all threads) of this process so far.
double self_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return cpu_of(u);
}

// CPU seconds of the last b3sum run.
double b3sum_cpu = 0;

double run_b3sum(const std::string& path) { return bench::run_b3sum(path, &b3sum_cpu); }

// The best of `runs` timings of f (which returns false on failure), in
// wall-clock seconds; `cpu` gets the least CPU seconds of a run (of this
// process, or of b3sum with `child`).
double best_of(int runs, const std::function<bool()>& f, double& cpu, bool child = false) {
  double best = 1e30;
  cpu = 1e30;
  for (int i = 0; i < runs; ++i) {
    const double c0 = self_cpu();
    const auto start = Clock::now();
    if (!f()) return -1;
    best = std::min(best, seconds_since(start));
    cpu = std::min(cpu, child ? b3sum_cpu : self_cpu() - c0);
  }
  return best;
}

struct Discard final : tovik::fastcdc::Consumer {
  std::size_t chunks = 0;
  void bytes(std::span<const std::uint8_t>) override {}
  void end_chunk() override { ++chunks; }
};

void print(const char* what, double gb, double secs, double bar, double cpu, double bar_cpu) {
  if (secs <= 0) {
    std::printf("%-30s failed\n", what);
    return;
  }
  std::printf("%-30s %6.2f GB/s %6.2f GB/CPU-s", what, gb / secs, gb / cpu);
  if (bar > 0) std::printf("   %.2f x b3sum (by CPU time %.2f x)", bar / secs, bar_cpu / cpu);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovik;
  bench::InputFile input;
  if (!input.open(argc, argv, "chunker")) return 1;
  const std::string& path = input.path();
  auto open_file = [&]() { return fsops::File(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); };
  const fsops::File probe = open_file();
  if (!probe.valid()) {
    std::fprintf(stderr, "could not open %s\n", path.c_str());
    return 1;
  }
  const std::uint64_t size = fsops::fstat(probe)->size;
  const double gb = static_cast<double>(size) / 1e9;
  constexpr int kRuns = 5;

  Manifest manifest;
  auto manifest_once = [&] {
    auto m = chunker::file_manifest(open_file(), size);
    if (!m.ok()) return false;
    manifest = std::move(*m);
    return true;
  };
  manifest_once();  // warms the page cache

  double b3_cpu = 0, ours_cpu = 0, cut_cpu = 0, hash_cpu = 0;
  const double b3 = best_of(kRuns, [&] { return run_b3sum(path) > 0; }, b3_cpu, true);
  const double ours = best_of(kRuns, manifest_once, ours_cpu);
  std::size_t chunks = 0;
  const double cut_only = best_of(kRuns, [&] {
    const fsops::File f = open_file();
    chunker::RunReader reader(f, 0, size);
    Discard d;
    const auto cutter = fastcdc::Cutter::make(fastcdc::kFileParams);
    const bool ok = fastcdc::cut_stream(*cutter, reader, d, false).ok();
    chunks = d.chunks;
    return ok;
  }, cut_cpu);
  const double hash_only = best_of(kRuns, [&] {
    const fsops::File f = open_file();
    std::vector<std::uint8_t> buf(8 << 20);
    Hasher h;
    for (std::uint64_t at = 0; at < size;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
      if (!fsops::read_exact_at(f, std::span<std::uint8_t>(buf.data(), n), at).ok()) return false;
      h.update(std::span<const std::uint8_t>(buf.data(), n));
      at += n;
    }
    return h.finalize() != Hash();
  }, hash_cpu);
  input.remove();

  std::size_t segments = manifest.segments.size(), in_manifest = 0;
  for (const auto& s : manifest.segments) in_manifest += s.chunks.size();
  std::printf("file: %llu bytes, %zu segment(s), %zu chunks (cut alone: %zu)\n",
              static_cast<unsigned long long>(size), segments, in_manifest, chunks);
  std::printf("best of %d runs each\n", kRuns);
  std::printf("(GB/CPU-s: bytes per second of CPU time, all threads; file_manifest cuts\n"
              " on one thread while a second reads and hashes, so its wall-clock rate\n"
              " needs two free cores)\n");
  print("b3sum --num-threads 1", gb, b3 > 0 ? b3 : -1, -1, b3_cpu, -1);
  print("chunker::file_manifest", gb, ours, b3, ours_cpu, b3_cpu);
  print("  cut alone (read + FastCDC)", gb, cut_only, b3, cut_cpu, b3_cpu);
  print("  hash alone (read + BLAKE3)", gb, hash_only, b3, hash_cpu, b3_cpu);
  return 0;
}
