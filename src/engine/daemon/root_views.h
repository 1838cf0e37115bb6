// What `status --all` and the update commands show of each listed root:
// whether the root is still there, and what its daemon says, asked over
// the local API or read from its status file.
#pragma once

#include <optional>
#include <vector>

#include "engine/daemon/registry.h"
#include "protocol/error.h"
#include "protocol/local.h"

namespace tovik {

// One listed root with its presence and its daemon's status.
struct RootView {
  RootEntry root;
  bool present = false;                // the root's marker still holds the entry's root id
  std::optional<DaemonStatus> daemon;  // none: no daemon runs for it

  friend bool operator==(const RootView&, const RootView&) = default;
};

// "root", "present", "daemon" (null for none), in this order.
Result<void> json_read(json::Reader& r, RootView& v);
void json_write(json::Writer& w, const RootView& v);

namespace registry {

// The view of one entry; never fails. A root whose marker cannot be read,
// or holds another root id, is not present and its daemon is not asked.
// Otherwise its daemon is asked for "status" with a wait of 2 s; any other
// answer, or none, falls back to daemon::running_status.
RootView view(const RootEntry& entry);

// What the entry's daemon says of itself: asked for "status" with a wait
// of 2 s, else its status file; none when neither gives one.
std::optional<DaemonStatus> daemon_status(const RootEntry& entry);

// The views of every listed root, in list order; only a failure to read the
// list fails.
Result<std::vector<RootView>> views();

}  // namespace registry
}  // namespace tovik
