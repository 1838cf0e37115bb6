// Work inside a folder its owner may not write: the folder's permission
// bits are widened for the one operation and set back after it, under a
// "mode/temp-{dev}-{ino}" record, so that an interruption in between leaves
// the next recovery what it needs to put the mode back.
#pragma once

#include <functional>

#include "engine/fs/fsops.h"
#include "protocol/error.h"
#include "protocol/name.h"

namespace tovik::state {
class State;
}

namespace tovik::apply {

// What an operation in a window came to: `state` holds a failure to write
// or drop the mode record (which stops a recovery); otherwise `done` holds
// the operation's own outcome, or the failure to change the folder's mode.
struct WindowOutcome {
  std::optional<Error> state;
  Result<void> done = ok();

  // Both as one result, the state's failure first.
  Result<void> merged() &&;
};

// Runs `act` with owner write and search permission on `folder`, found at
// `path` from the root. A folder that has both already is acted on
// directly. When the mode cannot be set back, its record stays for the
// next recovery.
WindowOutcome in_writable_window(state::State& state, const fsops::Dir& folder, const Path& path,
                                 const std::function<Result<void>()>& act);

}  // namespace tovik::apply
