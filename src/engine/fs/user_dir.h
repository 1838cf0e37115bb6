// The per-user directory where the list of roots, the daemons' sockets and
// locks and the updater's files live.
#pragma once

#include <string>

#include "engine/fs/fsops.h"
#include "protocol/error.h"

namespace tovik::fsops {

// Opens the user directory `path`, creating it and any missing parents when
// it is absent. Only a directory made here is set to mode 0700 (a failure
// of that is ignored): one that exists keeps the mode its owner gave it. A
// symbolic link at `path` itself is followed, since the user chose it; the
// files inside are reached through the handle, never through a link.
// Failure: "make {path}" over the system's error.
Result<Dir> make_user_dir(const std::string& path);

}  // namespace tovik::fsops
