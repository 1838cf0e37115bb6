// What one pass of a round decided, as far as comparing an incremental pass
// with a full one on the same scan, journal and state reads it. The round
// fills one record per pass; the steps for the disk come as the text the
// applier's own debug form gives them, since they are the applier's types.
//
// Every part is an ordered container or a list whose order is part of the
// decision, so two equal records always show alike (engine/incr/debug.h).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/decide/guard.h"
#include "engine/decide/merge.h"
#include "engine/state/rows.h"
#include "protocol/ops.h"
#include "protocol/skip.h"

namespace tovik::incr {

struct Decisions {
  // The local side of the merge.
  LocalSide identified;
  // The base nodes of objects that the loaded base does not hold.
  std::map<ObjectId, merge::Shared> shared;
  // The rows the pass would store.
  std::map<ObjectId, Row> rows;
  // The merged tree.
  MergedTree target;
  // The mass-deletion guard's refusal; none when it let the pass go on.
  std::optional<guard::MassDelete> mass_delete;
  // The skips of the twins held back, in the order found.
  std::vector<Skip> twins;
  // The conflict copies the merge makes, in the order made.
  std::vector<ConflictCopy> copies;
  // Local id -> the server id each adopted object took.
  std::map<ObjectId, ObjectId> adopted;
  // The merge's reports, in any order: they are compared sorted.
  std::vector<Report> reports;
  // The merge's notes, in the order made.
  std::vector<std::pair<ObjectId, std::string>> notes;
  // The operations to push.
  std::vector<Op> operations;
  // The local steps to apply, in the applier's debug form.
  std::string steps;
  // Folders whose path the pass changes: old path -> new path.
  std::map<Path, Path> folders_moving;
  // What the selection keeps out of view.
  std::set<ObjectId> out_of_view;
};

// The parts in the order they are compared, by the names the comparison
// shows.
enum class Part : std::uint8_t {
  Identified,
  Shared,
  Rows,
  Target,
  MassDelete,
  Twins,
  Copies,
  Adopted,
  Reports,
  Notes,
  Operations,
  Steps,
  FoldersMoving,
  OutOfView,
};
inline constexpr std::size_t kParts = 14;

// "identified", "shared", ..., "out of view".
std::string_view part_name(Part part);

}  // namespace tovik::incr
