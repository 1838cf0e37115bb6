/*
 * Gives refusals their wire and display texts from one table indexed by the enumerator's value,
 * and merges the notes of a list of operations by text. The JSON forms take their reject spellings
 * from the same table through wire_name.
 */
#include "protocol/ops.h"

#include <array>
#include <ostream>
#include <unordered_map>

namespace tovik {

std::string_view kind_text(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::File: return "file";
    case ObjectKind::Dir: return "dir";
    case ObjectKind::Symlink: return "symlink";
  }
  return "file";
}

// The variant's order is Dir, Symlink, File, so its index cannot simply be cast to ObjectKind.
// Reordering the alternatives of Content means changing these cases too.
ObjectKind Content::kind() const {
  switch (value.index()) {
    case 0: return ObjectKind::Dir;
    case 1: return ObjectKind::Symlink;
    default: return ObjectKind::File;
  }
}

// Works because all the alternatives have a member named object. The lambda's explicit reference
// return matters: without it the id would be copied and the result would dangle.
const ObjectId& Op::object() const {
  return std::visit([](const auto& v) -> const ObjectId& { return v.object; }, value);
}

namespace {

struct RejectText {
  std::string_view wire;
  std::string_view before;  // display text up to the id
  std::string_view after;   // display text after the id
};

// Rows stand in the order of OpRejectKind. A missing row still compiles and leaves empty texts at
// the end, so a new kind needs its row and a new kOpRejectKinds together.
constexpr std::array<RejectText, kOpRejectKinds> kRejects = {{
    {"object_exists", "object ", " already exists"},
    {"no_such_object", "object ", " does not exist"},
    {"deleted", "object ", " was deleted by another device first"},
    {"stale_base", "revision base of ", " is not the head: another device changed it first"},
    {"kind_change", "object ", " would change kind"},
    {"bad_parent", "parent of ", " is not a live directory"},
    {"name_taken", "name already taken in the parent of ", ""},
    {"no_such_entry", "no such entry for ", ""},
    {"not_empty", "directory ", " is not empty"},
    {"dir_multi_link", "directory ", " may have only one entry"},
    {"cycle", "moving ", " would make a cycle"},
    {"root_entry", "the root directory ", " cannot be linked, moved or removed"},
    {"reserved_name", "name reserved for client state in the root, for ", ""},
}};

}  // namespace

std::string_view wire_name(OpRejectKind kind) {
  return kRejects[static_cast<std::size_t>(kind)].wire;
}

std::string OpReject::to_string() const {
  const RejectText& t = kRejects[static_cast<std::size_t>(kind)];
  std::string out(t.before);
  out += object.to_string();
  out += t.after;
  return out;
}

Error OpReject::to_error() const { return Error(ErrorKind::Refused, to_string()); }

std::ostream& operator<<(std::ostream& os, const OpReject& r) {
  write_unpadded(os, r.to_string());
  return os;
}

namespace ops {

// The first pass collects the ids and the last position of each text, the second writes the
// result. Notes "t" on x, a move, then "t" on y become the move, then one "t" on x with y in also.
std::vector<Op> group_notes(const std::vector<Op>& ops) {
  struct Group {
    std::size_t last = 0;
    std::vector<ObjectId> ids;
  };
  std::unordered_map<std::string, Group> groups;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto* note = ops[i].as<Op::Note>();
    if (!note) continue;
    Group& g = groups[note->text];
    g.last = i;
    g.ids.push_back(note->object);
    g.ids.insert(g.ids.end(), note->also.begin(), note->also.end());
  }
  std::vector<Op> out;
  out.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto* note = ops[i].as<Op::Note>();
    if (!note) {
      out.push_back(ops[i]);
      continue;
    }
    auto it = groups.find(note->text);
    if (it->second.last != i) continue;
    std::vector<ObjectId>& ids = it->second.ids;
    // The first pass put at least the note's own object into ids, so front and begin() + 1 are
    // valid.
    Op::Note merged{ids.front(), note->text, std::vector<ObjectId>(ids.begin() + 1, ids.end())};
    out.push_back(std::move(merged));
  }
  return out;
}

}  // namespace ops
}  // namespace tovik
