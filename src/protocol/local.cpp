/*
 * Turns the local API's types into text and back, and finds the per-user paths. Name tables and
 * `Progress` methods make the text people read, while the constant records and tagged forms
 * describe the JSON. The `json_read` and `json_write` overloads hand each type to its form, and
 * the line functions at the end run the JSON engine over them. A `Request` takes a detour through
 * `WireRequest`, whose alternatives stand in the order of `Request::Op`. Several tables are
 * indexed by enumerator or variant position, so their order is part of their meaning.
 */
#include "protocol/local.h"

#include <cstdlib>

#include "protocol/json/json.h"
#include "protocol/name.h"
#include "protocol/ops.h"
#include "protocol/text.h"

namespace tovik::local {

namespace {

// An empty variable counts as unset. The view points into the environment's own storage, so
// callers copy it before anything can change the environment.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string_view(v);
}

// Compares character ranges directly, so the answer does not depend on the locale and a negative
// char is simply not a digit.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Indexed by the numeric value of `Phase`, so the order must follow the enum. The same spellings
// stand again in `kPhase` for JSON, and a change to one list has to be made in the other.
constexpr std::string_view kPhaseNames[] = {"loading",   "journal",   "scanning",
                                            "deciding",  "applying",  "uploading",
                                            "committing", "recording", "other"};
// These two tables are also indexed by enumerator, and their spellings are repeated in
// `kDirection` and `kChange`.
constexpr std::string_view kDirectionNames[] = {"up", "down"};
constexpr std::string_view kChangeNames[] = {"added", "changed", "metadata",
                                             "moved", "removed", "conflict"};

}  // namespace

// TOVIK_USER_DIR is taken as it stands, with nothing appended; only the HOME fallback gets the
// Library path added.
std::optional<std::string> user_dir() {
  if (auto dir = env("TOVIK_USER_DIR")) return std::string(*dir);
  if (auto home = env("HOME")) return join(*home, "Library/Application Support/Tovik");
  return std::nullopt;
}

// An empty `dir` gives `name` alone, with no leading slash, so the result stays relative. "/a" and
// "/a/" both give "/a/b" for "b". A slash at the start of `name` is not removed.
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// The length test alone refuses an empty id, for which the loop has nothing to look at. Since only
// hex digits pass, a good id can hold no slash or dot and stays a single path component.
Result<void> check_root_id(std::string_view root_id) {
  bool good = root_id.size() == 32;
  for (const char c : root_id) good = good && is_hex(c);
  if (good) return ok();
  return Error::invalid("\"" + name::display_bytes(root_id) +
                        "\" is not a root id: a root id is 32 hex digits, so the root's "
                        "marker .tovik/root-id may be damaged");
}

// Has three outcomes: an error for a malformed id, success holding no value when there is no user
// directory, and success holding the path. Callers must look inside the optional as well as at the
// result.
Result<std::optional<std::string>> control_address(std::string_view root_id) {
  // Has to come before the `substr` below, so that the file name is cut from 32 known hex digits.
  TOVIK_TRY(check_root_id(root_id));
  auto dir = user_dir();
  if (!dir) return std::optional<std::string>();
  // The id is ASCII, so its first 16 bytes are its first 16 characters.
  std::string file(root_id.substr(0, 16));
  file += ".sock";
  return std::optional<std::string>(join(*dir, file));
}

// The index is not checked, so `p` must be a declared enumerator.
std::string_view phase_name(Phase p) { return kPhaseNames[static_cast<std::size_t>(p)]; }

// The position of the match is the enumerator: "scanning" is found at index 2, which is
// `Phase::Scanning`. This holds only while `kPhaseNames` keeps the enum's order.
Phase phase_of(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kPhaseNames); ++i) {
    if (kPhaseNames[i] == name) return static_cast<Phase>(i);
  }
  return Phase::Other;
}

std::string_view direction_name(Direction d) {
  return kDirectionNames[static_cast<std::size_t>(d)];
}

std::string_view change_name(ActivityChange c) {
  return kChangeNames[static_cast<std::size_t>(c)];
}

