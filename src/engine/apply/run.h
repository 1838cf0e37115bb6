// The applier's whole run: what comes down is fetched and checked against
// the free space, work records go to the state before the disk changes, the
// ordered steps run one by one, files already here are updated, folders are
// flushed and finished, and rows are stored after the changes they describe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/apply/applier.h"
#include "engine/decide/merge.h"
#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/skip.h"

namespace tovik::apply {

// What the merge decided, as the applier needs it.
struct Decisions {
  // The decided node of every object that exists after the merge.
  const MergedTree* tree = nullptr;
  // Notes about objects, to reach the server later.
  const std::vector<std::pair<ObjectId, std::string>>* notes = nullptr;
  // Local entries kept as conflict copies, with their moves.
  const std::vector<ConflictCopy>* copies = nullptr;
  // Work records that a clean run settles: (object, intent key). Those whose
  // object has a decided node are dropped with the run's last rows. The
  // "arriving/" records this run writes are settled the same way.
  std::vector<std::pair<ObjectId, std::string>> settling;
};

// What a run did and could not do.
struct Applied {
  std::vector<Skip> changed;
  std::vector<Skip> not_applied;
  std::vector<Skip> metadata_not_applied;
  std::vector<std::string> metadata_applied;
  std::vector<CannotHold> cannot_hold;
  std::vector<std::string> gone;
  std::uint64_t applied = 0;
  bool stopped = false;
  bool changed_anything = false;
  CurNodes current;
};

// The free space the files coming down need: "this disk would be full: ..."
// when `needed` (files + chunks + records) exceeds `free`.
Result<void> check_space(std::uint64_t files, std::uint64_t chunks, std::uint64_t records, std::uint64_t free);

// "1023 bytes", "1.0 KiB", "1.5 MiB", ... up to TiB.
std::string size_text(std::uint64_t bytes);

}  // namespace tovik::apply
