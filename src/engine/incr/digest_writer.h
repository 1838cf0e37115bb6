// A structured BLAKE3 digest as the incremental bookkeeping writes them: the
// purpose text as raw bytes, then every field little-endian, a
// variable-length field after its length as a u64.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/ids.h"
#include "protocol/metadata.h"

namespace tovik::incr {

class DigestWriter {
 public:
  explicit DigestWriter(std::string_view tag) { h_.update(tag); }
  void u64(std::uint64_t v) { put(v, 8); }
  void u32(std::uint32_t v) { put(v, 4); }
  void byte(std::uint8_t b) { h_.update(std::span<const std::uint8_t>(&b, 1)); }
  void time(const Timestamp& t) {
    u64(static_cast<std::uint64_t>(t.sec));
    u32(t.nsec);
  }
  // The byte 0 when absent, else the byte 1 and the time.
  void btime(const std::optional<Timestamp>& t) {
    byte(t ? 1 : 0);
    if (t) time(*t);
  }
  void fixed(std::span<const std::uint8_t> b) { h_.update(b); }
  void text(std::string_view t) {
    u64(t.size());
    h_.update(t);
  }
  Hash finish() const { return h_.finalize(); }

 private:
  void put(std::uint64_t v, int n) {
    std::uint8_t b[8];
    for (int i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    h_.update(std::span<const std::uint8_t>(b, static_cast<std::size_t>(n)));
  }
  Hasher h_;
};

}  // namespace tovik::incr
