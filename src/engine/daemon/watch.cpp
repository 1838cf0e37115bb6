/*
 * Turns raw file-system events into two effects: each event outside the state folder is recorded
 * in the scope marks, and a batch with at least one change that could matter calls `wake` once.
 * start builds a Watcher and hands a copy to the event source, whose batches go through deliver
 * into on_events. Both copies share one Inner, and its mutex guards the rules, the in-motion set
 * and the pointer to the marks.
 */
#include "engine/daemon/watch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/fs/fsops.h"
#include "protocol/local.h"
#include "protocol/name.h"

namespace tovik::watch {
namespace {

// What an event's path says about where it lies.
struct Place {
  bool inside = false;  // at or under the root
  // The components below the root; the root itself has none.
  std::vector<std::string_view> parts;
  // The same as names, when every component is a valid name.
  std::optional<Path> names;
};

Place place_of(std::string_view root, std::string_view path) {
  Place p;
  // For the root "/" the prefix is empty, so that in "/a" the separator is found at index 0.
  // Asking for a separator right after the prefix keeps "/data/rootx" out of "/data/root".
  const std::string_view prefix = root == "/" ? std::string_view() : root;
  if (path != root && !(path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/')) {
    return p;
  }
  p.inside = true;
  const std::string_view rest = path == root ? std::string_view() : path.substr(prefix.size() + 1);
  Path names;
  bool valid = true;
  for (std::size_t at = 0; !rest.empty();) {
    const std::size_t slash = rest.find('/', at);
    const std::string_view part = rest.substr(at, slash == std::string_view::npos ? slash : slash - at);
    p.parts.push_back(part);
    // After one invalid name the parts are still gathered, since on_events looks at them to
    // recognise the state folder; only `names` stays empty.
    if (valid) {
      auto name = Name::make(part);
      valid = name.ok();
      if (valid) names.push_back(std::move(name).take());
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (valid) p.names = std::move(names);
  return p;
}

constexpr std::uint32_t kNotPlain =
    platform::kWatchItemCreated | platform::kWatchItemRemoved | platform::kWatchItemRenamed |
    platform::kWatchItemIsDir;

// Whether a change at `names` (under the root, not the root) could matter
// to a sync.
bool matters(const Inner& inner, const Path& names, std::uint32_t flags) {
  if ((flags & kNotPlain) == 0 && inner.in_motion.contains(name::display_path(names))) return false;
  std::string joined;
  // An excluded folder excludes what is under it: for a/b/c the folders a and a/b are tested
  // first, then the whole path with its own kind.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (i) joined += '/';
    joined += names[i].view();
    if (inner.rules.excludes(std::string_view(joined), true)) return false;
  }
  return !inner.rules.excludes(names, (flags & platform::kWatchItemIsDir) != 0);
}

}  // namespace

rules::Rules load_rules(const std::string& root) {
  auto dir = fsops::Dir::open(root);
  if (!dir) return {};
  auto state = dir->open_dir(kReservedName);
  if (!state) return {};
  auto loaded = rules::Rules::load(*state);
  if (!loaded) return {};
  return std::move(loaded).take();
}

void on_events(Inner& inner, std::span<const platform::WatchEvent> events) {
  bool relevant = false;
  for (const platform::WatchEvent& ev : events) {
    const Place place = place_of(inner.root, ev.path);
    const bool in_state = !place.parts.empty() && place.parts.front() == kReservedName;
    if (!in_state) {
      std::optional<Path> names;
      if (place.inside) names = place.names;
      scope::mark_fsevent(*inner.marks, names, ev.flags);
    }
    // Tested before the state folder is left out, so such an event counts even when its path lies
    // there.
    if (ev.flags & scope::kScanEverything) {
      inner.rules = load_rules(inner.root);
      relevant = true;
      continue;
    }
    if (in_state) {
      if (place.parts.size() == 2 && place.parts[1] == "ignore") {
        inner.rules = load_rules(inner.root);
        relevant = true;
      }
      continue;
    }
    // Once one change matters, the rest of the batch skips this test, but still goes through the
    // loop to be marked and to reload the rules when needed.
    if (relevant) continue;
    if (!place.inside || !place.names || place.names->empty()) {
      relevant = true;
    } else {
      relevant = matters(inner, *place.names, ev.flags);
    }
  }
  // deliver holds the mutex here, and it is not recursive, so `wake` must not call back into the
  // watcher.
  if (relevant && inner.wake) inner.wake();
}

Watcher::Watcher(std::string root, rules::Rules rules, std::shared_ptr<scope::Marks> marks, Wake wake)
    : shared_(std::make_shared<Shared>()) {
  shared_->inner.root = std::move(root);
  shared_->inner.rules = std::move(rules);
  shared_->inner.marks = std::move(marks);
  shared_->inner.wake = std::move(wake);
}

void Watcher::walk_all() const {
  std::lock_guard lock(shared_->mu);
  shared_->inner.rules = load_rules(shared_->inner.root);
}

std::shared_ptr<scope::Marks> Watcher::marks() const {
  std::lock_guard lock(shared_->mu);
  return shared_->inner.marks;
}

void Watcher::set_in_motion(std::set<std::string> paths) const {
  std::lock_guard lock(shared_->mu);
  shared_->inner.in_motion = std::move(paths);
}

void Watcher::deliver(std::span<const platform::WatchEvent> events) const {
  std::lock_guard lock(shared_->mu);
  on_events(shared_->inner, events);
}

Result<Watching> start(const std::string& root, Wake wake, platform::WatchSource::Options options) {
  // on_events compares event paths with the root as text, so links in the given path are resolved
  // first. realpath allocates the buffer with malloc, hence the free.
  char* resolved = ::realpath(root.c_str(), nullptr);
  if (!resolved) return Error::os(errno, "resolve the root's path");
  std::string canonical(resolved);
  std::free(resolved);

  Watcher watcher(canonical, load_rules(canonical), std::make_shared<scope::Marks>(), std::move(wake));
  // The callback owns a copy of the watcher, so the shared state lives as long as the callback
  // does.
  auto source = platform::WatchSource::start(
      canonical, std::string(kReservedName),
      [watcher](const std::vector<platform::WatchEvent>& batch) { watcher.deliver(batch); }, options);
  if (!source) return std::move(source).error();
  return Watching{std::move(watcher), std::move(source).take()};
}

Result<Watching> start(const std::string& root, Wake wake) { return start(root, std::move(wake), {}); }

void show_counts(const Watching* watching, local::DaemonStatus& status) {
  const platform::WatchCounts counts = watching ? watching->counts() : platform::WatchCounts{};
  status.watched = counts.watched;
  status.unwatched = counts.unwatched;
  status.watch_limit_reached = counts.limit_reached;
}

std::chrono::seconds reconcile_period(bool watch_asked, const Watching* watching, std::chrono::seconds reconcile) {
  constexpr std::chrono::seconds kUnseen{300};
  // With folders unwatched, a reconcile of 3600 s becomes 300 s, while one of 60 s stays.
  const bool unseen = watching ? watching->counts().unwatched != 0 : watch_asked;
  return unseen ? std::min(reconcile, kUnseen) : reconcile;
}

}  // namespace tovik::watch
