#include "protocol/local.h"

#include <cstdlib>

#include "protocol/name.h"
#include "protocol/text.h"

namespace tovik::local {

namespace {

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string_view(v);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr std::string_view kPhaseNames[] = {"loading",   "journal",   "scanning",
                                            "deciding",  "applying",  "uploading",
                                            "committing", "recording", "other"};
constexpr std::string_view kDirectionNames[] = {"up", "down"};
constexpr std::string_view kChangeNames[] = {"added", "changed", "metadata",
                                             "moved", "removed", "conflict"};

}  // namespace

std::optional<std::string> user_dir() {
  if (auto dir = env("TOVIK_USER_DIR")) return std::string(*dir);
  if (auto home = env("HOME")) return join(*home, "Library/Application Support/Tovik");
  return std::nullopt;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<void> check_root_id(std::string_view root_id) {
  bool good = root_id.size() == 32;
  for (const char c : root_id) good = good && is_hex(c);
  if (good) return ok();
  return Error::invalid("\"" + name::display_bytes(root_id) +
                        "\" is not a root id: a root id is 32 hex digits, so the root's "
                        "marker .tovik/root-id may be damaged");
}

Result<std::optional<std::string>> control_address(std::string_view root_id) {
  TOVIK_TRY(check_root_id(root_id));
  auto dir = user_dir();
  if (!dir) return std::optional<std::string>();
  // The id is ASCII, so its first 16 bytes are its first 16 characters.
  std::string file(root_id.substr(0, 16));
  file += ".sock";
  return std::optional<std::string>(join(*dir, file));
}

std::string_view phase_name(Phase p) { return kPhaseNames[static_cast<std::size_t>(p)]; }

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
      if (entries_known >= entries && entries_known > 0) {
        out += ", " + grouped(entries) + " of about " + grouped(entries_known) + " entries";
      } else if (entries == 1) {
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
  return "busy";
}

std::string Progress::describe(std::int64_t now) const {
  std::string out = "for " + span(saturating_sub(now, started));
  if (round > 1) out += ", round " + std::to_string(round);
  out += ": " + doing();
  out += ", at it for " + span(saturating_sub(now, phase_since));
  if (reading || files_read != 0) {
    out += "; read " + grouped(files_read) + " file(s), " + bytes(bytes_read) + ", to hash them";
    if (reading) out += ", now " + *reading + " (" + bytes(reading_size) + ")";
  }
  if (downloaded != 0 || to_download != 0) {
    out += "; downloaded " + bytes(downloaded) + " of " +
           bytes(to_download > downloaded ? to_download : downloaded);
  }
  if (uploaded != 0 || to_upload != 0) {
    out += "; uploaded " + bytes(uploaded) + " of " +
           bytes(to_upload > uploaded ? to_upload : uploaded);
  }
  out += "; last moved " + span(saturating_sub(now, moved)) + " ago";
  return out;
}

std::string_view op_name(Request::Op op) {
  static constexpr std::string_view kNames[] = {"status",  "subscribe", "sync_now",   "pause",
                                                "resume",  "conflicts", "update_now", "deleted",
                                                "undelete", "sign_in_link"};
  return kNames[static_cast<std::size_t>(op)];
}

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

}  // namespace tovik::local
