// One decision pass of a round, in its fixed order: the server's tree from
// the journal, the selection's view of both trees, identification of what
// the scan found (again once arrivals are settled), the rows of what was
// identified, the mass-delete guard, in a read-only folder the giving-up of
// local deletions, the twins hold, in a read-only folder the read-only
// hold, the merge, and the steps for the disk and the operations for the
// server that the merged tree asks for.
//
// A pass given the state writes the rows it changes at fixed points (the
// settled arrivals with their records dropped, the identified rows, the
// given-up deletions); a pass without the state (a dry run, or a reference
// pass to check another against) writes nothing and works on copies.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/apply/current_nodes.h"
#include "engine/apply/schedule.h"
#include "engine/decide/guard.h"
#include "engine/decide/identify.h"
#include "engine/decide/merge.h"
#include "engine/decide/selection.h"
#include "engine/detect/known.h"
#include "engine/detect/scan.h"
#include "engine/state/rows.h"
#include "platform/fold.h"
#include "protocol/error.h"
#include "protocol/ops.h"
#include "protocol/skip.h"

namespace tovik {
class Tree;
namespace fsops {
class Dir;
}
namespace state {
class State;
}
}  // namespace tovik

namespace tovik::sync {

// The value that makes a round's new ids deterministic (tests that replay a
// history give one; every other round takes random ids).
using IdSeed = std::array<std::uint8_t, 16>;

// The id the merge gives the next object it makes: a fresh random id; in a
// deterministic round, the first 16 bytes of a BLAKE3 hash over "tovik
// merged object", the round's seed and the running count of ids given so
// far (one more each call), so that equal inputs give equal ids.
ObjectId merged_object_id(const std::optional<IdSeed>& seed, std::uint64_t& counter);

// The kept bases of the state ("kept-base/" records) by object.
using KeptBases = std::map<ObjectId, merge::Shared>;

// The server's tree of a pass: the base the pass started from, borrowed,
// when the journal moved nothing, else a tree of its own (on the heap, so
// the record holding it may move while views borrow it).
class PassTree {
 public:
  PassTree() = default;
  explicit PassTree(const Tree& borrowed) : tree_(&borrowed) {}
  explicit PassTree(std::unique_ptr<Tree> own) : own_(std::move(own)), tree_(own_.get()) {}

  const Tree& operator*() const { return *tree_; }
  const Tree* operator->() const { return tree_; }
  const Tree* get() const { return tree_; }
  explicit operator bool() const { return tree_ != nullptr; }
  bool borrowed() const { return tree_ != nullptr && own_ == nullptr; }

  // The tree to change: a borrowed one is copied first, and what borrowed
  // it before goes on reading the tree it borrowed.
  Tree& to_change();
  // The tree as one of its own, copied when borrowed; this holds none after.
  std::unique_ptr<Tree> take() &&;

