// Places in the tree as open folders: a parent object and an entry name
// become a folder handle and the name to use in it, one folder at a time,
// never through a path string, never across a mount. Stage names resolve
// into the root's stage folder.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "engine/apply/run_state.h"
#include "engine/apply/step_error.h"
#include "engine/fs/fsops.h"
#include "protocol/ids.h"
#include "protocol/name.h"
#include "protocol/ops.h"

namespace tovik::apply {

// An object's links in some tree, or null when the tree does not hold it.
using LinksOf = std::function<const std::set<Link>*(const ObjectId&)>;

// The names from the root down to the link's own name, each folder through
// its first link, as far as the tree knows them (a missing parent ends the
// walk). Folders that link back into themselves are an error, never a walk
// without end.
Result<Path> path_of_link(const LinksOf& links_of, const Link& link, std::size_t objects);
Result<Path> path_of_link(const CurNodes& current, const Link& link);

// The object's path through its first link other than `link`, walked up
// through the same tree; none when the tree does not hold the object, has
// no other link for it, or misses a parent on the way.
Result<std::optional<Path>> decided_path(const LinksOf& links_of, const ObjectId& object,
                                         const Link& link, std::size_t objects);

// A resolved place: the open folder and the entry name to use in it.
struct Place {
  fsops::Dir folder;
  std::string name;
};

// A stage link (a root-level stage name) resolves into the stage folder
// under the name without the stage prefix; any other place into the open
// folder of its parent.
Stepped<Place> open_stage_name(const RunState& applier, const ObjectId& parent, const Name& name);

// The open folder that is the object itself: the root, or the folder at the
// object's first current link. Refuses a folder on another device than the
// root.
Stepped<fsops::Dir> open_folder_of(const RunState& applier, const ObjectId& object);

}  // namespace tovik::apply
