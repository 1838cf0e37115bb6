// Random bytes from a cryptographically strong generator seeded by the
// operating system. Each thread draws from its own generator (OpenSSL keeps
// a per-thread generator that reseeds itself), so no lock is taken.
#pragma once

#include <cstdint>
#include <span>

namespace tovik::random {

// Fills the bytes. A generator that cannot be seeded is not something a
// caller can handle: the process stops.
void fill(std::span<std::uint8_t> out);

std::uint64_t next_u64();

}  // namespace tovik::random
