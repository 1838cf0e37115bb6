// Identifiers (16 random bytes) and content hashes (32-byte BLAKE3 digests).
// ObjectId, OpId, RevisionId and DeviceId share a shape but are distinct
// types, so one is never accepted where another is expected.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include <blake3.h>

#include "protocol/error.h"
#include "protocol/keyed_hash.h"

namespace tovik {

// The debug form of a value: the first 8 hex digits. Unlike the text form it
// obeys the stream's width, fill and alignment.
struct ShortForm {
  char digits[9];
};
std::ostream& operator<<(std::ostream& os, const ShortForm& s);

template <class Tag, std::size_t N>
class Bytes {
 public:
  static constexpr std::size_t size = N;
  using Array = std::array<std::uint8_t, N>;

  constexpr Bytes() : bytes_{} {}
  constexpr explicit Bytes(const Array& bytes) : bytes_(bytes) {}

  // Exactly N bytes; false when the span has another length.
  static bool from_span(std::span<const std::uint8_t> bytes, Bytes& out) {
    if (bytes.size() != N) return false;
    std::memcpy(out.bytes_.data(), bytes.data(), N);
    return true;
  }

  const Array& bytes() const { return bytes_; }
  Array& bytes() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  std::string_view view() const {
    return std::string_view(reinterpret_cast<const char*>(bytes_.data()), N);
  }

  // 2N lower-case hex digits.
  std::string to_string() const;
  ShortForm short_form() const;

  friend bool operator==(const Bytes&, const Bytes&) = default;
  // Byte order, as memcmp gives it, eight bytes a step: ordered maps of ids
  // compare them a great many times, and an inline comparison beats a call.
  friend std::strong_ordering operator<=>(const Bytes& a, const Bytes& b) {
    static_assert(N % 8 == 0);
    for (std::size_t at = 0; at < N; at += 8) {
      const std::uint64_t x = word_at(a.bytes_.data() + at);
      const std::uint64_t y = word_at(b.bytes_.data() + at);
      if (x != y) return x < y ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return std::strong_ordering::equal;
  }

 private:
  // Eight bytes read as a big-endian number, so that numbers order as bytes.
  static std::uint64_t word_at(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
  }

  Array bytes_;
};

std::string hex_of(std::span<const std::uint8_t> bytes);
ShortForm short_of(std::span<const std::uint8_t> bytes);

template <class Tag, std::size_t N>
std::string Bytes<Tag, N>::to_string() const {
  return hex_of(bytes_);
}

template <class Tag, std::size_t N>
ShortForm Bytes<Tag, N>::short_form() const {
  return short_of(bytes_);
}

// The text form ignores the stream's width, fill and alignment.
void write_unpadded(std::ostream& os, const std::string& text);

template <class Tag, std::size_t N>
std::ostream& operator<<(std::ostream& os, const Bytes<Tag, N>& v) {
  write_unpadded(os, v.to_string());
  return os;
}

// An identifier: 16 bytes, parsed from exactly 32 hex digits of either case.
template <class Tag>
class Id : public Bytes<Tag, 16> {
 public:
  using Bytes<Tag, 16>::Bytes;
  constexpr Id() = default;
  constexpr explicit Id(const Bytes<Tag, 16>& b) : Bytes<Tag, 16>(b) {}

  static Id random();
  // Errors, in the order checked: "Odd number of digits", "Invalid string
  // length", "Invalid character {c} at position {i}".
  static Result<Id> parse(std::string_view text);
};

struct ObjectTag {};
struct OpTag {};
struct RevisionTag {};
struct DeviceTag {};
struct HashTag {};

using ObjectId = Id<ObjectTag>;
using OpId = Id<OpTag>;
using RevisionId = Id<RevisionTag>;
using DeviceId = Id<DeviceTag>;

// The sync root folder's object id: sixteen zero bytes.
inline constexpr ObjectId kRootId{};

// A 32-byte BLAKE3 digest naming a chunk, a manifest or a frame body.
class Hash : public Bytes<HashTag, 32> {
 public:
  using Bytes<HashTag, 32>::Bytes;
  constexpr Hash() = default;

  static Hash of(std::span<const std::uint8_t> bytes);
  static Hash of(std::string_view bytes);
};

// Incremental BLAKE3, for inputs that arrive in pieces.
class Hasher {
 public:
  Hasher() { blake3_hasher_init(&h_); }
  Hasher& update(std::span<const std::uint8_t> bytes) {
    blake3_hasher_update(&h_, bytes.data(), bytes.size());
    return *this;
  }
  Hasher& update(std::string_view bytes) {
    blake3_hasher_update(&h_, bytes.data(), bytes.size());
    return *this;
  }
  Hash finalize() const {
    Hash out;
    blake3_hasher_finalize(&h_, out.bytes().data(), Hash::size);
    return out;
  }

 private:
  blake3_hasher h_;
};

namespace ids_detail {
void random_16(std::uint8_t* out);
Result<void> parse_16(std::string_view text, std::uint8_t* out);
}  // namespace ids_detail

template <class Tag>
Id<Tag> Id<Tag>::random() {
  Id id;
  ids_detail::random_16(id.bytes().data());
  return id;
}

template <class Tag>
Result<Id<Tag>> Id<Tag>::parse(std::string_view text) {
  Id id;
  TOVIK_TRY(ids_detail::parse_16(text, id.bytes().data()));
  return id;
}

}  // namespace tovik

// Ids and hashes come from other devices and clients, which could grind them
// to share their first bytes: every table keyed by them hashes all their
// bytes under this process's key (protocol/keyed_hash.h).
template <class Tag, std::size_t N>
struct std::hash<tovik::Bytes<Tag, N>> {
  std::size_t operator()(const tovik::Bytes<Tag, N>& v) const noexcept { return tovik::keyed_hash::Seeded{}(v); }
};
template <class Tag>
struct std::hash<tovik::Id<Tag>> : std::hash<tovik::Bytes<Tag, 16>> {};
template <>
struct std::hash<tovik::Hash> : std::hash<tovik::Bytes<tovik::HashTag, 32>> {};