// The counters `done` and `total` change meaning with the phase: operations for the journal, steps
// when applying, chunks when uploading, commits when committing. A `total` of 0 leaves the counts
// out instead of showing "0 of 0".
std::string Progress::doing() const {
  std::string out;
  switch (phase) {
    case Phase::Loading:
      return "loading what this device knows";
    case Phase::Journal:
      out = "taking the server's journal";
      if (done != 0) out += ", " + grouped(done) + " operations";
      return out;
    case Phase::Scanning:
      out = "looking at the tree";
      // The known count serves as an estimate only until the scan passes it. With 500 known, 300
      // entries read as "300 of about 500 entries", but at 501 the estimate is dropped and only
      // the 501 is shown.
      if (entries_known >= entries && entries_known > 0) {
        out += ", " + grouped(entries) + " of about " + grouped(entries_known) + " entries";
      } else if (entries == 1) {
        // The singular is needed only without an estimate; 1 entry of 5 known has already taken
        // the branch above.
        out += ", 1 entry";
      } else {
        out += ", " + grouped(entries) + " entries";
      }
      return out;
    case Phase::Deciding:
      return "working out what to do";
    case Phase::Applying:
      out = "applying the server's changes here";
      if (total != 0) out += ", " + grouped(done) + " of " + grouped(total) + " steps";
      return out;
    case Phase::Uploading:
      out = "uploading";
      if (total != 0) out += ", " + grouped(done) + " of " + grouped(total) + " chunks";
      return out;
    case Phase::Committing:
      out = "sending commits";
      if (total != 0) out += ", " + grouped(done) + " of " + grouped(total);
      return out;
    case Phase::Recording:
      return "recording what it did";
    case Phase::Other:
      break;
  }
  // Reached for `Phase::Other`, and for a value that matches no case.
  return "busy";
}

// Puts the line together from left to right, leaving out the parts with nothing to tell. `now`
// must be on the same clock as `started`, `phase_since` and `moved`; with `started` at 100 and
// `now` at 300, the first span covers 200 seconds.
std::string Progress::describe(std::int64_t now) const {
  std::string out = "for " + span(saturating_sub(now, started));
  // The first round goes unmentioned; the number appears from round 2 on.
  if (round > 1) out += ", round " + std::to_string(round);
  out += ": " + doing();
  out += ", at it for " + span(saturating_sub(now, phase_since));
  // Testing `reading` as well lets the first file show while `files_read` is still 0.
  if (reading || files_read != 0) {
    out += "; read " + grouped(files_read) + " file(s), " + bytes(bytes_read) + ", to hash them";
    if (reading) out += ", now " + *reading + " (" + bytes(reading_size) + ")";
  }
  // Either counter being nonzero brings the part in, so an expected download shows before its
  // first byte arrives. The larger of the two stands as the total: 500 downloaded of 300 expected
  // reads as 500 of 500, never as more than the whole.
  if (downloaded != 0 || to_download != 0) {
    out += "; downloaded " + bytes(downloaded) + " of " +
           bytes(to_download > downloaded ? to_download : downloaded);
  }
  // Follows the same rule as the download part, with its own pair of counters.
  if (uploaded != 0 || to_upload != 0) {
    out += "; uploaded " + bytes(uploaded) + " of " +
           bytes(to_upload > uploaded ? to_upload : uploaded);
  }
  out += "; last moved " + span(saturating_sub(now, moved)) + " ago";
  return out;
}

// Indexed by the value of `op`, so the names follow the order of `Request::Op`. They are also the
// tags in `kRequest`, and both lists must agree for a printed name to match the one on the wire.
std::string_view op_name(Request::Op op) {
  static constexpr std::string_view kNames[] = {"status",  "subscribe", "sync_now",   "pause",
                                                "resume",  "conflicts", "update_now", "deleted",
                                                "undelete", "sign_in_link"};
  return kNames[static_cast<std::size_t>(op)];
}

// Uses the position of the variant's active alternative, so the names follow the order of types in
// `Reply::value`. They repeat the tags in `kReply`.
std::string_view reply_name(const Reply& reply) {
  static constexpr std::string_view kNames[] = {"status",    "done",         "conflicts", "deleted",
                                                "undeleted", "sign_in_link", "error"};
  return kNames[reply.value.index()];
}

std::string not_a_request(std::string_view reader_message) {
  return "not a request of this daemon's: " + std::string(reader_message);
}

std::string reply_not_written(std::string_view writer_message) {
  return "the reply could not be written: " + std::string(writer_message);
}

