// Changes on disk under one folder, from inotify: every folder of the tree
// is watched, and the events come in batches of absolute paths with event
// flags in the form the watcher reads (the item flags below).
//
// One thread, "tovik.watch", reads the events and calls the delivery
// function. The first event after a quiet spell is delivered at once; the
// events that follow it within the latency wait and go together.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/error.h"

namespace tovik::platform {

// Event flags of a delivered event.
inline constexpr std::uint32_t kWatchMustScanSubDirs = 0x1;
inline constexpr std::uint32_t kWatchKernelDropped = 0x4;
inline constexpr std::uint32_t kWatchRootChanged = 0x20;
inline constexpr std::uint32_t kWatchUnmount = 0x80;
inline constexpr std::uint32_t kWatchItemCreated = 0x100;
inline constexpr std::uint32_t kWatchItemRemoved = 0x200;
inline constexpr std::uint32_t kWatchItemRenamed = 0x800;
inline constexpr std::uint32_t kWatchItemIsDir = 0x20000;

// One change: the absolute path it names and its flags. A change of a
// file's contents or attributes has no flag but the folder flag.
struct WatchEvent {
  std::string path;
  std::uint32_t flags = 0;

  friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

// How much of the tree is watched.
struct WatchCounts {
  std::uint64_t watched = 0;    // folders watched
  std::uint64_t unwatched = 0;  // folders that could not be watched
  bool limit_reached = false;   // one of them for the system's limit on watches
};

// The translation of one inotify event mask (a watched folder's own event,
// or one of an entry named in it) into the flags above; `root` when the
// watch is the tree's top folder. Nothing (0 with `deliver` false) for the
// events that only keep the watches in order.
struct Translated {
  bool deliver = false;
  std::uint32_t flags = 0;
};
Translated translate_mask(std::uint32_t mask, bool root);

class WatchSource {
 public:
  using Deliver = std::function<void(const std::vector<WatchEvent>&)>;
  // Stands in for inotify_add_watch(2) (tests make it fail).
  using AddWatch = int (*)(int fd, const char* path, std::uint32_t mask);

  struct Options {
    std::chrono::milliseconds latency{100};
    AddWatch add_watch = nullptr;  // none: the system's
  };

  // Watches the folder `root` (an absolute path without a final "/", the
  // folder itself not a symbolic link) and every folder below it, never
  // through a symbolic link; the subfolders of `skip_below` (a name at the
  // top) are not watched. Returns once every folder has its watch; the root
  // that cannot be opened or watched is an error.
  static Result<std::unique_ptr<WatchSource>> start(std::string root, std::string skip_below,
                                                    Deliver deliver, Options options);
  static Result<std::unique_ptr<WatchSource>> start(std::string root, std::string skip_below,
                                                    Deliver deliver) {
    return start(std::move(root), std::move(skip_below), std::move(deliver), Options{});
  }

  // Stops the thread; no delivery runs after it returns.
  ~WatchSource();
  WatchSource(const WatchSource&) = delete;
  WatchSource& operator=(const WatchSource&) = delete;

  WatchCounts counts() const;

  struct Impl;

 private:
  explicit WatchSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik::platform
