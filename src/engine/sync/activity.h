// What a round tells the user it did: activity records of what came down
// and what went up, the notices for entries removed while they were still
// arriving, and the skip record of a name this file system cannot hold.
// All of these only read the trees and lists they are given.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "engine/apply/current.h"
#include "engine/decide/merge.h"
#include "protocol/local.h"
#include "protocol/ops.h"
#include "protocol/skip.h"

namespace tovik {
class Tree;
}

namespace tovik::sync {

// The display path of an object: from the object up its first links to the
// root, each name through name::display_bytes, joined with "/". It ends at
// an object the map lacks or that has no link, and after 4097 names.
std::string path_of(const MergedTree& target, const ObjectId& object);
std::string path_of(const apply::CurNodes& current, const ObjectId& object);

// The path of an object as a line of the report shows it: path_of, with
// the root folder itself shown as ".", the name the command line takes for
// it.
std::string report_path(const MergedTree& target, const ObjectId& object);

// What the merge brings down to this device, against what is here now:
// conflict copies first (in the merge's order), then every object of the
// merged tree in id order (added, moved and changed, metadata), then the
// tops of what goes away here. Every record carries `time`.
std::vector<local::Activity> arriving_activity(const apply::CurNodes& current,
                                               const Merged& merged, std::int64_t time);

// What one pushed batch took up: `server` is the server's tree the
// operations were computed against, `target` the tree they lead to.
std::vector<local::Activity> pushed_activity(const Tree& server, const MergedTree& target,
                                             std::span<const Op> ops, std::int64_t time);

// What a folder that is read-only for this user keeps here of this
// device's changes, which cannot be sent: the records pushed_activity makes
// of the operations that would have gone up, each path marked " here" (a
// move reads "FROM here", to TO).
std::vector<local::Activity> kept_here_activity(const Tree& server, const MergedTree& target,
                                                std::span<const Op> ops, std::int64_t time);

// One notice per top-most path of entries that were removed here while
// they were still arriving; a path inside another counts as an entry in it.
std::vector<std::string> arrival_removed_notices(std::vector<std::string> paths);

// The skip of a link this file system cannot hold, with the reason.
Skip unholdable_skip(const Tree& tree, const Link& link, std::string reason);

}  // namespace tovik::sync