std::string not_a_deleted_id(std::string_view id) {
  return std::string(id) + " is not an ID that `tovik deleted` gives";
}

// ---- JSON forms ----------------------------------------------------------------

namespace {

// The last argument is the fallback, so a phase name from a peer that knows more phases reads as
// `Other`.
const json::Enum<Phase> kPhase({{Phase::Loading, "loading"},
                                {Phase::Journal, "journal"},
                                {Phase::Scanning, "scanning"},
                                {Phase::Deciding, "deciding"},
                                {Phase::Applying, "applying"},
                                {Phase::Uploading, "uploading"},
                                {Phase::Committing, "committing"},
                                {Phase::Recording, "recording"},
                                {Phase::Other, "other"}},
                               Phase::Other);
// Neither this form nor `kChange` and `kObjectKind` below is given a fallback value as `kPhase`
// is.
const json::Enum<Direction> kDirection({{Direction::Up, "up"}, {Direction::Down, "down"}});
const json::Enum<ActivityChange> kChange({{ActivityChange::Added, "added"},
                                          {ActivityChange::Changed, "changed"},
                                          {ActivityChange::Metadata, "metadata"},
                                          {ActivityChange::Moved, "moved"},
                                          {ActivityChange::Removed, "removed"},
                                          {ActivityChange::Conflict, "conflict"}});
const json::Enum<ObjectKind> kObjectKind({{ObjectKind::File, "file"},
                                          {ObjectKind::Dir, "dir"},
                                          {ObjectKind::Symlink, "symlink"}});

// The kind of a deleted item, by its spelling.
struct KindForm : json::FormTag {
  static Result<void> read(json::Reader& r, ObjectKind& v) { return kObjectKind.read(r, v); }
  static void write(json::Writer& w, ObjectKind v) { kObjectKind.write(w, v); }
};

// The quoted names are the wire format, and the order of the calls is the order in which members
// are written. Renaming a C++ field leaves the JSON as it was; changing a string here breaks peers
// that use the old spelling.
const json::Record<Progress> kProgress =
    json::Record<Progress>("Progress")
        .required("started", &Progress::started)
        .required("round", &Progress::round)
        .required("phase", &Progress::phase)
        .required("phase_since", &Progress::phase_since)
        .required("entries", &Progress::entries)
        .required("entries_known", &Progress::entries_known)
        .required("files_read", &Progress::files_read)
        .required("bytes_read", &Progress::bytes_read)
        .optional("reading", &Progress::reading)
        .defaulted("reading_size", &Progress::reading_size)
        .required("done", &Progress::done)
        .required("total", &Progress::total)
        .required("downloaded", &Progress::downloaded)
        .required("to_download", &Progress::to_download)
        .required("uploaded", &Progress::uploaded)
        .required("to_upload", &Progress::to_upload)
        .required("moved", &Progress::moved);

const json::Record<Waiting> kWaiting = json::Record<Waiting>("Waiting")
                                           .required("until", &Waiting::until)
                                           .required("why", &Waiting::why);

const json::Record<NotApplied> kNotApplied = json::Record<NotApplied>("NotApplied")
                                                 .required("path", &NotApplied::path)
                                                 .required("text", &NotApplied::text)
                                                 .required("since", &NotApplied::since);

// `to` is optional because only a move has a destination.
const json::Record<Activity> kActivity = json::Record<Activity>("Activity")
                                             .required("time", &Activity::time)
                                             .required("direction", &Activity::direction)
                                             .required("change", &Activity::change)
                                             .required("path", &Activity::path)
                                             .optional("to", &Activity::to);

// One record serves both the status reply and the status file, so a change here alters both
// formats. `root` goes through `json::fs_path`, which is why writing a status can fail on a path
// that is not UTF-8. The three counts of watches and unapplied changes use the `json::usize` form.
const json::Record<DaemonStatus> kDaemonStatus =
    json::Record<DaemonStatus>("DaemonStatus")
        .required("pid", &DaemonStatus::pid)
        .required("state", &DaemonStatus::state)
        .optional("detail", &DaemonStatus::detail)
        .required("last_sync", &DaemonStatus::last_sync)
        .required("last_synced", &DaemonStatus::last_synced)
        .required("head", &DaemonStatus::head)
        .required("syncs", &DaemonStatus::syncs)
        .required("watched", &DaemonStatus::watched, json::usize)
        .required("unwatched", &DaemonStatus::unwatched, json::usize)
        .required("watch_limit_reached", &DaemonStatus::watch_limit_reached)
        .optional("feed_down", &DaemonStatus::feed_down)
        .required("skips", &DaemonStatus::skips)
        .optional("waiting", &DaemonStatus::waiting)
        .defaulted("not_applied", &DaemonStatus::not_applied)
        .defaulted("not_applied_count", &DaemonStatus::not_applied_count, std::uint64_t{0},
                   json::usize)
        .optional("paused_since", &DaemonStatus::paused_since)
        .defaulted("syncing", &DaemonStatus::syncing)
        .optional("progress", &DaemonStatus::progress)
        .defaulted("recent", &DaemonStatus::recent)
        .defaulted("root", &DaemonStatus::root, std::string(), json::fs_path)
        .defaulted("root_id", &DaemonStatus::root_id)
        .defaulted("server", &DaemonStatus::server)
        .defaulted("version", &DaemonStatus::version)
        .optional("update", &DaemonStatus::update);

// `copy` and `original` are real paths and go through `json::fs_path`, while their display twins
// are ordinary strings. `copy_display` is required, so a conflict can still be named when its copy
// is not on disk.
const json::Record<OpenConflict> kOpenConflict =
    json::Record<OpenConflict>("OpenConflict")
        .required("seq", &OpenConflict::seq)
        .required("time", &OpenConflict::time)
        .required("device_name", &OpenConflict::device_name)
        .optional("copy", &OpenConflict::copy, json::fs_path)
        .optional("original", &OpenConflict::original, json::fs_path)
        .required("copy_display", &OpenConflict::copy_display)
        .optional("original_display", &OpenConflict::original_display);

const json::Record<DeletedItem> kDeletedItem =
    json::Record<DeletedItem>("DeletedItem")
        .required("id", &DeletedItem::id)
        .required("seq", &DeletedItem::seq)
        .required("time", &DeletedItem::time)
        .required("device_name", &DeletedItem::device_name)
        .required("path", &DeletedItem::path)
        .required("kind", &DeletedItem::kind, KindForm{})
        .required("bytes", &DeletedItem::bytes)
        .required("files", &DeletedItem::files)
        .required("folder_gone", &DeletedItem::folder_gone);

const json::Record<UndeletedItem> kUndeletedItem =
    json::Record<UndeletedItem>("UndeletedItem")
        .required("id", &UndeletedItem::id)
        .required("path", &UndeletedItem::path)
        .required("was", &UndeletedItem::was)
        .required("renamed", &UndeletedItem::renamed)
        .required("objects", &UndeletedItem::objects);

// Requests travel as a variant of one type per "op", in declared order.
template <int N>
struct Plain {
  friend bool operator==(const Plain&, const Plain&) = default;
};
struct DeletedOp {
  std::optional<std::uint32_t> days;
};
struct UndeleteOp {
  std::vector<std::string> ids;
};
// The position of each alternative must equal the value of its `Request::Op`, since `from_wire`
// casts the index straight to the enum. A new operation needs a place here, in the enum, in
// `op_name`, in `kRequest` and in `to_wire`.
struct WireRequest {
  std::variant<Plain<0>, Plain<1>, Plain<2>, Plain<3>, Plain<4>, Plain<5>, Plain<6>, DeletedOp,
               UndeleteOp, Plain<9>>
      v;
};

// This record and the next are defined ahead of `kRequest` because they are arguments to its
// construction, and objects at namespace scope in one file are initialised from top to bottom.
const json::Record<DeletedOp> kDeletedOp =
    json::Record<DeletedOp>("Deleted").optional("days", &DeletedOp::days);
const json::Record<UndeleteOp> kUndeleteOp =
    json::Record<UndeleteOp>("Undelete").required("ids", &UndeleteOp::ids);

using WireRequestV = decltype(WireRequest::v);
// Ties each tag to an alternative by type. Operations without arguments are units; only "deleted"
// and "undelete" carry a record.
const json::Tagged<WireRequestV> kRequest = json::Tagged<WireRequestV>("Request", "op")
                                                .unit<Plain<0>>("status")
                                                .unit<Plain<1>>("subscribe")
                                                .unit<Plain<2>>("sync_now")
                                                .unit<Plain<3>>("pause")
                                                .unit<Plain<4>>("resume")
                                                .unit<Plain<5>>("conflicts")
                                                .unit<Plain<6>>("update_now")
                                                .variant<DeletedOp>("deleted", kDeletedOp)
                                                .variant<UndeleteOp>("undelete", kUndeleteOp)
                                                .unit<Plain<9>>("sign_in_link");

const json::Record<Reply::Conflicts> kConflicts =
    json::Record<Reply::Conflicts>("Conflicts").required("open", &Reply::Conflicts::open);
const json::Record<Reply::Deleted> kDeleted = json::Record<Reply::Deleted>("Deleted")
                                                  .required("head", &Reply::Deleted::head)
                                                  .required("items", &Reply::Deleted::items);
const json::Record<Reply::Undeleted> kUndeleted =
    json::Record<Reply::Undeleted>("Undeleted")
        .required("seqs", &Reply::Undeleted::seqs)
        .required("items", &Reply::Undeleted::items)
        .required("already", &Reply::Undeleted::already);
const json::Record<Reply::SignInLink> kSignInLink =
    json::Record<Reply::SignInLink>("SignInLink").required("url", &Reply::SignInLink::url);
// The record is named "Error" after its tag, though the C++ type is `Failed`.
const json::Record<Reply::Failed> kFailed =
    json::Record<Reply::Failed>("Error").required("text", &Reply::Failed::text);

using ReplyV = decltype(Reply::value);
// Lists the alternatives in the order of `Reply::value`. As with `kRequest`, the member records
// must be constructed first.
const json::Tagged<ReplyV> kReply = json::Tagged<ReplyV>("Reply", "reply")
                                        .newtype<DaemonStatus>("status", kDaemonStatus)
                                        .unit<Reply::Done>("done")
                                        .variant<Reply::Conflicts>("conflicts", kConflicts)
                                        .variant<Reply::Deleted>("deleted", kDeleted)
                                        .variant<Reply::Undeleted>("undeleted", kUndeleted)
                                        .variant<Reply::SignInLink>("sign_in_link", kSignInLink)
                                        .variant<Reply::Failed>("error", kFailed);

// Only the arguments that belong to the operation are carried over: `days` for Deleted, `ids` for
// Undelete. A Status request with `days` set loses it on the way.
WireRequest to_wire(const Request& q) {
  WireRequest w;
  switch (q.op) {
    case Request::Op::Status: w.v.emplace<0>(); break;
    case Request::Op::Subscribe: w.v.emplace<1>(); break;
    case Request::Op::SyncNow: w.v.emplace<2>(); break;
    case Request::Op::Pause: w.v.emplace<3>(); break;
    case Request::Op::Resume: w.v.emplace<4>(); break;
    case Request::Op::Conflicts: w.v.emplace<5>(); break;
    case Request::Op::UpdateNow: w.v.emplace<6>(); break;
    case Request::Op::Deleted: w.v.emplace<7>(DeletedOp{q.days}); break;
    case Request::Op::Undelete: w.v.emplace<8>(UndeleteOp{q.ids}); break;
    case Request::Op::SignInLink: w.v.emplace<9>(); break;
  }
  // A value of `op` outside the enum matches no case and leaves the default first alternative, so
  // it would go out as "status".
  return w;
}

// Index 8 becomes `Op::Undelete`, and then the matching `get_if` moves the ids out of `w`. For
// operations without arguments both lookups give null, and `days` and `ids` stay empty.
Request from_wire(WireRequest&& w) {
  Request q = Request::of(static_cast<Request::Op>(w.v.index()));
  if (auto* d = std::get_if<DeletedOp>(&w.v)) q.days = d->days;
  if (auto* u = std::get_if<UndeleteOp>(&w.v)) q.ids = std::move(u->ids);
  return q;
}

// Takes the text by value, so a caller that moves its string in avoids a copy.
std::string with_line_feed(std::string text) {
  text += '\n';
  return text;
}

}  // namespace

