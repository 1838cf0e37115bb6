// The three-way merge: from the tree this device and the server last agreed
// on (the base), this device's side and the server's tree, one merged tree,
// the conflict copies, the metadata notes and the reports.
//
// The server's version wins every tie, and no change of this device is
// dropped silently: it survives as the object itself, as a conflict copy or
// as a new entry, always with a report. The merge is a pure function of its
// input: it reads no disk, keeps no state, and calls nothing but the id
// minter it is given, so equal inputs and an equal minter give an equal
// result (every container it hands back is ordered or built in id order).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/ops.h"

namespace tovik {

class Tree;
namespace selection {
struct View;
}

// This device's side of one object, as identification left it.
struct LNode {
  // The names the object has here (several for hard links; none when none).
  std::set<Link> links;
  Content content;
  // The metadata compared with the base and the server.
  Metadata stored;
  // The metadata the apply step starts from.
  Metadata apply_from;
  // No change of this device's own: the server's version decides.
  bool carried = false;
  // Set when the entry is itself a conflict copy of another object.
  std::optional<ConflictOf> conflict_of;

  friend bool operator==(const LNode&, const LNode&) = default;
};

// One object of the merged tree, in the server's terms.
struct TNode {
  std::set<Link> links;
  RevisionBody body;
  std::optional<ConflictOf> conflict_of;

  friend bool operator==(const TNode&, const TNode&) = default;
};

// The merged tree: the decided node of every object that exists after the
// merge. The applier makes the disk match it; the push sends it up.
using MergedTree = std::map<ObjectId, TNode>;

using LocalSide = std::map<ObjectId, LNode>;

namespace merge {

// The base node of an object that the loaded base tree does not hold.
struct Shared {
  std::set<Link> links;
  RevisionBody body;

  friend bool operator==(const Shared&, const Shared&) = default;
};

}  // namespace merge

// What a report tells; reports sort by kind in this order.
enum class ReportKind : std::uint8_t {
  ConflictCopy,
  EditSurvivedDelete,
  SameNameKeptBoth,
  MetadataConflict,
  MoveConflict,
  CycleRefused,
  KeptForChild,
  Linked,
};

// "ConflictCopy", "EditSurvivedDelete", ...
std::string_view kind_name(ReportKind kind);

// One outcome worth telling the user. Ordered by kind, then object, then the
// detail's bytes.
struct Report {
  ReportKind kind = ReportKind::ConflictCopy;
  ObjectId object;
  std::string detail;

  friend bool operator==(const Report&, const Report&) = default;
  friend std::strong_ordering operator<=>(const Report& a, const Report& b);
};

// One place that changes its name: the link as it was and the new one.
struct Rename {
  Link from;
  Link to;

  friend bool operator==(const Rename&, const Rename&) = default;
};

// A conflict copy made by the merge: the original keeps the server's
// version, the copy (a new object) this device's, under conflict names.
struct ConflictCopy {
  ObjectId object;
  ObjectId copy;
  // This device's links of the object, each with the copy's new name.
  std::vector<Rename> moves;
  RevisionId competing_revision;

  friend bool operator==(const ConflictCopy&, const ConflictCopy&) = default;
};

struct MergeInput {
  // The last tree agreed with the server (possibly only its loaded part).
  const Tree& base;
  const LocalSide& local;
  // The server's tree as of this round's journal.
  const Tree& server;
  // Base nodes of objects outside `base`.
  const std::map<ObjectId, merge::Shared>& shared;
  // The selection's view; `base` and `server` are its two trees.
  const selection::View& view;
  // This device's text and the round's time text, for conflict names.
  std::string_view device;
  std::string_view time;
  // Mints every new object's id, in the order the merge asks.
  std::function<ObjectId()> new_id;
  // The same local side, when the caller is done with it: the merge takes
  // its nodes rather than copy them.
  LocalSide* take_local = nullptr;
};

struct Merged {
  // In the order they were made.
  std::vector<ConflictCopy> copies;
  // Unsorted; sort by Report's order to compare two lists.
  std::vector<Report> reports;
  // One entry per metadata note, to be sent as note operations.
  std::vector<std::pair<ObjectId, std::string>> notes;
  // Every object that exists after the merge.
  MergedTree tree;
  // Old id -> new id of objects that stay here as new entries because the
  // server moved them out of view.
  std::map<ObjectId, ObjectId> renumbered;
  // This device's side as the merge leaves it: adopted entries under the
  // server's ids, renumbered ones under their new ids.
  LocalSide local;
  // Local id -> the server id it took, for every adopted entry (including
  // separate local copies that became links of one server file).
  std::map<ObjectId, ObjectId> adopted;

