// What this device leaves out of sync, besides the rules file: server
// objects excluded with `exclude`, local copies kept out by inode, and
// places at which a server object could not be held here. Together they are
// the selection record, stored in the state under "excluded". The selection
// (the record with the root's rules) answers for scanned entries and cuts
// the base and server trees down to what is in view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/decide/rules.h"
#include "engine/fs/fsops.h"
#include "engine/state/inode_index.h"
#include "engine/state/rows.h"
#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/metadata.h"
#include "protocol/name.h"
#include "protocol/tree.h"

namespace tovik::json {
class Reader;
class Writer;
}  // namespace tovik::json

namespace tovik::state {
class State;
}

namespace tovik::selection {

// ---------------------------------------------------------------------------
// The record

// A local copy kept out of sync: what `exclude` left on the disk, or an
// entry the round kept out while its folder moved. Recognised by inode
// (never when `ino` is 0), else by path.
struct KeptCopy {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::optional<Timestamp> btime;
  Path path;  // where it was last seen
  std::optional<ObjectId> was;  // the server object it was when kept

  friend bool operator==(const KeptCopy&, const KeptCopy&) = default;
};

// A server object that this device could not hold at one place.
struct Unheld {
  ObjectId object;
  Link link;
  std::string why;
  bool twin = false;  // the name is taken here by a differently spelled twin

  friend bool operator==(const Unheld&, const Unheld&) = default;
};

// The selection record: excluded objects, kept copies, unheld places.
struct Excluded {
  std::set<ObjectId> objects;
  std::vector<KeptCopy> copies;
  std::vector<Unheld> unheld;

  // The record stored under "excluded" in the state: an empty one when
  // there is none; "read the excluded folders" over a record that does not
  // read; a failure of the state as it is.
  static Result<Excluded> read(state::State& state);

  // Compact JSON, written without fail (a reason that is not UTF-8 is
  // written with U+FFFD); an empty unheld list is left out.
  std::string to_json() const;
  // The three arrays alone, exactly as they stand inside the record (an
  // empty unheld list is `[]` here), for the inputs digest.
  std::string objects_to_json() const;
  std::string copies_to_json() const;
  std::string unheld_to_json() const;

  friend bool operator==(const Excluded&, const Excluded&) = default;
};

// The state's key of the record.
inline constexpr std::string_view kExcludedKey = "excluded";

// The record from a stored value: none is the empty record, a failure of
// the state passes through, a value that does not read fails with the
// context "read the excluded folders".
Result<Excluded> load_excluded(Result<std::optional<std::string>> stored);
// The record from its JSON text.
Result<Excluded> excluded_from_json(std::string_view text);

Result<void> json_read(json::Reader& r, KeptCopy& v);
void json_write(json::Writer& w, const KeptCopy& v);
Result<void> json_read(json::Reader& r, Unheld& v);
void json_write(json::Writer& w, const Unheld& v);
Result<void> json_read(json::Reader& r, Excluded& v);
void json_write(json::Writer& w, const Excluded& v);

// ---------------------------------------------------------------------------
// Inodes

// Whether a kept copy is the entry of a stat record by inode: `ino` not 0,
// device and inode equal, and both birth times absent or equal.
bool same_inode(const KeptCopy& copy, const fsops::Stat& stat);
// Whether a row holds the inode of a stat record (device, inode and birth
// time as above; an inode of 0 is no exception).
bool holds_inode(const Row& row, const fsops::Stat& stat);

// The state's rows with an index by device and inode, built once and then
// looked up by every entry. Refers to the rows, which must outlive it and
// not change meanwhile, and to the index when given one.
class RowsByInode {
 public:
  explicit RowsByInode(const Rows& rows);
  RowsByInode(const Rows& rows, const state::InodeIndex& index) : rows_(&rows), index_(&index) {}

  const Rows& rows() const { return *rows_; }
  // The first row in id order that holds the stat record's inode, leaving
  // out the row of `except`.
  std::optional<ObjectId> holder(const fsops::Stat& stat, const std::optional<ObjectId>& except = {}) const;
  // Every row that holds the stat record's inode, in id order.
  std::vector<ObjectId> holders(const fsops::Stat& stat) const;

 private:
  const Rows* rows_;
  std::unique_ptr<const state::InodeIndex> own_;
  const state::InodeIndex* index_;
};

// ---------------------------------------------------------------------------
// The view

// A tree that is either the caller's, borrowed, or one of the view's own.
// Copies share an own tree.
class TreeRef {
 public:
  explicit TreeRef(const Tree& borrowed) : tree_(&borrowed) {}
  explicit TreeRef(Tree&& own);