// A phase is read leniently: a spelling it does not know is Other, and so is
// a position past the last one where positions are taken (held members).
Result<void> json_read(json::Reader& r, Phase& v) { return kPhase.read(r, v); }
void json_write(json::Writer& w, Phase v) { kPhase.write(w, v); }
Result<void> json_read(json::Reader& r, Direction& v) { return kDirection.read(r, v); }
void json_write(json::Writer& w, Direction v) { kDirection.write(w, v); }
Result<void> json_read(json::Reader& r, ActivityChange& v) { return kChange.read(r, v); }
void json_write(json::Writer& w, ActivityChange v) { kChange.write(w, v); }

Result<void> json_read(json::Reader& r, Progress& v) { return kProgress.read(r, v); }
void json_write(json::Writer& w, const Progress& v) { kProgress.write(w, v); }
Result<void> json_read(json::Reader& r, Waiting& v) { return kWaiting.read(r, v); }
void json_write(json::Writer& w, const Waiting& v) { kWaiting.write(w, v); }
Result<void> json_read(json::Reader& r, NotApplied& v) { return kNotApplied.read(r, v); }
void json_write(json::Writer& w, const NotApplied& v) { kNotApplied.write(w, v); }
Result<void> json_read(json::Reader& r, Activity& v) { return kActivity.read(r, v); }
void json_write(json::Writer& w, const Activity& v) { kActivity.write(w, v); }
Result<void> json_read(json::Reader& r, DaemonStatus& v) { return kDaemonStatus.read(r, v); }
void json_write(json::Writer& w, const DaemonStatus& v) { kDaemonStatus.write(w, v); }
Result<void> json_read(json::Reader& r, OpenConflict& v) { return kOpenConflict.read(r, v); }
void json_write(json::Writer& w, const OpenConflict& v) { kOpenConflict.write(w, v); }
Result<void> json_read(json::Reader& r, DeletedItem& v) { return kDeletedItem.read(r, v); }
void json_write(json::Writer& w, const DeletedItem& v) { kDeletedItem.write(w, v); }
Result<void> json_read(json::Reader& r, UndeletedItem& v) { return kUndeletedItem.read(r, v); }
void json_write(json::Writer& w, const UndeletedItem& v) { kUndeletedItem.write(w, v); }

