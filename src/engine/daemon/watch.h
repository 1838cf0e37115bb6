// The daemon's file-system watcher: every batch of changes on disk is
// recorded in the scope marks, so that the next incremental sync lists only
// the folders that changed, and wakes the daemon's loop when at least one
// change could matter to a sync. The root's ignore rules are kept at hand to
// leave out what they exclude; they are read again when `.tovik/ignore`
// changes or when events were lost.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>

#include "engine/decide/rules.h"
#include "engine/detect/scope.h"
#include "platform/watch_source.h"
#include "protocol/error.h"

namespace tovik::local {
struct DaemonStatus;
}

namespace tovik::watch {

// Sends a change, stamped with the current instant, on the daemon's channel.
using Wake = std::function<void()>;

// The watcher's state, guarded by the watcher's mutex.
struct Inner {
  std::string root;    // the root's canonical path
  rules::Rules rules;  // no rules exclude nothing
  Wake wake;
  // Display paths of the files the last sync found changing while it read
  // them: a plain modification of one of them does not wake the daemon.
  std::set<std::string> in_motion;
  std::shared_ptr<scope::Marks> marks;
};

// The root's ignore rules; no rules when they cannot be read.
rules::Rules load_rules(const std::string& root);

// Handles one batch of events; the caller holds the watcher's mutex.
void on_events(Inner& inner, std::span<const platform::WatchEvent> events);

// A shared handle to one watcher: the daemon keeps one, the event source
// another.
class Watcher {
 public:
  Watcher(std::string root, rules::Rules rules, std::shared_ptr<scope::Marks> marks, Wake wake);

  // Reads the rules again (before a sync that looks at the whole tree).
  void walk_all() const;
  std::shared_ptr<scope::Marks> marks() const;
  // Replaces the keeps-changing set whole.
  void set_in_motion(std::set<std::string> paths) const;
  // `on_events` under the watcher's mutex.
  void deliver(std::span<const platform::WatchEvent> events) const;

 private:
  struct Shared {
    mutable std::mutex mu;
    Inner inner;
  };
  std::shared_ptr<Shared> shared_;
};

// A root being watched: the watcher and the source of its events.
struct Watching {
  Watcher watcher;
  std::unique_ptr<platform::WatchSource> source;

  platform::WatchCounts counts() const { return source->counts(); }
};

// Watches the root: resolves its canonical path, reads its rules, makes
// empty marks stamped now and watches every folder under it. The error says
// why the root cannot be watched.
Result<Watching> start(const std::string& root, Wake wake, platform::WatchSource::Options options);
Result<Watching> start(const std::string& root, Wake wake);

// The status's watch fields after a sync: the folders watched, those that
// are not and whether the system's limit left them so; all none without a
// watcher.
void show_counts(const Watching* watching, local::DaemonStatus& status);

// The period of the daemon's periodic sync: the `reconcile` option, but at
// most 300 s while changes can go unseen, when a watch was asked for and
// there is none, or some folders are not watched.
std::chrono::seconds reconcile_period(bool watch_asked, const Watching* watching, std::chrono::seconds reconcile);

}  // namespace tovik::watch
