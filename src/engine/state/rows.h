// The rows of a root's state: what a scan saw of an entry (its fingerprint)
// and what was last agreed with the server of an object.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "protocol/ids.h"
#include "protocol/metadata.h"
#include "protocol/ops.h"

namespace tovik {
namespace state {
struct Known;
}

// What a scan saw of an entry's identity and change stamp. Equal only when
// all six fields are (an absent birth time equals only an absent one).
struct Fingerprint {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  Timestamp mtime;
  Timestamp ctime;
  std::optional<Timestamp> btime;

  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// What was last agreed with the server of one object.
struct Synced {
  RevisionBody body;
  std::set<Link> links;
  Metadata applied;
  std::optional<OpId> commit;
  bool unapplied = false;
  std::optional<Timestamp> folder_time;

  friend bool operator==(const Synced&, const Synced&) = default;
};

// What this device last saw of one object on its disk, with what of it was
// last agreed.
struct Row {
  Fingerprint fp;
  bool racy = false;
  Content content;
  Metadata scan;
  std::optional<Metadata> applied;
  std::optional<Synced> synced;
  bool incomplete = false;
  // None differs from an empty set.
  std::optional<std::set<Link>> held;

  // The view that vouches for what a scan sees now (engine/state/state.h);
  // it borrows this row, which must outlive it.
  state::Known known() const;

  friend bool operator==(const Row&, const Row&) = default;
};

// The rows of a root, by object.
using Rows = std::map<ObjectId, Row>;

}  // namespace tovik
