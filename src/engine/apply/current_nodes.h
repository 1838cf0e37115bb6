// The current-node map of a pass, built from identification: for every
// object, what is on this device now.
#pragma once

#include <map>
#include <vector>

#include "engine/apply/current.h"
#include "engine/apply/schedule.h"
#include "engine/decide/merge.h"
#include "engine/detect/scan.h"
#include "protocol/error.h"
#include "protocol/ids.h"

namespace tovik::apply {

// One current node per local node: its content, links and the metadata
// found on disk (`apply_from`), with the fingerprint and the flag of the
// scanned entry. `adopted` maps the id an object had here to the id it was
// adopted as; an adopted object finds its scanned entry under its old id.
// A carried node has no fingerprint: the scan did not look at it.
CurNodes cur_from_identified(const LocalSide& nodes,
                             const std::map<ObjectId, scan::Scanned>& scanned,
                             const std::map<ObjectId, ObjectId>& adopted);

// The steps from what is on this device now to the decided tree, in an
// order the disk can follow: the one local schedule, which the applier
// follows and a dry run shows. A failure to order them has the context
// "ordering local changes".
Result<std::vector<TopoOp>> local_steps(const CurNodes& current, const MergedTree& decided);

}  // namespace tovik::apply
