// At the edges of a round: what ledger entry an object should have once the
// round agreed with the server, the ids of new objects the scan found, file
// records the scan took from the ledger without reading them, and the full
// record of a quiet one, proven against the ledger.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/decide/merge.h"
#include "engine/detect/scan.h"
#include "engine/incr/entry.h"
#include "engine/incr/fx.h"
#include "protocol/error.h"
#include "protocol/tree.h"

namespace tovik::incr {

struct Before;
struct Ledger;

// The object should have no ledger entry.
struct Gone {
  friend bool operator==(const Gone&, const Gone&) = default;
};
// The ledger must not vouch for the object: the next round looks again.
struct Unsettled {
  friend bool operator==(const Unsettled&, const Unsettled&) = default;
};
using Verdict = std::variant<Entry, Gone, Unsettled>;

// References, built by the caller.
struct Agreement {
  // The tree agreed with the server after the round.
  const Tree& base;
  // Objects kept out of view on this device.
  const std::set<ObjectId>& out_of_view;
  // The rows after the round.
  const std::map<ObjectId, Row>& rows;
  // The local side of the round's merge.
  const LocalSide& local;
  // The entry digest of what the scan read of each object; none for files.
  const std::unordered_map<ObjectId, std::optional<Hash>, Fx>& digests;

  Verdict verdict(const ObjectId& id) const;
};

// The maker of new objects' ids: random, or derived from a seed and what
// the scan saw, so that two runs over one scan agree.
struct Ids {
  std::optional<std::array<std::uint8_t, 16>> seed;

  ObjectId of_scanned(const scan::Scanned& node) const;
};

// Gives every file record that still matches what the ledger (or, when
// rebuilding, a dirty row) knows of its inode the scan metadata of that
// object's row: the ledger keeps none. Fails when that row is missing.
Result<void> fill_unread(const Before& before, std::vector<scan::Scanned>& records,
                         const std::map<ObjectId, Row>& rows);

// The full record of a quiet record, rebuilt from its ledger entry, the
// scan's folder path and its row's scan metadata; a reason when the ledger
// does not prove it.
std::variant<scan::Scanned, std::string> again(const Ledger& ledger, const scan::ScanResult& scan,
                                               const scan::Quiet& quiet, const Row& row);

}  // namespace tovik::incr