// Reads into a local first, so when the read fails the early return leaves `v` as it was.
Result<void> json_read(json::Reader& r, Request& v) {
  WireRequest w;
  TOVIK_TRY(kRequest.read(r, w.v));
  v = from_wire(std::move(w));
  return ok();
}
// The temporary made by `to_wire` lives until the end of the full expression, so its variant is
// still there while `write` uses it.
void json_write(json::Writer& w, const Request& v) { kRequest.write(w, to_wire(v).v); }

// `Reply` already holds a variant, so it is read in place with no separate wire type.
Result<void> json_read(json::Reader& r, Reply& v) { return kReply.read(r, v.value); }
void json_write(json::Writer& w, const Reply& v) { kReply.write(w, v.value); }

std::string write_request(const Request& request) {
  // Never fails: an id that is not UTF-8 is written with U+FFFD (and then
  // refused by the daemon as no id of its own).
  return with_line_feed(json::to_compact_lossy(request));
}

Result<Request> read_request(std::string_view line) { return json::read<Request>(line); }

// Compact JSON escapes line feeds inside strings, so the one added here is the only one in the
// line and can mark its end. A failed conversion returns before it is added.
Result<std::string> encode_reply(const Reply& reply) {
  auto text = TOVIK_TRY(json::to_compact(reply));
  return with_line_feed(std::move(text));
}

// Makes a second attempt with an error reply that carries only the first failure's message,
// leaving behind the path that could not be written. If that fails too, the result is an empty
// string without even a line feed.
std::string write_reply(const Reply& reply) {
  auto text = encode_reply(reply);
  if (text) return std::move(*text);
  auto fallback = encode_reply(Reply::error(reply_not_written(text.error().to_string())));
  return fallback ? std::move(*fallback) : std::string();
}

Result<Reply> read_reply(std::string_view line) { return json::read<Reply>(line); }

// Uses the pretty form, which spans several lines, so this text does not suit the line-based API;
// `encode_reply` is for that.
Result<std::string> status_file_text(const DaemonStatus& status) {
  return json::to_pretty(status);
}

// Goes through the same `kDaemonStatus` record as the status reply, so members marked as defaulted
// or optional there are treated alike in both.
Result<DaemonStatus> read_status_file(std::string_view bytes) {
  return json::read<DaemonStatus>(bytes);
}

}  // namespace tovik::local
