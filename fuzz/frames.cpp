// Chunk batches: reading must never crash, and a batch that reads is written
// back byte for byte from its frames.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> batch(data, size);
  auto frames = tovik::wire::read_frames(batch);
  if (!frames.ok()) return 0;
  std::vector<std::uint8_t> again;
  for (const auto& f : *frames) {
    if (f.body.data() < data || f.body.data() + f.body.size() > data + size) std::abort();
    tovik::wire::write_frame(again, f.hash, f.body);
  }
  if (again.size() != size || (size && std::memcmp(again.data(), data, size) != 0)) std::abort();
  return 0;
}
