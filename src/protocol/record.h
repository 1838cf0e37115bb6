// Compact binary records: the building blocks of the blobs that the state
// keeps (base nodes, scanned rows, compact manifests, ledger entries).
//
// The encoding is positional: a record is read by the same sequence of steps
// that wrote it, no field carries a name or a tag, and nothing marks the end.
//   uv     unsigned LEB128, at most 10 bytes (the writer writes the shortest
//          form; the reader accepts longer forms of the same value)
//   time   seconds zigzag-mapped and written as uv, then nanoseconds as uv
//   bytes  the length as uv, then the bytes
//
// A reader gives the value or none, never a reason: the owner of the blob
// turns none into its own error. After a failure the cursor's position is
// unspecified and the blob is abandoned. Every count is checked against the
// bytes that remain before anything is allocated for it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/metadata.h"

namespace tovik {
struct Content;
struct Link;
}  // namespace tovik

namespace tovik::protocol::record {

// An output buffer that only grows.
class W {
 public:
  W() = default;
  // Appends to bytes already written elsewhere; take() hands them back.
  explicit W(std::vector<std::uint8_t> buf) : buf_(std::move(buf)) {}

  void byte(std::uint8_t b) { buf_.push_back(b); }
  void fixed(std::span<const std::uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  void fixed(std::string_view bytes);
  void uv(std::uint64_t v);
  void time(const Timestamp& t);
  void bytes(std::string_view bytes);
  void bytes(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> data() const { return buf_; }
  std::size_t size() const { return buf_.size(); }
  std::vector<std::uint8_t> take() && { return std::move(buf_); }

 private:
  std::vector<std::uint8_t> buf_;
};

// A cursor over borrowed bytes: the part not read yet.
class R {
 public:
  explicit R(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  explicit R(std::string_view bytes)
      : rest_(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) {}

  std::optional<std::uint8_t> byte();
  // The next n bytes, borrowed.
  std::optional<std::span<const std::uint8_t>> fixed(std::size_t n);
  std::optional<std::uint64_t> uv();
  // A uv that must be below 2^32.
  std::optional<std::uint32_t> uv32();
  // Zigzag seconds, then nanoseconds below 2^32.
  std::optional<Timestamp> time();
  // A length-prefixed byte string, borrowed from the input.
  std::optional<std::string_view> bytes();

  std::size_t remaining() const { return rest_.size(); }
  bool empty() const { return rest_.empty(); }
  std::span<const std::uint8_t> rest() const { return rest_; }

 private:
  std::span<const std::uint8_t> rest_;
};

// The zigzag map of signed seconds to unsigned and back.
inline std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int64_t unzigzag(std::uint64_t u) {
  return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

// A stream namespace: one byte, 1 to 7 for the well-known namespaces, or 0
// followed by the text as bytes (UTF-8, possibly empty).
void put_ns(W& w, std::string_view ns);
std::optional<std::string> get_ns(R& r);

// A content: byte 0, the manifest's hash and the size as uv (a file); byte 1
// (a folder); byte 2 and the target as bytes (a symbolic link).
void put_content(W& w, const Content& c);
std::optional<Content> get_content(R& r);

// A link: the parent's 16-byte id, then the name as bytes; the reader
// requires a valid entry name.
void put_link(W& w, const Link& l);
std::optional<Link> get_link(R& r);

// A set of links: the count as uv, then each link in the set's order. The
// reader refuses a link that repeats, and takes the links in any order.
void put_links(W& w, const std::set<Link>& links);
std::optional<std::set<Link>> get_links(R& r);

// A whole Metadata: a flag byte that says which optional parts follow, the
// mode, the owner, the times, the time precision, the records, the streams
// and the members kept from newer peers (as one compact JSON object).
void put_metadata(W& w, const Metadata& m);
std::optional<Metadata> get_metadata(R& r);

}  // namespace tovik::protocol::record
