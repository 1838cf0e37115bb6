// The daemon of one root: it keeps the root in sync until its program must
// restart. It waits on one channel for changes on the disk, news from the
// server and wake-ups, decides when the next sync may start, runs each sync,
// and tells what it does through its log and its status.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "protocol/error.h"

namespace tovik::daemon {

// One line for the daemon's log.
using LogSink = std::function<void(const std::string&)>;

struct Options {
  // How often a sync looks at the whole tree, though nothing asked for one.
  std::chrono::seconds reconcile{3600};
  // How often a sync checks the ledger against the state.
  std::chrono::seconds full_sync{86400};
  // The longest wait after a failed or partial sync.
  std::chrono::seconds retry{60};
  // Where the daemon's other threads log; may be empty.
  LogSink log;
  // Watch the file system for changes.
  bool watch = true;
  // Wait on the server's change feed.
  bool feed = true;
  // The program's version, as `--version` prints it.
  std::string version;

  // The options of whole seconds as given: 0 is taken as 1 s.
  static Options of_seconds(std::uint64_t reconcile, std::uint64_t full_sync, std::uint64_t retry);
};

// Runs the daemon of the root at `root`, logging through `log`. Returns
// success when the program must restart (its executable was replaced, or
// the updater put another build in place); an error when the root's daemon
// lock is held by another daemon or cannot be taken, or when the daemon's
// own channel closed. It does not return otherwise.
Result<void> run(const std::string& root, const Options& options, const LogSink& log);

}  // namespace tovik::daemon
