// The `exclude` and `include` commands' work on the selection record: a
// server object taken out of sync on this device (its local copy kept out
// by inode, or left to the next sync to remove), taken back in, and the
// record listed as paths. None of them sends anything to the server: they
// read its current tree and write only this root's state, every check
// passing before anything is written.
#pragma once

#include <functional>
#include <vector>

#include "protocol/error.h"
#include "protocol/name.h"
#include "protocol/tree.h"

namespace tovik::root {
class Root;
}

namespace tovik::selection {

// Brings `tree`, which holds the root's stored base, up to the server's
// current tree. The command line gives the one that reads the server's
// journal after the stored cursor.
using CatchUp = std::function<Result<void>(root::Root& root, Tree& tree)>;

// Succeeds when the path names an object on the server other than the root.
Result<void> check_excludable(root::Root& root, const Path& path, const CatchUp& catch_up);

// Excludes the server object at the path on this device, once this device
// and the server agree about what is there. Without `remove_local` the
// object's rows go and what is on the disk stays as a kept copy; with it
// the rows stay, so that the next sync removes the local files except
// what differs from the server. The rows and the record are written in one
// transaction.
Result<void> exclude(root::Root& root, const Path& path, bool remove_local, const CatchUp& catch_up);

// Takes the path back in: the excluded object at it, and the kept copy
// there or found by inode. A copy still on the disk comes in as new only
// with `merge`.
Result<void> include(root::Root& root, const Path& path, bool merge, const CatchUp& catch_up);

// One place where `exclude` left or remembers a copy.
struct CopyPlace {
  Path path;
  bool present = false;  // a copy is there now

  friend bool operator==(const CopyPlace&, const CopyPlace&) = default;
};

struct ExcludedPaths {
  // The server paths of the excluded objects that still exist, each link's.
  std::vector<Path> objects;
  // The kept copies that have a path, in the record's order.
  std::vector<CopyPlace> copies;
};

// The record as paths in the server's current tree and on the disk.
Result<ExcludedPaths> excluded_paths(root::Root& root, const CatchUp& catch_up);

}  // namespace tovik::selection
