// Twins: a new entry here whose name the server keeps in another spelling,
// on a file system that takes both spellings for one name (letter case, or
// two Unicode forms of the same letters). The local side of such a pair is
// held back for the round, with whatever lies only inside it, so that
// nothing of it goes up, and each pair is reported as a skipped path. Every
// round finds the twin again until the entry here carries the server's
// spelling.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/decide/merge.h"
#include "engine/detect/scan.h"
#include "platform/fold.h"
#include "protocol/ids.h"
#include "protocol/name.h"
#include "protocol/skip.h"

namespace tovik {
class Tree;
namespace fsops {
class Dir;
}
}  // namespace tovik

namespace tovik::twins {

// The scan entry of each object identification found on the disk.
using ScannedMap = std::map<ObjectId, scan::Scanned>;

// One twin: the local object at `name` under the local folder `parent`,
// which this file system takes for the server's entry `server_name` under
// the server's folder `server_parent`.
struct Twin {
  Name name;
  ObjectId parent;
  Name server_name;
  ObjectId object;
  ObjectId server_parent;

  friend bool operator==(const Twin&, const Twin&) = default;
};

// Whether an object is known: the base tree, the server's tree or the
// agreed side of identification holds its id.
using KnownTest = std::function<bool(const ObjectId&)>;

// The local child of `folder` that this file system takes for the server's
// name, given the folder's children here by name; none when there is none.
using OnDiskTest = std::function<std::optional<ObjectId>(
    const ObjectId& folder, const Name& server_name, const std::map<Name, ObjectId>& children)>;

// The twins among the new objects of `nodes`, in the order found.
std::vector<Twin> find(const LocalSide& nodes, const KnownTest& known, const Tree& server,
                       const OnDiskTest& on_disk);

// Takes the held objects out of the round: widens `held` to everything that
// lies only inside held folders, then puts the server's node (carried) in
// the place of each held object the server holds live and drops the
// others from `nodes`; held objects leave `scanned`. `dropped`, when
// given, gets the nodes and scan entries of the objects that left `nodes`.
struct Dropped {
  LocalSide nodes;
  ScannedMap scanned;
};
void hold_back_objects(LocalSide& nodes, ScannedMap& scanned, std::set<ObjectId>& held,
                       const Tree& server, Dropped* dropped = nullptr);

// Finds the twins below the root's folder and holds their objects back;
// one skip per twin, in the order found. Nothing is looked at on the disk
// when every object of `nodes` is known. `rule`, when given, says which
// names the disk takes for one in place of the system's own lookup.
// `server_places`, when given, gets the server's place of each twin: the
// twin's skip already tells why nothing can come down to it.
std::vector<Skip> hold_back_twins(const fsops::Dir& root, LocalSide& nodes, ScannedMap& scanned,
                                  const KnownTest& known, const Tree& server,
                                  const platform::FoldRule* rule = nullptr,
                                  std::set<Link>* server_places = nullptr);

// A name as a skip shows it: "`text`" when its display text is ASCII, else
// "`text` (escaped)" with each non-ASCII character as \u{hex}.
std::string shown_name(const Name& name);

}  // namespace tovik::twins
