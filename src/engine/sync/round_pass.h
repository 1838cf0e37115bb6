// One decision pass of a round over the whole tree: the selection's view of
// the base and the server's tree, the scan of the root, identification of
// what it found, the mass-delete guard, the holds and the merge. Rows that
// change on the way are stored, except in a dry run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/apply/current.h"
#include "engine/decide/selection.h"
#include "engine/decide/merge.h"
#include "engine/fs/metadata.h"
#include "engine/state/rows.h"
#include "protocol/error.h"
#include "protocol/skip.h"

namespace tovik {
class Tree;
namespace root {
class Root;
}
}  // namespace tovik

namespace tovik::sync {

struct PassInputs {
  root::Root& root;
  selection::Selection& selection;
  const engine::metadata::OwnerNames& names;
  // The tree last agreed with the server and the server's tree now.
  const Tree& base;
  const Tree& server;
  // The commits of this device the journal showed.
  const std::set<OpId>& confirmed;
  std::string today;
  bool dry_run = false;
  bool read_only = false;
  bool allow_mass_delete = false;
};

struct WholeDecision {
  Merged merged;
  // What is on this device now, by object (under the ids the merge gave).
  apply::CurNodes current;
  // The base and server trees as the selection shows them (borrowing the
  // trees of the pass).
  std::optional<selection::View> view;
  // Entries held back (twins, a read-only folder) and notes of the holds.
  std::vector<Skip> held;
  std::vector<std::string> notes;
  // The guard's refusal, when it stops the round.
  std::optional<std::string> paused;
  std::optional<Hash> digest;
  std::chrono::nanoseconds scan_time{};
  std::uint64_t kept = 0;
  // The "copy/" intents the applier settles: (object, key).
  std::vector<std::pair<ObjectId, std::string>> settling;
};

// Decides one pass over the whole tree; `rows` is the round's rows, changed
// in place.
Result<WholeDecision> decide_whole(const PassInputs& in, std::map<ObjectId, Row>& rows);

}  // namespace tovik::sync
