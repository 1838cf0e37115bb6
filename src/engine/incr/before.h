// The round's view before the scan: what each object was before this round,
// from the ledger of the last agreeing sync, the base nodes and rows of the
// objects the state changed since (the dirty ones) and the server's journal
// since the cursor. The word, the sorting and the later steps of an
// incremental pass ask their questions through it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "engine/detect/known.h"
#include "engine/incr/journal.h"
#include "engine/incr/ledger.h"
#include "protocol/ids.h"
#include "protocol/ops.h"

namespace tovik::incr {

// Known rows by inode with the Seens their views borrow.
struct KnownByInode {
  std::deque<Seen> seen;
  scan::MapKnownRows::Map map;
};

// References only; the round keeps what they refer to alive and unchanged
// while the Before is in use. Read by several threads at once.
struct Before {
  // The session's ledger (empty when it rebuilds).
  const Ledger& ledger;
  // Objects the state changed since the ledger was written, with those the
  // round adds.
  const std::set<ObjectId>& dirty;
  // The base node and the row of each dirty object that has one.
  const std::map<ObjectId, Node>& nodes;
  const std::map<ObjectId, Row>& rows;
  const Journal& journal;
  // Rows a ledger rebuild found wholly out of view; empty unless rebuilding.
  const std::set<ObjectId>& purged;
  bool rebuilding = false;

  // Whether nothing of the round's sources knows the object.
  bool holds_nothing(const ObjectId& id) const;
  // Its links before the round: the base node's for a dirty object, else
  // the ledger's. The journal is not asked.
  std::vector<Link> links_of(const ObjectId& id) const;
  // Its kind before the round: the root is a folder; a dirty object's base
  // node, else the ledger, else what the journal created.
  std::optional<ObjectKind> kind_of(const ObjectId& id) const;
  // Per inode, what the greatest id among the clean ledger objects and the
  // dirty rows (purged ones left out) knows of it.
  KnownByInode scan_rows() const;
};

}  // namespace tovik::incr
