// The rows of a root's state: what a scan saw of an entry (its fingerprint)
// and what was last agreed with the server of an object.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "protocol/boxed.h"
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
// last agreed. The scan, the decision, the applier and the end of a round
// all read and write rows; each field means the same to all of them:
struct Row {
  // The entry's identity and change stamp when it was last scanned, or
  // stated after the applier wrote it.
  Fingerprint fp;
  // `fp` vouches for nothing: its change time was too recent to trust, or
  // the applier wrote content this row did not vouch for already. The next
  // scan reads the content again instead of taking `content` on trust.
  bool racy = false;
  // The content seen (or written) at `fp`.
  Content content;
  // The metadata read with `fp`.
  Metadata scan;
  // The metadata on disk when this device and the server last agreed on
  // the object: a local metadata change is what differs from it. None: no
  // such agreement yet (or only the one `synced` holds).
  std::optional<Metadata> applied;
  // What the applier wrote from the server (its body, links and the
  // metadata as written), until a round's end takes the scan as agreed and
  // drops it. While present it stands in for `applied`.
  // Absent in nearly every row: kept in an allocation of its own.
  Boxed<Synced> synced;
  // The metadata capture warned (an attribute could not be read) or, for a
  // folder, it could not be listed: the row vouches for no content and its
  // metadata is never taken as agreed.
  bool incomplete = false;
  // The places at which this device holds the object. None: no place of
  // its own, the object stands where the base puts it. A set, even an
  // empty one, is this device's own and may differ from the base: empty
  // holds the object at no place here (given up, or kept out), and a link
  // missing from it is a place the object never reached here. Absent and
  // empty are never the same.
  Boxed<std::set<Link>> held;

  // The view that vouches for what a scan sees now (engine/state/state.h);
  // it borrows this row, which must outlive it.
  state::Known known() const;

  friend bool operator==(const Row&, const Row&) = default;
};

// The rows of a root, by object.
using Rows = std::map<ObjectId, Row>;
// Rows borrowed from where the caller keeps them, by object.
using RowRefs = std::vector<std::pair<ObjectId, const Row*>>;

}  // namespace tovik
