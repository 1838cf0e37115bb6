// What an incremental pass reaches: from the objects that changed on disk or
// in the server's journal, the closure of what a decision about them can
// touch (their folders up to the root, the other objects of those folders,
// the known subtrees of skipped or relinked folders), with the scan entries
// and quiet records needed to see them in place.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "engine/detect/scan.h"
#include "protocol/ids.h"

namespace tovik::incr {

struct Before;
struct Classified;

struct Reach {
  // The objects whose base node and row are loaded.
  std::set<ObjectId> objects;
  // The scan entries and quiet records kept, by slot number (scan order).
  std::map<std::uint32_t, scan::Slot> slots;
  // The objects decided on, whose surroundings are looked at; all of them
  // are in `objects` too.
  std::set<ObjectId> walked;
};

// `flag`: a folder the journal relinked brings its whole known subtree.
// `widening`: objects earlier passes decided outside what they walked.
// `also_load`: objects loaded without walking around them.
Reach reach(const Before& before, const Classified& classified, bool flag, const std::set<ObjectId>& widening,
            const std::set<ObjectId>& also_load);

}  // namespace tovik::incr
