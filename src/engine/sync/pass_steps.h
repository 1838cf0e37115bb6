// The steps every source of a round's passes takes alike, whatever part of
// the tree it decides from: the view of the pass's trees with the kept
// bases in it, what the scan found kept for the round, and the decision
// over the scanned entries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/incr/fx.h"
#include "engine/sync/pass_source.h"

namespace tovik::sync {

// The server's tree and the view of a pass over `base` (the journal and
// `server_before` as server_and_view takes them), with the kept bases put
// in. Unless `write` is false, a changed selection and the rows of what
// left the view are stored; `rows` loses those rows either way.
Result<Views> pass_views(const PassContext& ctx, const Tree& base, std::span<const Op> journal, Rows& rows,
                         std::unique_ptr<Tree> server_before, bool write);

// What the pass keeps of its scan: the digest, what it left out, its skips;
// the manifests it produced are stored unless `write` is false.
Result<void> take_scan(const PassContext& ctx, PassDecisions& p, const scan::ScanResult& scanned, bool write);

// How one decision over a scan is made.
struct ScanDecision {
  // The rows by inode that vouch for unchanged entries' metadata.
  const scan::KnownRows* known = nullptr;
  // The rows given to decide by device and inode, as they are; none:
  // identification builds its own.
  const state::InodeIndex* by_inode = nullptr;
  // Synced entries counted outside the trees given (the guard's start).
  std::uint64_t counted = 0;
  bool keep_unheld = false;
  // Write rows to the state as the decision changes them.
  bool write = true;
  // Go on past a refusal of the guard.
  bool past_refusal = false;
  // New objects' ids; random when empty.
  identify::NewId new_id{};
  std::function<ObjectId()> mint{};
};

// Identifies, guards, holds and merges what `scanned` found (its entries
// are taken) over the view, from `rows`. The "copy/" intents the applier
// settles go to `settling` when given.
Result<Decided> decide_scanned(const PassContext& ctx, const Views& views, scan::ScanResult& scanned,
                               const ScanDecision& how, Rows rows,
                               std::vector<std::pair<ObjectId, std::string>>* settling);

// The entry digest of each object the scan read (none for files), under the
// id the merge leaves it: an entry adopted by a server object, or
// renumbered, is known by its new id.
std::unordered_map<ObjectId, std::optional<Hash>, incr::Fx> digests_after_merge(
    const identify::Identified& identified, const Merged& merged);

}  // namespace tovik::sync
