// Manifest texts: decoding must never crash, and a manifest that decodes
// encodes to a text that decodes to the same value and encodes to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = tovik::Manifest::decode(std::span<const std::uint8_t>(data, size));
  if (!m.ok()) {
    if (m.error().message().empty()) std::abort();
    return 0;
  }
  if (m->v != tovik::Manifest::kVersion) std::abort();
  const std::string text = m->encode();
  auto again = tovik::Manifest::decode(std::string_view(text));
  if (!again.ok() || !(*again == *m) || again->encode() != text) std::abort();
  return 0;
}