  friend bool operator==(const Merged&, const Merged&) = default;
};

// Report details.
namespace report_text {
inline constexpr std::string_view kConflictCopy = "edited on two devices; both versions kept";
inline constexpr std::string_view kDeletedHereChangedThere =
    "deleted here but changed on another device; the change is back here";
inline constexpr std::string_view kChangedHereDeletedThere =
    "changed here but deleted on another device; the change stays";
inline constexpr std::string_view kEveryNameRemoved =
    "every name was removed across devices, but it was also changed; the change stays";
inline constexpr std::string_view kMovedOutOfView =
    "on the server this has moved somewhere this device does not sync; what is here stays, as a "
    "new entry";
inline constexpr std::string_view kMoveConflict = "moved on both sides; the server's move stands";
inline constexpr std::string_view kCycleRefused =
    "this move would have formed a cycle with another device's; it was undone";
inline constexpr std::string_view kServerHoldsInside =
    "deleted here, but the server holds something inside it that this device does not sync; the "
    "folder stays";
inline constexpr std::string_view kSomethingSurvives =
    "deleted on one side, but something inside it survives";
// "the name {} was taken on another device; both kept"
std::string same_name_kept_both(const Name& old_name);
// "`{}` here was a separate copy with the same bytes, ..."
std::string linked(const Name& copy_name);
}  // namespace report_text

namespace merge {

// Decides, object by object, what the tree becomes. Never fails: the inputs
// are consistent by construction of the caller.
Merged merge(const MergeInput& input);

// Metadata of two versions and the sentences that say what was not taken.
struct Joined {
  Metadata metadata;
  std::vector<std::string> notes;
};

// Three-way merge of metadata, field by field; the server wins a tie.
Joined merge_metadata(const Metadata& base, const Metadata& local, const Metadata& server);

// Puts one device's version onto the server's where there is no base: adds
// the execute bits the local side has where the server's mode can read
// (unless `exact`) and the records the server lacks. `who` names the local
// side in the notes ("this device").
Joined join_metadata(const Metadata& server, const Metadata& local, bool exact,
                     std::string_view who);

// Adoption of objects created on both sides: new local objects that meet
// new server objects of the same kind at the same place take the server's
// ids; extra local copies of one server file become its further names.
struct Adopted {
  // The local side under the adopted ids.
  LocalSide local;
  // Local id -> server id.
  std::map<ObjectId, ObjectId> adopted;
  // Linked reports and the notes of the metadata joins, in the order made.
  std::vector<Report> reports;
  std::vector<std::pair<ObjectId, std::string>> notes;
};
Adopted adopt(const Tree& base, LocalSide local, const Tree& server,
              const std::map<ObjectId, Shared>& shared);

// Whether the folder, or a folder above it, has a first name ending in
// ".git". Names come from the local side where it has the folder with links,
// else from `tree`. At most 4096 folders are looked at.
bool inside_git(const ObjectId& folder, const LocalSide& local, const Tree& tree);

// A free conflict name for each link, in link order: the first candidate,
// counter 0, 1, 2, ..., in the form its folder asks for, that neither
// `taken` nor `tree` holds under that folder (nor an earlier link of this
// call). Adding the new links to the taken set is the caller's step.
std::vector<Rename> free_conflict_names(const std::set<Link>& links, const LocalSide& local,
                                        const Tree& tree, std::string_view device,
                                        std::string_view time, const std::set<Link>& taken);

// "recovered-" and the 32 hex digits of the id.
Name recovered_name(const ObjectId& id);

}  // namespace merge
}  // namespace tovik
