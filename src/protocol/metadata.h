// Metadata: everything kept of a file, folder or symbolic link beyond its
// content. A plain value; the binary record and the JSON form both write the
// fields in declaration order, and rely on the orders of the maps below so
// that one value always encodes to the same bytes.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ids.h"
#include "protocol/sparse.h"

namespace tovik {

// A point in time. nsec is not required to be below one second: whatever
// fits in 32 bits is carried as it came.
struct Timestamp {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// Who owns an entry. The names are bytes (not necessarily UTF-8), present
// when the source knew them.
struct Owner {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::optional<std::string> user;
  std::optional<std::string> group;

  friend bool operator==(const Owner&, const Owner&) = default;
};

// The key of a small inline value: a namespace (text) and a name (bytes).
// Ordered by namespace, then name, each bytewise with a prefix first.
struct RecordKey {
  std::string ns;
  std::string name;

  friend bool operator==(const RecordKey&, const RecordKey&) = default;
  friend std::strong_ordering operator<=>(const RecordKey& a, const RecordKey& b);
};

// A large named value stored as a content of its own, named by the hash of
// its manifest.
struct NamedStream {
  std::string ns;
  std::string name;
  Hash manifest;

  friend bool operator==(const NamedStream&, const NamedStream&) = default;
};

// One entry of Metadata::records as it travels in JSON; not part of the
// in-memory value.
struct RecordWire {
  std::string ns;
  std::string name;
  std::string value;

  friend bool operator==(const RecordWire&, const RecordWire&) = default;
};

struct Metadata {
  // Low 12 bits of the file mode as captured here; other bits are carried.
  std::uint32_t mode = 0;
  std::optional<Owner> owner;
  Timestamp mtime;
  std::optional<Timestamp> btime;
  // Precision of the times of the capturing file system, in nanoseconds.
  std::uint32_t time_precision_ns = 1;
  // Small named values (extended attributes), one per key, in key order.
  // This and the two below are empty in nearly every value, and take a
  // pointer's room while they are.
  Sparse<std::map<RecordKey, std::string>> records;
  // Kept in the order built or read; never sorted nor deduplicated here.
  Sparse<std::vector<NamedStream>> streams;
  // Further top-level JSON members written by a newer peer, kept so they pass
  // through unchanged: key -> the member's value as compact JSON, with the
  // keys of every object inside sorted bytewise. Ordered bytewise by key.
  Sparse<std::map<std::string, std::string>> unknown;

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

namespace protocol::metadata {

// The well-known namespaces, which have a one-byte code in binary records.
inline constexpr std::string_view kLinuxXattr = "linux.xattr";
inline constexpr std::string_view kMacosXattr = "macos.xattr";
inline constexpr std::string_view kMacosFinderInfo = "macos.finder_info";
inline constexpr std::string_view kMacosResourceFork = "macos.resource_fork";
inline constexpr std::string_view kWindowsAcl = "windows.acl";
inline constexpr std::string_view kWindowsAttributes = "windows.attributes";
inline constexpr std::string_view kWindowsAds = "windows.ads";

// The code (1 to 7) of a well-known namespace, or none for any other text.
std::optional<std::uint8_t> namespace_code(std::string_view ns);
// The namespace of a code, or none for a code that names none.
std::optional<std::string_view> namespace_of_code(std::uint8_t code);

}  // namespace protocol::metadata
}  // namespace tovik
