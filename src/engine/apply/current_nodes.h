// The current-node map of a pass, built from identification: for every
// object, what is on this device now.
#pragma once

#include <map>
#include <span>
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

// The steps from `current` to the decided tree, in an order the disk can
// follow. A failure to order them has the context "ordering local changes".
Result<std::vector<TopoOp>> local_steps(const CurNodes& current, const MergedTree& decided);

// What is here once a conflict copy is kept aside: the object's entry, at
// the places its moves take it to, is the copy's, and the object is no
// longer here. False, and nothing changed, when the object is not here.
bool set_aside(CurNodes& current, const ConflictCopy& copy);

// The one local schedule, which the applier follows and a dry run shows:
// the steps from what is on this device now, with the conflict copies
// kept aside first, to the decided tree.
Result<std::vector<TopoOp>> local_plan(const CurNodes& current, const MergedTree& decided,
                                       std::span<const ConflictCopy> copies);

}  // namespace tovik::apply
