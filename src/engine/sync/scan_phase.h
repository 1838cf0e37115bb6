// The scan of a round: the whole root (or the folders a scope names) as it
// is on disk now, after the leftovers of an interrupted run are sorted out.
// A leftover temporary file that holds no edit is removed; one that holds an
// edit found nowhere else is kept under a conflict name beside where it was,
// recorded as a copy of the object it was set aside from, and the root is
// walked again. When the walk saw folders change under it, the root is
// walked again, up to three times in all.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/detect/scan.h"
#include "engine/fs/metadata.h"
#include "protocol/error.h"

namespace tovik {
class Tree;
namespace root {
class Root;
}
}  // namespace tovik

namespace tovik::sync {

struct ScanPhase {
  // Rows known by inode: what lets the walk take unchanged files unread.
  const scan::KnownRows* known = nullptr;
  const engine::metadata::OwnerNames* names = nullptr;
  // The selection's test of what this device leaves out.
  std::function<bool(const Path&, const fsops::Stat&)> excluded;
  // The folders to walk; none walks the whole root.
  std::optional<scan::Scope> scope;
  // The round's base and server trees, in which leftovers are looked up.
  const Tree* base = nullptr;
  const Tree* server = nullptr;
  // Look for leftovers of arriving objects in folders left out.
  bool check_arrivals = false;
  // The round's date, for the conflict names of kept edits.
  std::string date;
  // Keep a copy of every record in the order walked (`whole`); the round
  // reads the entries themselves and asks for none.
  bool collect_whole = false;
  // Make the steady digest.
  bool digest = true;
  // The clock the walk reads; none is the system's.
  const scan::Clock* clock = nullptr;
  // Where the chunks of the files read are kept for the push, if anywhere.
  chunker::ChunkKeep* keep = nullptr;
  // Tells which entries are unchanged since the ledger; none keeps every
  // record.
  scan::Sieve* sieve = nullptr;
  // Given, leftovers of an interrupted run (and arrivals in folders left
  // out) are not sorted out here: the flag is set and the scan comes back
  // as walked, for a pass over the whole tree to settle them.
  bool* leftovers = nullptr;
};

// Whether what a scan left out holds a change here back. An entry that
// changed while it was looked at, vanished, or could not be read stays as
// last agreed (and so does whatever was last agreed at its inode) until a
// later sync takes it: the sync is then not fully synced. Named pipes,
// sockets, devices, mounts and names that cannot be synced hold nothing
// back: the report lists them on every sync, and the rest syncs.
bool holds_change_back(const scan::ScanResult& scanned);

// Scans the root for a round. Lines worth reporting go to `notes`; `kept`
// counts the edits kept from leftovers. Errors carry "scanning the root",
// "removing a leftover temporary file" or "keeping an edit from a leftover
// temporary file".
Result<scan::ScanResult> scan_root(root::Root& root, const ScanPhase& phase, std::vector<std::string>& notes,
                                   std::uint64_t& kept);

}  // namespace tovik::sync
