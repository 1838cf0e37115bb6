// What a daemon and its clients say to each other over the local API: the
// requests and replies, the daemon's status with the progress of its running
// sync, and the per-user paths where the sockets and files live.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/error.h"
#include "protocol/update.h"

namespace tovik {
// The kind of an object: File, Dir or Symlink. Defined with the tree.
enum class ObjectKind : std::uint8_t;
namespace json {
class Reader;
class Writer;
}  // namespace json
}  // namespace tovik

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

// ---- the daemon's status --------------------------------------------------

// What a running daemon tells about itself. Times are Unix seconds.
struct DaemonStatus {
  std::uint32_t pid = 0;
  std::string state;  // "synced", "partial", "paused", "error"; empty while starting
  std::optional<std::string> detail;
  std::int64_t last_sync = 0;
  std::int64_t last_synced = 0;
  std::uint64_t head = 0;
  std::uint64_t syncs = 0;
  std::uint64_t watched = 0;
  std::uint64_t unwatched = 0;
  bool watch_limit_reached = false;
  std::optional<std::string> feed_down;
  std::vector<std::string> skips;
  std::optional<Waiting> waiting;
  std::vector<NotApplied> not_applied;
  std::uint64_t not_applied_count = 0;
  std::optional<std::int64_t> paused_since;
  bool syncing = false;
  std::optional<Progress> progress;
  std::vector<Activity> recent;  // newest first
  std::string root;              // a file-system path
  std::string root_id;
  std::string server;
  std::string version;
  std::optional<protocol::update::Status> update;

  friend bool operator==(const DaemonStatus&, const DaemonStatus&) = default;
};

// ---- history items ------------------------------------------------------------

// A conflict still open.
struct OpenConflict {
  std::uint64_t seq = 0;
  std::int64_t time = 0;
  std::string device_name;
  std::optional<std::string> copy;      // local path of the copy, when it is on disk
  std::optional<std::string> original;  // the same for the object it competes with
  std::string copy_display;
  std::optional<std::string> original_display;
  friend bool operator==(const OpenConflict&, const OpenConflict&) = default;
};

// A deleted item that can be brought back.
struct DeletedItem {
  std::string id;  // 32 lower-case hex digits
  std::uint64_t seq = 0;
  std::int64_t time = 0;
  std::string device_name;
  std::string path;
  ObjectKind kind{};
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  bool folder_gone = false;
  friend bool operator==(const DeletedItem&, const DeletedItem&) = default;
};

// An item that an undelete brought back.
struct UndeletedItem {
  std::string id;
  std::string path;
  std::string was;
  bool renamed = false;
  std::uint64_t objects = 0;
  friend bool operator==(const UndeletedItem&, const UndeletedItem&) = default;
};

// ---- requests and replies -------------------------------------------------------

// A request to a daemon, tagged by "op".
struct Request {
  enum class Op : std::uint8_t {
    Status,
    Subscribe,
    SyncNow,
    Pause,
    Resume,
    Conflicts,
    UpdateNow,
    Deleted,
    Undelete,
    SignInLink,
  };
  Op op = Op::Status;
  std::optional<std::uint32_t> days;  // Deleted: how far back; none means the daemon's 30
  std::vector<std::string> ids;       // Undelete: the items to bring back, in order

  static Request of(Op op) { return Request{op, std::nullopt, {}}; }
  static Request deleted(std::optional<std::uint32_t> days) {
    return Request{Op::Deleted, days, {}};
  }
  static Request undelete(std::vector<std::string> ids) {
    return Request{Op::Undelete, std::nullopt, std::move(ids)};
  }

  friend bool operator==(const Request&, const Request&) = default;
};

// "status", "subscribe", "sync_now", ...
std::string_view op_name(Request::Op op);

// A daemon's answer, tagged by "reply".
struct Reply {
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };
  struct Conflicts {
    std::vector<OpenConflict> open;
    friend bool operator==(const Conflicts&, const Conflicts&) = default;
  };
  struct Deleted {
    std::uint64_t head = 0;
    std::vector<DeletedItem> items;
    friend bool operator==(const Deleted&, const Deleted&) = default;
  };
  struct Undeleted {
    std::vector<std::uint64_t> seqs;
    std::vector<UndeletedItem> items;
    std::vector<std::string> already;
    friend bool operator==(const Undeleted&, const Undeleted&) = default;
  };
  struct SignInLink {
    std::string url;
    friend bool operator==(const SignInLink&, const SignInLink&) = default;
  };
  struct Failed {  // the "error" reply
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  // In the order of their tags: status, done, conflicts, deleted, undeleted,
  // sign_in_link, error.
  std::variant<DaemonStatus, Done, Conflicts, Deleted, Undeleted, SignInLink, Failed> value;

  static Reply error(std::string text) { return Reply{Failed{std::move(text)}}; }

  friend bool operator==(const Reply&, const Reply&) = default;
};

