// Entry digests: what the ledger remembers of a folder or a symbolic link, so
// that a later round can tell without reading the disk again whether the node
// it meets is the one last seen. Files are never digested this way: their
// fingerprint and content vouch for them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/incr/fx.h"
#include "protocol/ids.h"

namespace tovik::scan {
struct Scanned;
}

namespace tovik::incr {

// BLAKE3 of "tovik ledger entry", the number of paths, the fingerprint, the
// four flags and the JSON texts of the content and the metadata.
Hash digest(const scan::Scanned& node);

// What the scan records beside an entry it found quiet: for a file, the first
// 16 bytes of BLAKE3 of "tovik quiet file", the fingerprint and the content;
// for anything else, of its entry digest.
using Witness = std::array<std::uint8_t, 16>;
Witness witness(const scan::Scanned& node);

// The digest of a node, none for a file.
std::optional<Hash> digest_unless_file(const scan::Scanned& node);

// Per object the digest of its node (borrowed; null for none), none for a
// missing node or a file; on up to eight threads over consecutive chunks of
// the ids in ascending order. `processors` is what the system reports.
std::unordered_map<ObjectId, std::optional<Hash>, Fx> seen_of(const std::map<ObjectId, const scan::Scanned*>& nodes,
                                                              unsigned processors);
std::unordered_map<ObjectId, std::optional<Hash>, Fx> seen_of(const std::map<ObjectId, const scan::Scanned*>& nodes);

// Per group, in group order, the digests of its nodes by the same rule;
// workers take the next group from a shared counter.
using Group = std::vector<const scan::Scanned*>;
std::vector<std::vector<std::optional<Hash>>> grouped_digests(const std::vector<Group>& groups, unsigned processors);
std::vector<std::vector<std::optional<Hash>>> grouped_digests(const std::vector<Group>& groups);

}  // namespace tovik::incr
