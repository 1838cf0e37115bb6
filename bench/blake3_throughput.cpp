// BLAKE3 throughput of the Hash/Hasher wrapper on one file in the page cache,
// beside `b3sum --num-threads 1` on the same file.
//
//   bench_blake3_throughput [FILE]    (default: a 1 GiB file made in $TMPDIR)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "protocol/ids.h"

namespace {

using bench::Clock;
using bench::run_b3sum;
using bench::seconds_since;

// Hashes the file through the wrapper; returns seconds, or -1.
double hash_file(const std::string& path, tovik::Hash& out, std::size_t& size) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  std::vector<std::uint8_t> buf(1 << 20);
  const auto start = Clock::now();
  tovik::Hasher h;
  size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) return ::close(fd), -1;
    if (n == 0) break;
    h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    size += static_cast<std::size_t>(n);
  }
  out = h.finalize();
  const double t = seconds_since(start);
  ::close(fd);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  bench::InputFile input;
  if (!input.open(argc, argv, "blake3")) return 1;
  const std::string& path = input.path();

  tovik::Hash digest;
  std::size_t size = 0;
  double ours = 1e30, theirs = 1e30;
  hash_file(path, digest, size);  // warm the page cache
  for (int i = 0; i < 3; ++i) {
    const double t = hash_file(path, digest, size);
    if (t > 0 && t < ours) ours = t;
    const double b = run_b3sum(path);
    if (b > 0 && b < theirs) theirs = b;
  }
  input.remove();

  const double gb = static_cast<double>(size) / 1e9;
  std::printf("file: %zu bytes, digest %s\n", size, digest.to_string().c_str());
  std::printf("tovik Hasher:           %.2f GB/s\n", gb / ours);
  if (theirs < 1e30) {
    std::printf("b3sum --num-threads 1:  %.2f GB/s\n", gb / theirs);
    std::printf("ratio (tovik / b3sum):  %.2f\n", theirs / ours);
  } else {
    std::printf("b3sum --num-threads 1:  not available\n");
  }
  return 0;
}
