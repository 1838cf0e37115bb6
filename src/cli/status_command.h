// `tovik status`: what this root's daemon says and what a sync would do
// now, or with --all the state of every root of this user; as lines for a
// person or as JSON.
#pragma once

#include <string>

#include "cli/grammar.h"
#include "engine/daemon/root_views.h"
#include "protocol/error.h"

namespace tovik::cli {

// The view of the root at `root`: its listed entry (or one made from its
// marker and configuration when it is not listed) with its daemon's status.
// A root found elsewhere than listed (moved since) is shown at the path
// given, as present, and its daemon is asked directly. Fails only when the
// root's ID cannot be read ("{root} is not a sync root") or the path is
// empty.
Result<RootView> resolve_root(const std::string& root);

// `status` and `status --all`, with or without --json.
Result<int> status_command(const Cli& cli);

}  // namespace tovik::cli
