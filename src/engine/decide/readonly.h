// Holds for a folder the server lets this device only read. Nothing made
// here can go up, yet no local change may be lost and no local deletion may
// take the server's object away: deletions of objects unchanged on the
// server are given up (the server's version comes back), and every other
// local change is held back for the round, reported as a skipped path or,
// for metadata that the server changed too, a note.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/decide/identify.h"
#include "engine/decide/merge.h"
#include "engine/decide/twins.h"
#include "engine/state/rows.h"
#include "protocol/ids.h"
#include "protocol/ops.h"
#include "protocol/skip.h"

namespace tovik {
class Tree;
}

namespace tovik::readonly {

// What this device and the server last agreed on of one object, as
// identification found it: either part may be missing.
using SharedEntry = identify::Shared;
using SharedMap = std::map<ObjectId, SharedEntry>;
// The local side of a round, as identification left it (the fields of
// identify::Identified); the holds change `nodes` and `scanned`.
struct Sides {
  LocalSide& nodes;
  const SharedMap& shared;
  twins::ScannedMap& scanned;
  const std::set<ObjectId>& unreadable;
};

struct GivenUp {
  // In id order.
  std::vector<ObjectId> ids;
  // One per given-up object that lies in no other given-up folder.
  std::vector<std::string> notes;
};

// Gives up the local deletion of each object of the base that is gone here
// and unchanged on the server: its row's held links lose its base links.
GivenUp give_up_deleted(const Sides& sides, const Tree& base, const Tree& server, Rows& rows);

struct HeldBack {
  // Sorted by path, bytewise.
  std::vector<Skip> skips;
  std::vector<std::string> notes;
  // The objects whose change here stays on disk while the server's node
  // stands in for them in the merge, as identification found them here.
  LocalSide kept_here;
  // The held objects the server has not, as identification found them
  // here: they stay where they are on the disk.
  twins::Dropped held_here;
};

// Holds back every other local change: the server's node (carried) takes
// the place of a changed object, added objects leave the round.
HeldBack hold_back(const Sides& sides, const Tree& base, const Tree& server);

// After the merge: the objects kept here stand in the merged tree and its
// local side as they are on disk, so that the apply step neither undoes
// their change nor looks for them where the server has them, and what is
// inside them reaches them where they are. One whose place here the merged
// tree gives to another object, or whose folder here the merged tree has
// not, or that would close a cycle, goes to the server's place instead.
void keep_in_place(const LocalSide& kept_here, std::map<ObjectId, TNode>& tree, LocalSide& local);

// After keep_in_place: the held objects the server has not stand in the
// merged tree, its local side and `scanned` where they are on the disk, so
// that the apply step sees them, and so do the folders here that hold them
// and that the merged tree has not (a folder the server deleted stays while
// it holds any of them). One whose place the merged tree gives to another
// object takes a free conflict name here, with a report: the server's entry
// comes down at its name and nothing held is written over. Nothing of them
// goes up: the operations are decided before.
void keep_held(twins::Dropped held_here, Merged& merged, twins::ScannedMap& scanned, const Tree& server,
               std::string_view device, std::string_view time);

// The path an object is shown with: its first scanned path, else the path
// of its first link in the server's tree, else in the base tree, else its
// id in hex.
std::string shown_path(const ObjectId& id, const twins::ScannedMap& scanned, const Tree& server,
                       const Tree& base);

}  // namespace tovik::readonly
