// Ledger entry blobs: decoding never crashes; what decodes encodes to a blob
// that decodes to the same entry, and a ledger loaded from the blob gives the
// same entry back by id; what does not decode makes the load unusable.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/incr/ledger.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovik;
  const std::span<const std::uint8_t> in(data, size);
  auto entry = incr::Entry::decode(in);
  const ObjectId id{};
  auto loaded = incr::Ledger::load_from(1, [&](const incr::EntryVisitor& visit) { return visit(id, in); });
  if (!loaded.ok()) std::abort();
  if (!entry) {
    if (loaded.value().has_value()) std::abort();
    return 0;
  }
  const auto again = entry->encode();
  auto back = incr::Entry::decode(again);
  if (!back || !(*back == *entry) || back->encode() != again) std::abort();
  if (!loaded.value().has_value() || loaded.value()->entry(id) != entry) std::abort();
  return 0;
}
