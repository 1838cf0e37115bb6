// A new build on probation: every daemon start on it is counted for its
// root until one daemon got through a sync, and a build that keeps a root's
// daemon from syncing across several starts is taken back to the program
// kept from before the update.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "engine/update/update.h"
#include "protocol/error.h"

namespace tovik::update {

// Called by a daemon that holds its root's lock and goes on to sync (a
// daemon of a paused root counts nothing). A message means the program was
// put back to an earlier build: the daemon logs it and restarts into it.
std::optional<std::string> daemon_starting(const std::string& root, const Notes& note);

// Called once per daemon, after its first sync returned or an hour after
// it began to sync: the running build is proven. Failures are ignored.
void proven();

// Puts back every program's previous copy, under update.lock; the version
// put back for this executable (or the first program put back). The build
// taken back is not installed again unless a person asks.
Result<std::string> rollback(const std::string& reason, const Notes& note);

}  // namespace tovik::update
