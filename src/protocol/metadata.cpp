/*
 * Orders record keys and maps well-known namespaces to one-byte codes and back. The order is the
 * one the records map iterates in, and both lookups share one table, so they agree.
 */
#include "protocol/metadata.h"

#include <array>

namespace tovik {

std::strong_ordering operator<=>(const RecordKey& a, const RecordKey& b) {
  // std::string compares its chars as unsigned bytes, a prefix first.
  if (const int c = a.ns.compare(b.ns); c != 0)
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  const int c = a.name.compare(b.name);
  return c < 0 ? std::strong_ordering::less
               : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

namespace protocol::metadata {
namespace {

// A code is the position plus one: kLinuxXattr is 1, kWindowsAds 7. Reordering would change the
// meaning of codes already written.
constexpr std::array<std::string_view, 7> kByCode = {
    kLinuxXattr, kMacosXattr, kMacosFinderInfo, kMacosResourceFork,
    kWindowsAcl, kWindowsAttributes, kWindowsAds,
};

}  // namespace

std::optional<std::uint8_t> namespace_code(std::string_view ns) {
  for (std::size_t i = 0; i < kByCode.size(); ++i)
    if (kByCode[i] == ns) return static_cast<std::uint8_t>(i + 1);
  return std::nullopt;
}

std::optional<std::string_view> namespace_of_code(std::uint8_t code) {
  // Zero has to be refused before code - 1 is used as an index.
  if (code == 0 || code > kByCode.size()) return std::nullopt;
  return kByCode[code - 1];
}

}  // namespace protocol::metadata
}  // namespace tovik
