// The classification of an incremental scan: which object each scanned entry
// provisionally is, which entries are exactly what the ledger remembers in
// their place ("quiet"), and where the round must look because something is
// not. A Classified refers to its scan (it must not outlive it), is read-only
// once built, and its methods may be called from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/detect/scan.h"
#include "engine/incr/entry.h"
#include "engine/incr/fx.h"
#include "protocol/ids.h"
#include "protocol/ops.h"

namespace tovik::incr {

struct Before;
struct Ledger;
class Sorting;

// A scan slot hashed as one number.
struct SlotFx {
  std::size_t operator()(const scan::Slot& s) const noexcept {
    return Fx{}((std::uint64_t{s.tag} << 32) | s.index);
  }
};

// The object a scanned entry provisionally is; called from worker threads.
using Provisional = std::function<std::optional<ObjectId>(const scan::Scanned&)>;

struct Classified {
  const scan::ScanResult* scan = nullptr;

  // -- Placement.
  // Per entry, the object it provisionally is.
  std::vector<std::optional<ObjectId>> ids;
  // The quiet records' indexes, ascending by their object id.
  std::vector<std::uint32_t> vouched;
  // The entry holding each id (of two with one id, the later).
  std::unordered_map<ObjectId, std::uint32_t, Fx> entry_by_id;
  // The folder row whose own record lies at a slot.
  std::unordered_map<scan::Slot, std::uint32_t, SlotFx> folder_by_slot;
  // Per folder row, the entries directly in it, in entry order, once per
  // path there.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>, Fx> entries_by_folder;

  // -- Classification.
  // Per entry, 1 when it is quiet.
  std::vector<std::uint8_t> quiet;
  // The entries that are not quiet, ascending.
  std::vector<std::uint32_t> unsettled;
  // Objects of entries that are not quiet but stand exactly where the state
  // or the ledger says.
  std::unordered_set<ObjectId, keyed_hash::Seeded> in_place;
  // Objects the classification leaves to the round.
  std::set<ObjectId> open;
  // Folders holding an entry that is not quiet (in-place ones aside).
  std::set<ObjectId> open_folders;

  // The entry's slot number: from the scan's slot list, else its index.
  std::uint32_t position(std::uint32_t entry) const;
  // The scanned record of an entry; null for an empty place.
  const scan::Scanned* node(std::uint32_t entry) const;

  // The object of the folder the path's last name lies in.
  std::optional<ObjectId> folder_of(const Path& path) const;
  // The links of those paths, sorted and without repeats; none as soon as
  // one folder is unknown.
  std::optional<std::vector<Link>> links_of_paths(std::span<const Path> paths) const;
  std::optional<scan::Slot> slot_of(const ObjectId& id) const;
  std::vector<Path> folder_paths(const scan::Slot& slot) const;
  std::optional<Path> path_of_folder_node(const scan::Slot& slot) const;
  // Whether the object is left to the round: the root, the open objects,
  // those of `also`, and what lies in the scan only past the walk.
  bool leaves_open(const ObjectId& id, const std::set<ObjectId>& also) const;
  // Quiet entries and quiet records whose object is not in `objects`; all of
  // them for an empty set.
  std::size_t quiet_outside(const std::set<ObjectId>& objects) const;
  // A message when identification gave a kept entry or quiet record another
  // inode than the classification did (`identified`: the scanned entry of
  // each object identification made).
  std::optional<std::string> misidentified(const Ledger& ledger, const std::map<std::uint32_t, scan::Slot>& slots,
                                           const std::map<ObjectId, scan::Scanned>& identified) const;
  // One line on why the object was or was not in a pass.
  std::string explain(const Before& before, const ObjectId& id, const std::set<ObjectId>& objects,
                      const std::set<ObjectId>& walked) const;
};

// Debug forms of an entry ("Some(Entry { kind: ..., links: [...], seen: ...
// })" or "None") and of a list of links ("[Link { parent: ..., name: ... }]").
std::string entry_debug(const std::optional<Entry>& entry);
std::string links_debug(std::span<const Link> links);

// Whether the ledger's Seen still describes the entry. A folder or symbolic
// link past the walk (`past`) was never read, so only a file is compared.
bool seen_matches(const scan::Scanned& entry, const Seen& seen, const std::optional<Hash>& digest, bool past);
bool seen_matches(const scan::Scanned& entry, const Seen& seen, const std::optional<Hash>& digest);

// The placement of a scan, classification fields empty. `processors` as the
// system reports them (0: unknown).
Classified placed(const scan::ScanResult& scan, const Provisional& provisional, unsigned processors);
Classified placed(const scan::ScanResult& scan, const Provisional& provisional);

// The placement completed with the quiet test and the in-place test.
Classified classify(const Sorting& sorting, const scan::ScanResult& scan, unsigned processors);
Classified classify(const Sorting& sorting, const scan::ScanResult& scan);

}  // namespace tovik::incr
