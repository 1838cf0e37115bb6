// One sync of a root, from the call that starts it to the report it returns:
// the root and the server client opened, the names, excluded folders and
// rules read, an interrupted run finished, then either the fast path (when
// nothing moved since the last sync) or a round. Beside it the
// compaction of the state, which the command line and the daemon call.
#pragma once

#include <cstdint>
#include <string>

#include "engine/state/state.h"
#include "engine/sync/options.h"
#include "engine/sync/report.h"
#include "protocol/error.h"

namespace tovik::sync {

// Syncs the root at `root`. A paused root is not an error: the report's
// outcome says Paused with the reason. A full disk met anywhere is reported
// as state::kDiskFull alone, whatever met it.
Result<SyncReport> sync(const std::string& root, const SyncOptions& options);

// Compacts the root's state when that is due (the report's compaction_due
// says when to call it).
Result<state::Compaction> compact(const std::string& root);

}  // namespace tovik::sync
