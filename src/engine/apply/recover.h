// Recovery of an interrupted run: at the start of every sync, before the
// root is scanned, the work records an earlier run left in the state are
// read and the disk is brought back to a consistent state. Parked objects
// go back to their place (or, when both their places are taken, to a
// visible name at the top of the root), pending conflict-copy moves and
// hard-link updates are finished where the entries are still what the
// records describe, and widened folder modes are put back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/apply/applier.h"
#include "protocol/error.h"
#include "protocol/name.h"

namespace tovik::root {
class Root;
}

namespace tovik::apply {

// What recovery could not finish, one line each, in the order it arose.
// Fails only when the stage folder or the state folder cannot be read, the
// state cannot be read or written, a parked object cannot be moved for a
// reason other than a missing entry or a taken place, or a folder's mode
// cannot be put back; the records not yet dealt with stay for the next
// sync.
Result<std::vector<std::string>> recover(const ApplyRoot& root);
// The same for an opened root.
Result<std::vector<std::string>> recover(root::Root& root);

// The applier's view of an opened root: its folders, its temporary prefix
// and its state.
ApplyRoot apply_root_of(root::Root& opened);

// The name a parked object gets at the top of the root when neither of its
// places takes it: "{name} (recovered from interrupted sync {n})", the name
// cut (on a character boundary when it is UTF-8) so the whole stays within
// 255 bytes.
Name recovered_name(const Name& name, std::uint64_t n);

// Whether an entry of the stage folder has the exact form the applier gives
// its parked objects (a stage name without its prefix). Recovery touches no
// other entry there.
bool is_stage_entry(std::string_view entry);

// The name an entry of the stage folder without a record gets at the top of
// the root: "recovered-" and its name, within 255 bytes likewise.
Name stage_orphan_name(std::string_view entry);

}  // namespace tovik::apply
