// Identification: which object each scanned entry is. An entry is an object
// the state already knows (by a copy this device recorded, by its inode, or
// by the place it stands at) or a new object. From that identity come the
// three sides the merge works on: this device's node of each object here,
// what this device and the server last agreed on of each object, and the
// scanned entry of each identified object. Objects in parts of the root the
// scan did not read are carried over unchanged, so they never look deleted.
//
// Pure computations over what the round loaded: no disk, no state, no
// error result. Every index is a hash built once per call, so the work grows
// with the number of entries, rows and links, not with their products; with
// the same id source the result is the same.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/decide/merge.h"
#include "engine/detect/scan.h"
#include "engine/state/inode_index.h"
#include "engine/state/record.h"
#include "engine/state/rows.h"
#include "protocol/ids.h"
#include "protocol/keyed_hash.h"
#include "protocol/ops.h"

namespace tovik {

class Tree;

namespace identify {

// (key, intent) of every "copy/" intent, in key order.
using CopyIntents = std::vector<std::pair<std::string, CopyIntent>>;
// The server changes an earlier run was writing here, by object.
using ArrivingRecords = std::map<ObjectId, Arriving>;
// The id a new object takes, given its scanned entry.
using NewId = std::function<ObjectId(const scan::Scanned&)>;

// What this device and the server agree on of one object: its body, its
// links, or both.
struct Shared {
  std::optional<RevisionBody> body;
  std::optional<std::set<Link>> links;

  friend bool operator==(const Shared&, const Shared&) = default;
};

struct Identified {
  // This device's side: one node per object here (or carried).
  LocalSide nodes;
  // The agreed side.
  std::map<ObjectId, Shared> shared;
  // The scanned entry of every node that came from the scan.
  std::map<ObjectId, scan::Scanned> scanned;
  // Objects carried from inside folders the scan could not read.
  std::set<ObjectId> unreadable;

  friend bool operator==(const Identified&, const Identified&) = default;
};

struct DevIno {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const DevIno&, const DevIno&) = default;
};

// The object and everything below it: its children in the base view, and
// its children in the server view that have an agreed row, down to the
// leaves.
std::set<ObjectId> descendants(const Tree& base, const Tree& server, const Rows& rows,
                               const ObjectId& object);

// Ties every scanned entry of `scan` to an object and builds the three
// sides. `base` and `server` are the two trees as the selection shows
// them; `confirmed` holds the commits of this device that the round's
// reading of the journal found; `new_id` gives each new object its id, in
// the order the entries become new objects. `by_inode` indexes `rows` as
// they are (none: built here).
Identified identify(const scan::ScanResult& scan, const Tree& base, const Tree& server,
                    const Rows& rows, const CopyIntents& copies, const ArrivingRecords& arriving,
                    const std::set<OpId>& confirmed, const NewId& new_id,
                    const state::InodeIndex* by_inode = nullptr);
// The same, taking the identified entries out of `scan` rather than
// copying them; the caller is done with its entries.
Identified identify(scan::ScanResult&& scan, const Tree& base, const Tree& server, const Rows& rows,
                    const CopyIntents& copies, const ArrivingRecords& arriving, const std::set<OpId>& confirmed,
                    const NewId& new_id, const state::InodeIndex* by_inode = nullptr);

// What settling did: the objects whose rows were rewritten and the arriving
// records that are done, each ascending.
struct Settled {
  std::vector<ObjectId> changed;
  std::vector<ObjectId> settled;

  friend bool operator==(const Settled&, const Settled&) = default;
};

// Settles the pending arrivals against what the scan found: an object the
// scan saw gets a row in which what arrived counts as agreed; an object
// gone from here is simply done; one the scan did not see (carried, or not
// scanned) stays pending. `arrived` holds, for arrivals whose content is
// here with other metadata, that metadata as this file system keeps it.
// Changes only `rows`.
Settled settle_arriving(const Identified& identified, const ArrivingRecords& arriving,
                        const std::map<ObjectId, Metadata>& arrived, const Tree& base, Rows& rows);

}  // namespace identify
}  // namespace tovik
