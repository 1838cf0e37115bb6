// What a daemon and its clients say to each other over the local API: the
// requests and replies, the daemon's status with the progress of its running
// sync, and the per-user paths where the sockets and files live.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/error.h"

namespace tovik::local {

// ---- per-user paths --------------------------------------------------------

// TOVIK_USER_DIR when set and not empty, else "Library/Application
// Support/Tovik" under HOME when that is set and not empty, else none.
// Nothing is created or checked.
std::optional<std::string> user_dir();

// `dir` and `name` with one "/" between them.
std::string join(std::string_view dir, std::string_view name);

// Root ids go into file names (the socket, the daemon's lock), so they are
// checked first: exactly 32 hex digits, either case. The error names the id.
Result<void> check_root_id(std::string_view root_id);

// The root's control socket: the user directory joined with the first 16
// characters of the root id and ".sock"; none when there is no user
// directory. An id that is not 32 hex digits is refused before any path is
// built from it.
Result<std::optional<std::string>> control_address(std::string_view root_id);

// ---- progress of a running sync ---------------------------------------------

enum class Phase : std::uint8_t {
  Loading,
  Journal,
  Scanning,
  Deciding,
  Applying,
  Uploading,
  Committing,
  Recording,
  Other,
};

// "loading", "journal", ... "other".
std::string_view phase_name(Phase p);
// The phase of a spelling; a spelling it does not know is Other.
Phase phase_of(std::string_view name);

// The snapshot of a running sync's counters, as the daemon publishes it.
struct Progress {
  std::int64_t started = 0;
  std::uint32_t round = 0;
  Phase phase = Phase::Loading;
  std::int64_t phase_since = 0;
  std::uint64_t entries = 0;
  std::uint64_t entries_known = 0;
  std::uint64_t files_read = 0;
  std::uint64_t bytes_read = 0;
  std::optional<std::string> reading;  // display text of the file being read
  std::uint64_t reading_size = 0;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t to_download = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t to_upload = 0;
  std::int64_t moved = 0;

  // What the phase is doing, with its counts: "looking at the tree, 12
  // entries".
  std::string doing() const;
  // The one line of the running sync at Unix time `now`: "for 3 min 20 s,
  // round 2: looking at the tree, ... ; last moved 0 s ago".
  std::string describe(std::int64_t now) const;

  friend bool operator==(const Progress&, const Progress&) = default;
};

// ---- activity, waits and failures -------------------------------------------

// Until when and why the next sync waits.
struct Waiting {
  std::int64_t until = 0;
  std::string why;
  friend bool operator==(const Waiting&, const Waiting&) = default;
};

// A change from the server that could not be applied here.
struct NotApplied {
  std::string path;
  std::string text;
  std::int64_t since = 0;
  friend bool operator==(const NotApplied&, const NotApplied&) = default;
};

enum class Direction : std::uint8_t { Up, Down };
enum class ActivityChange : std::uint8_t { Added, Changed, Metadata, Moved, Removed, Conflict };

std::string_view direction_name(Direction d);
std::string_view change_name(ActivityChange c);

// One change that went up to the server or came down from it.
struct Activity {
  std::int64_t time = 0;
  Direction direction = Direction::Up;
  ActivityChange change = ActivityChange::Added;
  std::string path;
  std::optional<std::string> to;  // where a move went
  friend bool operator==(const Activity&, const Activity&) = default;
};

}  // namespace tovik::local
