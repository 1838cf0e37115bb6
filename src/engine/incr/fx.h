// The hasher of the incremental bookkeeping's hash maps. Slots, folder rows
// and inode numbers are numbers this process made or read from its own disk:
// they take a multiply-and-fold, the cheapest hash that spreads them. Object
// and operation ids come from other devices, so nothing stops a sender from
// grinding them into one bucket: they take the keyed hash under this
// process's key.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "protocol/keyed_hash.h"

namespace tovik::incr {

struct Fx {
  template <std::integral T>
  std::size_t operator()(T v) const noexcept {
    const std::uint64_t h = static_cast<std::uint64_t>(v) * 0x517c'c1b7'2722'0a95ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
  template <class T>
    requires requires(const T& t) { t.span(); }
  std::size_t operator()(const T& v) const noexcept {
    return keyed_hash::Seeded{}(v);
  }
};

}  // namespace tovik::incr
