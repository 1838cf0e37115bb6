// Comparing an incremental pass with a full pass on the same scan, journal
// and state: the shortcut is worth taking only when it decides exactly what
// the whole tree would. A difference is a result, not an error: the round
// shows the text and takes its full path.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "engine/incr/decisions.h"
#include "protocol/tree.h"

namespace tovik::incr {

// None when the two passes agree; otherwise at most 20 items, each of three
// lines (what differs, with the object's id when it is about one; the
// incremental side; the full side), in the order found, joined by line
// breaks. The parts restricted to objects are compared for the objects in
// `set` (the incremental pass's objects) only; outside it, the full pass
// must leave every row as `stored` holds it and decide nothing but what the
// server's tree and the disk already agree on.
std::optional<std::string> compare(const Decisions& incremental, const Decisions& full,
                                   const std::set<ObjectId>& set, const std::map<ObjectId, Row>& stored,
                                   const Tree& server);

}  // namespace tovik::incr
