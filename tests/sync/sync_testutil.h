// Small values for the tests of the round's builders: ids ordered by their
// first byte, links, file contents and metadata of one mode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/ops.h"

namespace tovik::sync_test {

inline ObjectId id(int n) {
  ObjectId o;
  o.bytes()[0] = static_cast<std::uint8_t>(n);
  return o;
}
inline RevisionId rev(int n) {
  RevisionId r;
  r.bytes()[0] = static_cast<std::uint8_t>(n);
  return r;
}
// A link under object `parent` (0 is the root).
inline Link at(int parent, std::string_view name) {
  return Link(parent == 0 ? kRootId : id(parent), Name::trusted(name));
}
inline Content file(std::uint64_t size, int hash = 1) {
  return Content::file(size, Hash::of(std::to_string(hash)));
}
inline Metadata mode(std::uint32_t m) {
  Metadata md;
  md.mode = m;
  return md;
}

}  // namespace tovik::sync_test
