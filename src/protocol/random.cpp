/*
 * Draws bytes from OpenSSL and either fills the whole request or stops the process.
 */
#include "protocol/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tovik::random {

void fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes its length as an int, so a larger request goes in pieces of at most 1 GiB.
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, 1 << 30);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      std::fputs("tovik: the system's random generator failed\n", stderr);
      std::abort();
    }
    done += chunk;
  }
}

std::uint64_t next_u64() {
  std::uint8_t b[8];
  fill(b);
  std::uint64_t v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

}  // namespace tovik::random
