// What is on this device now for each object: the applier's current-node
// map, kept up to date as steps succeed.
#pragma once

#include <map>
#include <optional>
#include <set>

#include "engine/state/rows.h"
#include "protocol/ids.h"
#include "protocol/metadata.h"
#include "protocol/ops.h"

namespace tovik::apply {

struct CurNode {
  // The metadata found on disk, from which an application starts.
  Metadata metadata;
  Content content;
  // What this round's scan saw of the entry; none when the scan did not
  // record it (then the entry is never replaced or changed).
  std::optional<Fingerprint> fingerprint;
  // By parent, then name; the first is the smallest.
  std::set<Link> links;
  // An unlink of the object is bookkeeping only: a folder holding only
  // what this device leaves out, or an entry leaving this device that
  // stays on the disk.
  bool flag = false;

  ObjectKind kind() const { return content.kind(); }
};

using CurNodes = std::map<ObjectId, CurNode>;

}  // namespace tovik::apply
