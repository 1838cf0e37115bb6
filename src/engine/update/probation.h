// A new build on probation: a daemon's start counts against it until one
// of its syncs has returned, and a build that cannot get that far is taken
// back. In this build nothing is ever on probation, so both calls do
// nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tovik::update {

// Called by a daemon once it holds its root's lock, before its first sync.
// A message means the program was put back to an earlier build: the daemon
// logs it and restarts into that one.
std::optional<std::string> daemon_starting(const std::string& root,
                                           const std::function<void(const std::string&)>& note);

// Called once per daemon, after its first sync returned or an hour after
// its start: the running build is proven.
void proven();

}  // namespace tovik::update
