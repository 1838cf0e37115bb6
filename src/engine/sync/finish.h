// The end of a round: what the last pass agreed with the server becomes the
// new base, in one transaction with the rows and the journal cursor; then
// the work records that only served this round go, the stored manifests are
// trimmed to those the rows still name, and the chunk spool is emptied.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "engine/state/rows.h"
#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/tree.h"

namespace tovik {
namespace fsops {
class Dir;
}
namespace state {
class State;
}
namespace incr {
struct Agreement;
struct Anchor;
struct Session;
}  // namespace incr
}  // namespace tovik

namespace tovik::sync {

// What the last pass agreed with the server of one object: its links, or
// that its row stays as it is (a change here that could not be settled).
struct Agreed {
  std::set<Link> links;
  bool leave_row = false;
  // Of a row that stays: its node in the base the round began from, when
  // the server's node is another. The new base is the server's tree (the
  // journal replays on it), so this node is kept beside it as the base the
  // disk is still in agreement with, until a round settles the object; the
  // next sync merges what is here against it, not against a server version
  // that never reached this disk.
  std::optional<Node> apart;

  friend bool operator==(const Agreed&, const Agreed&) = default;
};

// What a round that decided from part of the tree hands its finish: the
// ledger's entries are written for the objects it decided on only, and
// only the manifests it may have stopped needing are looked at.
struct PartFinish {
  const incr::Session* session = nullptr;
  // The objects the round loaded and decided on.
  const std::set<ObjectId>* decided = nullptr;
  // The manifests its rows named before the round and those its scans
  // stored.
  const std::set<Hash>* candidates = nullptr;
};

struct Finish {
  // The round's rows by object, settled in place.
  std::map<ObjectId, Row>* rows = nullptr;
  // Every object the pass agreed on; the rows of the others go.
  const std::map<ObjectId, Agreed>* agreed = nullptr;
  // The base as loaded and the new one.
  const Tree::Nodes* old_base = nullptr;
  const Tree::Nodes* new_base = nullptr;
  std::uint64_t cursor = 0;
  std::optional<OpId> cursor_op;
  // What the ledger is written from: the verdicts over the new base (their
  // rows must be `rows`, which are settled first) and the anchor to store
  // beside it. Without them the ledger is left as it is.
  const incr::Agreement* agreement = nullptr;
  const incr::Anchor* anchor = nullptr;
  // None for a round over the whole tree.
  const PartFinish* part = nullptr;
};

// What the finish does to the rows: the row of an object the pass did not
// agree on goes; one the pass left stays as it is; any other is held at
// the agreed links and takes its scan as applied, without a synced part.
// The rows that changed, ascending, and the ids of those that went.
struct SettledRows {
  // Borrowed from the rows settled.
  RowRefs changed;
  std::vector<ObjectId> dropped;
};
SettledRows settle_rows(std::map<ObjectId, Row>& rows, const std::map<ObjectId, Agreed>& agreed);

// Stores the new base, the settled rows, the cursor and the ledger with its
// anchor together (the kept bases of objects left unsettled just before,
// and drops those of the others just after), drops the "copy/" and "note/"
// intents, keeps only the manifests the rows name and empties `chunks` in
// the state folder. Stops at the first error; what the steps before it
// wrote stays.
Result<void> finalize(state::State& state, const fsops::Dir& state_dir, const Finish& in);

}  // namespace tovik::sync