 private:
  std::unique_ptr<Tree> own_;
  const Tree* tree_ = nullptr;
};

// The server's tree of a pass and the selection's view of it and of the
// base. The server tree and the view may borrow the caller's base, which
// must outlive them.
struct Views {
  PassTree server;
  // The selection after the held places were checked again.
  selection::Selection selection;
  bool selection_changed = false;
  std::unique_ptr<selection::View> view;
};

// Steps 1 and 2 of a pass: applies the journal to a copy of the server's
// tree it starts after (a refused operation is the error; with no journal
// and no tree to start after, the server's tree is the base, borrowed),
// checks the selection's held places against the disk and the new tree,
// and cuts both trees down to the view; `rows` loses the rows of what went
// out of view.
// The journal starts after `base` unless `server_from` is given: a round
// whose pushed commits moved its base ahead of the journal it has read
// hands over the server's tree it read up to, which becomes the new one.
Result<Views> server_and_view(const fsops::Dir& root, const Tree& base, std::span<const Op> journal,
                              const selection::Selection& selection, Rows& rows,
                              std::unique_ptr<Tree> server_from = nullptr);

// What the arrival step makes of arriving metadata on this file system:
// for the arrivals whose content is here with other metadata, the metadata
// as the disk keeps it.
using ArrivalProbe = std::function<Result<std::map<ObjectId, Metadata>>(
    const identify::Identified&, const identify::ArrivingRecords&)>;

struct DecideInput {
  // The root's folder, at which the twins look.
  const fsops::Dir& root;
  // Where the changed rows are written; none writes nothing.
  state::State* state = nullptr;
  // The pass's trees and view (server_and_view).
  const Views& views;
  const scan::ScanResult& scan;
  // The same scan, when the pass may take its entries rather than copy
  // them; the caller is then done with them.
  scan::ScanResult* scan_to_take = nullptr;
  // The state's rows by device and inode; none compares nothing.
  const scan::KnownRows* known = nullptr;
  // The rows given to decide by device and inode, as they are; none:
  // identification builds its own.
  const state::InodeIndex* by_inode = nullptr;
  identify::CopyIntents copies{};
  identify::ArrivingRecords arriving{};
  std::set<OpId> confirmed{};
  // New objects' ids: identification's and the merge's.
  identify::NewId new_id{};
  std::function<ObjectId()> mint{};
  // None probes nothing: every arrival whose metadata differs stays a
  // change here.
  ArrivalProbe arrivals{};
  // This device's text and the round's time text, for conflict names.
  std::string device{};
  std::string time{};
  // The server lets this device only read the folder.
  bool read_only = false;
  bool allow_mass_delete = false;
  // Go on past a refusal of the guard that stops the round (the reference
  // pass does, to compare all of it).
  bool past_refusal = false;
  // Synced entries counted outside the trees given (the guard's start).
  std::uint64_t counted = 0;
  // Which names the disk takes for one, in place of the system's lookup.
  const platform::FoldRule* fold = nullptr;
  // Keep the local side as identification left it, before the holds.
  bool keep_unheld = false;
};

struct Decided {
  // What identification found; its local side went to the merge, which
  // holds it as `merged->local` (none when the guard stopped the pass).
  identify::Identified identified;
  Rows rows;
  // Arrival records settled in this pass ("arriving/" keys to drop).
  std::vector<ObjectId> settled;
  std::optional<guard::MassDelete> mass_delete;
  // Given up in a read-only folder, and the notes that say so.
  std::vector<ObjectId> given_up;
  // The twins' skips, then the read-only hold's.
  std::vector<Skip> skips;
  // The server's places of the twins, which their skips stand for.
  std::set<Link> twin_places;
  // The read-only notes, each once, in the order made.
  std::vector<std::string> notes;
  // None when the guard stopped the pass.
  std::optional<Merged> merged;
  std::vector<Op> operations;
  // The disk as the merge left it (the local side with the scan's
  // fingerprints), which the local steps start from; none when the guard
  // stopped the pass.
  apply::CurNodes current;
  // Folders whose path the pass changes: old path -> new path.
  std::map<Path, Path> folders_moving;
  // The local side before the twins and read-only holds, when asked for.
  std::optional<LocalSide> unheld;
};

// Puts the kept bases in the view's base tree in place of the nodes the
// stored base has moved on to: the stored base is the server's tree at the
// cursor, as the journal replays on it, while an object whose server change
// was never taken here is still in agreement with its kept node, and what
// is here is a change against that. Only the links at which a row holds
// its object count, as in the view.
void keep_bases(selection::View& view, const KeptBases& kept, const Rows& rows);

// Steps 3 to 13 of a pass, over `rows` (a copy, or the caller's moved in).
Result<Decided> decide(const DecideInput& in, Rows rows);

// Rows of the identified entries: each identified object's row takes what
// the scan saw (fingerprint, content, metadata, flags); its held links stay
// or come from the base view; the rest of the row stays. The ids of the
// rows that changed, ascending.
std::vector<ObjectId> rows_of_identified(Rows& rows, const identify::Identified& identified,
                                         const Tree& base_view);

// Moves the rows of adopted objects to the ids they were adopted as,
// adjusted to the node the new id has in `server`; the rows to store,
// ascending by id, and the old ids to drop.
std::pair<std::vector<ObjectId>, std::vector<ObjectId>> rekey_adopted_rows(
    Rows& rows, const std::map<ObjectId, ObjectId>& adopted, const Tree& server);

// Old path -> new path of the scanned folders whose path the merged tree
// changes; an adopted object is followed under its new id.
std::map<Path, Path> folders_moving(const identify::Identified& identified, const Merged& merged);

}  // namespace tovik::sync