// "status", "done", ..., "error".
std::string_view reply_name(const Reply& reply);

// The error texts of a malformed exchange.
inline constexpr std::string_view kPausedNoSync = "this daemon is paused: resume it to sync";
inline constexpr std::string_view kNotForHandler = "not a request for the handler";
// The detail of the "paused" state while paused by request.
inline constexpr std::string_view kPausedByRequest =
    "paused by request: no sync starts until it is resumed, and changes here and on the server "
    "wait";
// "not a request of this daemon's: " and the reader's message.
std::string not_a_request(std::string_view reader_message);
// "the reply could not be written: " and the writer's message.
std::string reply_not_written(std::string_view writer_message);
// "{id} is not an ID that `tovik deleted` gives", the id as the request held it.
std::string not_a_deleted_id(std::string_view id);

// ---- JSON forms ----------------------------------------------------------------
//
// Every record above has its JSON form here (the engine finds these by
// argument-dependent lookup), so records and lists of them can sit in other
// records. Writers emit every member in declared order, an absent optional
// one as null.

Result<void> json_read(json::Reader& r, Phase& v);
void json_write(json::Writer& w, Phase v);
Result<void> json_read(json::Reader& r, Direction& v);
void json_write(json::Writer& w, Direction v);
Result<void> json_read(json::Reader& r, ActivityChange& v);
void json_write(json::Writer& w, ActivityChange v);
Result<void> json_read(json::Reader& r, Progress& v);
void json_write(json::Writer& w, const Progress& v);
Result<void> json_read(json::Reader& r, Waiting& v);
void json_write(json::Writer& w, const Waiting& v);
Result<void> json_read(json::Reader& r, NotApplied& v);
void json_write(json::Writer& w, const NotApplied& v);
Result<void> json_read(json::Reader& r, Activity& v);
void json_write(json::Writer& w, const Activity& v);
Result<void> json_read(json::Reader& r, DaemonStatus& v);
void json_write(json::Writer& w, const DaemonStatus& v);
Result<void> json_read(json::Reader& r, OpenConflict& v);
void json_write(json::Writer& w, const OpenConflict& v);
Result<void> json_read(json::Reader& r, DeletedItem& v);
void json_write(json::Writer& w, const DeletedItem& v);
Result<void> json_read(json::Reader& r, UndeletedItem& v);
void json_write(json::Writer& w, const UndeletedItem& v);
Result<void> json_read(json::Reader& r, Request& v);
void json_write(json::Writer& w, const Request& v);
Result<void> json_read(json::Reader& r, Reply& v);
void json_write(json::Writer& w, const Reply& v);

// ---- lines of the local API ----------------------------------------------------

// The most a line may hold, its line feed included.
inline constexpr std::size_t kMaxLine = 65536;

// The compact text of a request and its line feed.
std::string write_request(const Request& request);
// One line (its line feed and white space around the object allowed).
Result<Request> read_request(std::string_view line);

// The compact text of a reply and its line feed; fails only when a path in
// it is not UTF-8 ("path contains invalid UTF-8 characters").
Result<std::string> encode_reply(const Reply& reply);
// The same, but a reply that cannot be written becomes the error reply
// "the reply could not be written: ..." in its place. Never fails.
std::string write_reply(const Reply& reply);
Result<Reply> read_reply(std::string_view line);

// The text of .tovik/daemon.json: the pretty object, no line feed after it.
// Fails only when "root" is not UTF-8.
Result<std::string> status_file_text(const DaemonStatus& status);
// The whole bytes of .tovik/daemon.json.
Result<DaemonStatus> read_status_file(std::string_view bytes);

}  // namespace tovik::local

namespace tovik {
using local::DaemonStatus;
using local::Reply;
using local::Request;
}  // namespace tovik