  const Tree& operator*() const { return *tree_; }
  const Tree* operator->() const { return tree_; }
  const Tree& get() const { return *tree_; }
  bool borrowed() const { return own_ == nullptr; }

 private:
  std::shared_ptr<const Tree> own_;
  const Tree* tree_;
};

// The base and server trees as this device takes part in them, with what
// was cut away. Lives for one pass; while it borrows the caller's trees it
// must not outlive them.
struct View {
  TreeRef base;
  TreeRef server;
  // Objects with a row and a live node in the base or the server tree that
  // are in view in neither cut tree (their rows were dropped).
  std::vector<ObjectId> gone;
  // Objects with a row whose held links the view widened by their places
  // out of view.
  std::vector<ObjectId> unlinked;
  // Folders in view on the server holding at least one reserved place.
  std::set<ObjectId> holding;
  // Places on the server whose link is out of view: nothing may take them.
  std::set<Link> reserved;
  // Objects live in the server tree and not in the cut one.
  std::set<ObjectId> out;
  // Objects this device excluded while it still holds their rows: in view
  // on the base side at or below an excluded object, and not in view on
  // the server's. They leave this device: what equals the base goes, what
  // differs stays on the disk, out of sync.
  std::set<ObjectId> leaving;

  // Trims the base tree to the links the rows hold their objects at.
  void settle(const Rows& rows);
};

// The filter of the view's gone list: never the root; an object live in
// the server or base tree and live in neither cut tree.
bool gone_filter(const ObjectId& id, const Tree& server, const Tree& base, const Tree& cut_server,
                 const Tree& cut_base);

// ---------------------------------------------------------------------------
// The selection

// What the scan's predicate found of one kept copy.
struct SeenCopy {
  fsops::Stat stat;
  Path path;
  std::size_t copy = 0;  // index into the selection's copies
  bool by_inode = false;  // found by inode, else by path
};

// The notice of an entry `keep_out_what_moves` kept out.
std::string kept_out_notice(const Path& path);

// The record and the root's rules, for one sync. The lists change only
// through the methods below, which say when they did; the round then
// stores the selection.
class Selection {
 public:
  Selection() = default;
  Selection(Excluded record, rules::Rules rules);

  const std::set<ObjectId>& objects() const { return record_.objects; }
  const std::vector<KeptCopy>& copies() const { return record_.copies; }
  const std::vector<Unheld>& unheld() const { return record_.unheld; }
  const rules::Rules& rules() const { return rules_; }
  const Excluded& record() const { return record_; }

  // Writes the record under "excluded".
  Result<void> store(state::State& state) const;

  // The scan's predicate: whether to leave this local entry out. Appends to
  // `seen` the kept copy it recognised.
  bool leaves_out(const Path& path, const fsops::Stat& stat, const View& view, const RowsByInode& rows,
                  std::vector<SeenCopy>& seen) const;
  // The same question without trees or rows.
  bool leaves_out_roughly(const Path& path, const fsops::Stat& stat) const;
  // After a full scan, moves the kept copies to where it found them;
  // whether the copies changed.
  bool follow_copies(const std::vector<SeenCopy>& seen);
  // Drops the unheld places that no longer apply to `tree` or to the disk
  // below the root's folder `root`; whether any was dropped.
  bool recheck_unheld(const fsops::Dir& root, const Tree& tree);
  // Keeps out, as kept copies, the entries the rules left out whose folder
  // moves (`moves`: a folder's path now to its new path) where the rule
  // would no longer match. The paths kept out, in the order of `left_out`.
  std::vector<Path> keep_out_what_moves(const fsops::Dir& root, const std::vector<Path>& left_out,
                                        const std::map<Path, Path>& moves, const RowsByInode& rows);

  // Cuts the trees down to what is in view; drops the rows of the gone
  // objects from `rows` and widens the held links of the unlinked ones.
  View view(const Tree& base, const Tree& server, Rows& rows) const;

 private:
  // The first kept copy that is the stat record's entry by inode, and the
  // first whose path is `path`.
  std::optional<std::size_t> copy_by_inode(const fsops::Stat& stat) const;
  std::optional<std::size_t> copy_at(const Path& path) const;
  void index_copies();
  void append_copy(KeptCopy copy);

  Excluded record_;
  rules::Rules rules_;
  // Kept copies by inode (ino not 0) and by path: indexes ascending.
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> copies_by_ino_;
  std::map<Path, std::size_t> copies_by_path_;
};

}  // namespace tovik::selection
