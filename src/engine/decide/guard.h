// The mass-delete guard. An object the scan no longer finds is taken for
// deleted, and the merge deletes it on the server too. When a disk is not
// mounted, a folder was moved away, or the system stops letting this device
// read files, that would delete much of the tree everywhere. Before any
// hold or merge, the guard counts how many of the entries that were in sync
// vanished from this scan and how many it found but cannot read, and
// refuses the round when either count is too large.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "engine/decide/merge.h"
#include "engine/state/rows.h"
#include "protocol/ids.h"
#include "protocol/ops.h"

namespace tovik::guard {

// The guard's refusal: the sync pauses with `message` as its reason.
struct MassDelete {
  enum Kind : std::uint8_t { Unreadable, Vanished };

  Kind kind = Vanished;
  std::string message;

  // Whether the refusal stops the round. `allow_mass_delete` (the user
  // confirmed the deletions) lifts a vanished refusal; entries that cannot
  // be read stop the round always.
  bool stops(bool allow_mass_delete) const { return kind == Unreadable || !allow_mass_delete; }

  friend bool operator==(const MassDelete&, const MassDelete&) = default;
};

// Counts the synced entries among the objects linked in the server's tree
// (an entry the base holds with a link, or one whose row was synced), the
// vanished ones (not identified) and the unreadable ones (carried from a
// folder the scan could not read). `counted` is the number of synced
// entries the caller has already counted outside these maps. Refuses when
// at least 10 are unreadable and they are at least half; else when every
// synced entry vanished, or at least 10 did and they are at least half.
std::optional<MassDelete> mass_delete_guard(const std::map<ObjectId, Node>& base,
                                            const std::map<ObjectId, Node>& server,
                                            const std::map<ObjectId, Row>& rows,
                                            const LocalSide& identified,
                                            const std::set<ObjectId>& unreadable,
                                            std::uint64_t counted);

}  // namespace tovik::guard
