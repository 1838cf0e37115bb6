/*
 * Turns a skip into the line a user reads and into the spelling used for its kind. Three parallel
 * tables hold the wire name, the reason and the hint, and the numeric value of the kind is the
 * index into each. The display form joins the path, the reason, the detail if there is one, and
 * the hint.
 */
#include "protocol/skip.h"

#include <array>
#include <ostream>

#include "protocol/ids.h"

namespace tovik {
namespace {

constexpr std::string_view kMoveOut = "move it out of the sync root to stop this report";

// The three tables follow the enum's order, so a new kind needs its entry at the same position in
// each. The array type rejects too many entries at compile time, but too few would compile and
// leave empty texts at the end.
constexpr std::array<std::string_view, kSkipKinds> kWire = {
    "fifo",          "socket",           "char_device",     "block_device",
    "mount_point",   "permission_denied", "keeps_changing", "vanished_during_scan",
    "cannot_apply",  "cannot_hold_name", "excluded_in_the_way", "read_error",
    "unsupported",   "same_name_on_server", "read_only",
};

constexpr std::array<std::string_view, kSkipKinds> kReasons = {
    "named pipes are not synced",
    "sockets are not synced",
    "character devices are not synced",
    "block devices are not synced",
    "another filesystem is mounted here; sync does not cross mounts",
    "waiting for permission",
    "file keeps changing",
    "vanished while being scanned",
    "destination cannot represent this",
    "this filesystem cannot hold this name",
    "something this device excludes is at that name",
    "could not be read",
    "this kind of entry is not synced here",
    "the server has this name in another form, which this filesystem takes for the same name",
    "this folder is read-only for you, so a change made here is not uploaded",
};

constexpr std::array<std::string_view, kSkipKinds> kHints = {
    kMoveOut,
    kMoveOut,
    kMoveOut,
    kMoveOut,
    "sync that filesystem as its own root",
    "give this user access to it, or let the program that blocks it allow it; it is tried "
    "again by itself, and until then it stays as it was, never taken for deleted",
    "sync again once it has stopped changing",
    "sync again",
    "the server keeps the data; read it with `tovik export`",
    "the server and other devices keep it, and it comes here once renamed there or the name "
    "in its way here is gone; read it with `tovik export`",
    "move what is here, and the server's comes; or bring it in, by `tovik include --merge` "
    "for a copy `tovik status` lists as left here, or by changing the rule",
    "check the disk, then sync again",
    kMoveOut,
    "rename it here to the server's form, and the two merge; until then it does not go up, "
    "nor the server's come down",
    "it stays here as it is; to keep it, move it out of the sync root, and the server's "
    "version comes back; or ask a manager of the folder for write access, and it goes up",
};

}  // namespace

namespace skip {

// The index is not checked: the kind must be one of the enumerators, 0 to 14, since any other
// value cast to SkipKind would read past the table.
std::string_view reason(SkipKind kind) { return kReasons[static_cast<std::size_t>(kind)]; }
std::string_view hint(SkipKind kind) { return kHints[static_cast<std::size_t>(kind)]; }
std::string_view wire_name(SkipKind kind) { return kWire[static_cast<std::size_t>(kind)]; }

}  // namespace skip

std::string Skip::display() const {
  // The root folder itself is ".", as the command line takes it.
  std::string out = path.empty() ? std::string(".") : path;
  out += ": ";
  out += skip::reason(kind);
  // Tests whether a detail is present, not whether it has text: a detail holding an empty string
  // still prints " ()".
  if (detail) {
    out += " (";
    out += *detail;
    out += ")";
  }
  out += "; ";
  out += skip::hint(kind);
  return out;
}

std::ostream& operator<<(std::ostream& os, const Skip& s) {
  write_unpadded(os, s.display());
  return os;
}

}  // namespace tovik
