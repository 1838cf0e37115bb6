// Building an upload body of chunk frames: 2,048 frames of 32 KiB (a 64 MiB
// body) appended one by one with wire::write_frame, beside the same bytes
// appended to a vector with plain inserts (the floor: the copying alone).
// Prints both times and their ratio.

#include <cstdio>
#include <vector>

#include "bench_util.h"
#include "protocol/ids.h"
#include "protocol/wire.h"

int main() {
  using namespace tovik;
  constexpr std::size_t kFrames = 2048;
  constexpr std::size_t kBody = 32 * 1024;
  std::vector<std::uint8_t> body(kBody);
  for (std::size_t i = 0; i < kBody; ++i) body[i] = static_cast<std::uint8_t>(i * 131);
  const Hash hash = Hash::of(body);

  std::size_t sink = 0;
  auto best_of = [&](auto&& build) {
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
      const auto start = bench::Clock::now();
      std::vector<std::uint8_t> batch;
      build(batch);
      best = std::min(best, bench::seconds_since(start));
      sink += batch.size();
    }
    return best;
  };
  const double framed = best_of([&](std::vector<std::uint8_t>& batch) {
    for (std::size_t i = 0; i < kFrames; ++i) wire::write_frame(batch, hash, body);
  });
  const double plain = best_of([&](std::vector<std::uint8_t>& batch) {
    for (std::size_t i = 0; i < kFrames; ++i) {
      batch.insert(batch.end(), hash.bytes().begin(), hash.bytes().end());
      const std::uint8_t len[4] = {0, 0, static_cast<std::uint8_t>(kBody >> 8), 0};
      batch.insert(batch.end(), len, len + 4);
      batch.insert(batch.end(), body.begin(), body.end());
    }
  });
  const double mib = static_cast<double>(kFrames * (kBody + wire::kFrameHeader)) / (1 << 20);
  std::printf("body of %zu frames of %zu KiB: %.1f MiB\n", kFrames, kBody / 1024, mib);
  std::printf("wire::write_frame:  %8.2f ms (%7.0f MiB/s)\n", framed * 1e3, mib / framed);
  std::printf("plain append:       %8.2f ms (%7.0f MiB/s)\n", plain * 1e3, mib / plain);
  std::printf("ratio write_frame / plain append: %.2f\n", framed / plain);
  return sink == 0;
}
