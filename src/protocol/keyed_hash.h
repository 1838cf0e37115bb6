// A hash for tables whose keys come from elsewhere: object ids that other
// devices made, chunk and manifest hashes that clients chose. Such keys are
// random or digests, but nothing stops a sender from grinding them so that
// they share their first bytes and pile into one bucket. SipHash-2-4 under a
// key drawn once per process from the system's random generator keeps the
// buckets out of anyone else's reach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovik::keyed_hash {

struct Key {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash-2-4 of the bytes under `key`.
std::uint64_t siphash(std::span<const std::uint8_t> bytes, const Key& key) noexcept;

// This process's key, drawn on first use.
const Key& process_key();

// The hasher of an unordered container keyed by an id or a hash (anything
// with `span()` of its bytes), under this process's key.
struct Seeded {
  template <class T>
  std::size_t operator()(const T& v) const noexcept {
    return static_cast<std::size_t>(siphash(v.span(), process_key()));
  }
};

}  // namespace tovik::keyed_hash
