// Creating an object at its first place, and removing one link of an object.
#pragma once

#include <string_view>

#include "engine/apply/run_state.h"
#include "engine/apply/step_error.h"
#include "engine/apply/temp.h"
#include "engine/fs/fsops.h"
#include "protocol/ids.h"
#include "protocol/ops.h"

namespace tovik::apply {

// Gives an object that is not on disk yet its first link: a file or
// symbolic link written whole under a temporary name, made durable and
// renamed into place without replacing anything; a folder made empty with
// a private mode (its own metadata comes with the folder pass).
Stepped<void> create_object(RunState& applier, const ObjectId& object, const Link& link, const RevisionBody& body);

// Moves a written temporary to `name` in its own folder, never replacing.
Stepped<void> place_temp(RunState& applier, const ObjectId& object, const Link& link, const RevisionBody& body,
                         std::string_view name, Temp temp);

// Records a created object as now on disk, seen with `stat`.
void record_created(RunState& applier, const ObjectId& object, const Link& link, const RevisionBody& body,
                    const fsops::Dir& folder, std::string_view name, const fsops::Stat& stat);

// Removes one link: a file only while it is still the version the scan saw
// (set aside first and checked once more; put back when it changed), a
// folder only when it is empty.
Stepped<void> unlink_object(RunState& applier, const ObjectId& object, const Link& link);

}  // namespace tovik::apply
