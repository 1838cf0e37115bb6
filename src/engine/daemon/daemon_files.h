// One daemon per root, and what it tells those who cannot ask it.
//
// The daemon lock is `daemon-<root id>.lock` in the user directory, held
// with an advisory whole-file lock for the daemon's whole life: a second
// daemon for the root cannot take it, and anyone can tell by trying whether
// a daemon runs. The status file `.tovik/daemon.json` holds the daemon's
// latest status, replaced whole on each change, for programs that cannot ask
// the daemon. The pause state says whether the root is paused by request,
// and since when; it is read once from the pause marker `.tovik/paused`.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/fs/fsops.h"
#include "protocol/error.h"
#include "protocol/local.h"

namespace tovik::daemon {

// The text of the error that take_lock gives while another process holds
// the lock; its kind is ErrorKind::Busy, which no other failure of
// take_lock has.
inline constexpr std::string_view kInUse = "in use";
// Whether a failure of take_lock is the lock held elsewhere: told by its
// kind (Busy), never by its text.
bool in_use(const Error& error);

// Takes the daemon lock of a root, once, without waiting. The root id names
// the file, so anything but 32 hex digits is refused first (the marker
// holds no root id). The user directory is made when missing (0700 only
// then); the lock file is never opened through a symbolic link. Errors:
// "HOME is not set", "make {dir}", kInUse, or the system's.
Result<fsops::File> take_lock(std::string_view root_id);

// The daemon's way of taking its lock: take_lock, then again after each of
// up to five pauses of 100 ms while it fails. Its failures: "another tovik
// daemon is already running for {root}" while the lock is in use, else
// "cannot take the daemon's lock: {error}".
Result<fsops::File> hold_lock(std::string_view root_id, const std::string& root);

// Where a daemon's status goes besides its file: the local API's
// subscribers.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual void publish(const DaemonStatus& status) = 0;
};

// Replaces `<root>/.tovik/daemon.json` with the status, pretty, through
// `daemon.json.new` (a leftover one removed first, created new, never
// through a link) and a rename, without a flush: the file may be lost in a
// crash, never seen half written. Every failure of the file is ignored (a
// root path that is not UTF-8 writes none); the status is then published
// in every case.
void write_status(const std::string& root, const DaemonStatus& status, Publisher& hub);

// The status of the daemon that runs for the root, from its status file;
// none when no daemon runs. A daemon runs only while its lock is in use;
// the lock file is only opened, never created, and neither is the user
// directory, so asking changes nothing. A status file that cannot be read
// or does not read gives an empty status. None also when the root's marker
// does not give a root id.
std::optional<DaemonStatus> running_status(const std::string& root);

// Whether the root is paused by request, and since when (Unix seconds).
// Shared by the daemon's loop and its request handler.
class Pause {
 public:
  std::optional<std::int64_t> get() const;
  void set(std::optional<std::int64_t> since);

 private:
  mutable std::mutex mutex_;
  std::optional<std::int64_t> since_;
};

// Reads the pause marker `<root>/.tovik/paused`: none when there is no
// marker; the time it holds (decimal, an optional sign, white space around
// it); `now` when it holds anything else. A marker that cannot be read
// counts as paused since `now`, and `log` is told "cannot read whether this
// daemon was paused, so it is: {error}".
std::optional<std::int64_t> read_pause_marker(const std::string& root, std::int64_t now,
                                              const std::function<void(const std::string&)>& log);

}  // namespace tovik::daemon
