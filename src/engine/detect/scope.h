// Scope marks: which folders changed since a reader last looked. The
// watcher turns each file-system event into marks; an incremental round
// takes the marks made since its previous look and lists only those folders.
// When events were lost, or the root itself moved, nothing can be trusted and
// the reader must scan everything.
//
// On this system the watcher (inotify) translates its events into the flags
// below: a queue overflow is a loss of events, a watched root moved or
// deleted is RootChanged, an unmounted file system is Unmount.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/error.h"
#include "protocol/name.h"

namespace tovik::scope {

using Instant = std::chrono::steady_clock::time_point;

// Event flags, as the watcher reports them.
inline constexpr std::uint32_t kMustScanSubDirs = 0x1;
inline constexpr std::uint32_t kUserDropped = 0x2;
inline constexpr std::uint32_t kKernelDropped = 0x4;
inline constexpr std::uint32_t kRootChanged = 0x20;
inline constexpr std::uint32_t kMount = 0x40;
inline constexpr std::uint32_t kUnmount = 0x80;
inline constexpr std::uint32_t kItemCreated = 0x100;
inline constexpr std::uint32_t kItemRenamed = 0x800;
inline constexpr std::uint32_t kItemIsDir = 0x20000;
// Any of these: scan everything.
inline constexpr std::uint32_t kScanEverything = 0xE7;

// The marks of one root, shared by the watcher and the sync thread.
class Marks {
 public:
  using Clock = Instant (*)();

  // Nothing marked; everything needs a scan up to now.
  explicit Marks(Clock clock = &std::chrono::steady_clock::now);
  Marks(const Marks&) = delete;
  Marks& operator=(const Marks&) = delete;

  // Marks a folder (whole: with everything below it) as changed now.
  void mark(const Path& path, bool whole);
  // Marks what one event says changed; `path` is none when the event lies
  // outside the root or its path is not made of valid names.
  void mark_event(const std::optional<Path>& path, std::uint32_t flags);

  // For tests and status: the entry of a path text.
  struct Entry {
    Instant at;
    bool whole = false;
  };
  std::optional<Entry> entry(const std::string& path_text) const;
  std::size_t size() const;
  Instant all_since() const;

 private:
  friend class Source;

  void mark_locked(const Path& path, bool whole, Instant now);
  void forget_locked();

  Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> paths_;
  Instant all_since_;
  // Marks older than this were forgotten: no live source wanted them.
  Instant forgotten_before_{};
  // The `since` of every live source.
  std::multiset<Instant> sources_;
};

// `scope::mark_fsevent`: the watcher's call for each event.
inline void mark_fsevent(Marks& marks, const std::optional<Path>& path, std::uint32_t flags) {
  marks.mark_event(path, flags);
}

// A reader of the marks from an instant on.
class Source {
 public:
  Source(std::shared_ptr<Marks> marks, Instant since);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // The folders marked at or after `since`, each with its whole flag; none
  // when everything must be scanned (events were lost at or after `since`).
  std::optional<std::map<Path, bool>> take() const;

  Instant since() const { return since_; }
  // Moves `since` on (the round decides when).
  void set_since(Instant since);

 private:
  std::shared_ptr<Marks> marks_;
  Instant since_;
};

// Names back from a path text joined with "/"; the empty text is the root.
// A piece that is not a valid name is an error: the texts are joined from
// names.
Result<Path> split_names(std::string_view text);

// The text of a path: its names joined with "/".
std::string join_names(const Path& path);

}  // namespace tovik::scope
