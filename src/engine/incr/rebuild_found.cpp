/*
 * Tells what a scan found of an object, and which scanned entries may pass as quiet. Lookups by id
 * work over a whole scan's entries or over a classified scan, where an object is either a full
 * entry or a quiet record. For a quiet record the entry is put together again and compared with
 * the witness the scan recorded. The sieve goes the other way, from a scanned entry to an id,
 * through glanced rows sorted by inode, and then tests that id against the skeleton and its row.
 */
#include "engine/incr/rebuild_found.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "engine/incr/agreement.h"
#include "engine/incr/classified.h"
#include "engine/incr/digest.h"
#include "engine/incr/ledger.h"

namespace tovik::rebuild {
namespace {

// The witness the scan recorded for a quiet record, if it kept one.
const scan::Witness* recorded_witness(const scan::ScanResult& scan, std::uint32_t quiet) {
  return quiet < scan.witnesses.size() ? &scan.witnesses[quiet] : nullptr;
}

// The finding of a scanned slot of a classified scan.
Finding scanned_at(const incr::Classified& classified, std::uint32_t entry) {
  if (const scan::Scanned* node = classified.node(entry)) return node;
  return Absent{};
}

}  // namespace

// ---------------------------------------------------------------------------
// A whole scan

std::size_t PathHash::operator()(std::span<const Name> names) const noexcept {
  // The multiplication before each xor makes the order of the names count, so a/b and b/a get
  // different hashes but for chance collisions.
  std::uint64_t h = names.size();
  for (const Name& n : names) {
    const std::string_view v = n.view();
    h = h * 0x9e37'79b9'7f4a'7c15ull ^
        keyed_hash::siphash(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()),
                            keyed_hash::process_key());
  }
  return static_cast<std::size_t>(h);
}

DirMap dir_at(const std::vector<scan::Scanned>& entries) {
  DirMap out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].content.is_dir()) continue;
    for (const Path& p : entries[i].paths) out[p] = i;
  }
  return out;
}

std::unordered_map<ObjectId, std::size_t, incr::Fx> node_of(const std::vector<std::optional<ObjectId>>& ids) {
  std::unordered_map<ObjectId, std::size_t, incr::Fx> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // If an id stands twice, the later index replaces the earlier.
    if (ids[i]) out[*ids[i]] = i;
  }
  return out;
}

// Entry i belongs to id i. The two maps are built from the members and not from the parameters,
// which have been moved from by then, so `entries_` and `ids_` have to be initialised before them.
Places::Places(std::vector<scan::Scanned> entries, std::vector<std::optional<ObjectId>> ids)
    : entries_(std::move(entries)), ids_(std::move(ids)), dirs_(dir_at(entries_)), nodes_(node_of(ids_)) {}

Finding Places::found(const ObjectId& id, const Row&) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end() || it->second >= entries_.size()) return Absent{};
  return &entries_[it->second];
}

std::optional<std::vector<Link>> Places::links_of(const scan::Scanned& entry) const {
  std::vector<Link> out;
  out.reserve(entry.paths.size());
  for (const Path& p : entry.paths) {
    if (p.empty()) return std::nullopt;
    // A path of one name lies in the root, whose id is the default one. For a/b/c the folder a/b
    // is looked up, and the link is its id with the name c.
    if (p.size() == 1) {
      out.emplace_back(ObjectId{}, p.back());
      continue;
    }
    auto dir = dirs_.find(std::span<const Name>(p.data(), p.size() - 1));
    // One path whose folder is unknown or has no id voids the whole answer; judge then reports
    // other names.
    if (dir == dirs_.end() || dir->second >= ids_.size() || !ids_[dir->second]) return std::nullopt;
    out.emplace_back(*ids_[dir->second], p.back());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// The classified scan of a rebuilding round

Finding RowFound::found(const ObjectId& id, const Row& row) const {
  auto slot = classified_.slot_of(id);
  if (!slot) return Absent{};
  if (slot->tag == scan::Slot::kEntry) return scanned_at(classified_, slot->index);
  const scan::ScanResult& scan = *classified_.scan;
  const scan::Witness* recorded = recorded_witness(scan, slot->index);
  auto at = skeleton_.slot_of(id);
  if (!recorded || !at) return Absent{};
  const std::vector<Link> links = skeleton_.slot_links(*at);
  if (links.empty()) return Absent{};

  // A quiet slot has no full entry, so one is assembled: the folder from the scan, the name from
  // the base's first link and the rest from the row.
  scan::Scanned entry;
  entry.fp = row.fp;
  entry.content = row.content;
  if (!row.content.file()) entry.metadata = row.scan;
  Path path = scan.folder_path(scan.quiet[slot->index].folder);
  path.push_back(links.front().name);
  entry.paths.push_back(std::move(path));

  if (entry.content.file()) {
    if (incr::witness(entry) != *recorded) return std::string(kOtherFile);
    return entry;
  }
  // The row does not supply these two flags, so three pairs are tried until one gives the recorded
  // witness. The pair 0, 1 is not among them; if none fits, the object was read otherwise.
  for (const auto& [holds, only] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{1, 1}}) {
    entry.holds_excluded = static_cast<std::uint8_t>(holds);
    entry.only_excluded = static_cast<std::uint8_t>(only);
    if (incr::witness(entry) == *recorded) return entry;
  }
  return std::string(kReadOtherwise);
}

std::optional<std::vector<Link>> RowFound::links_of(const scan::Scanned& entry) const {
  return classified_.links_of_paths(entry.paths);
}

// ---------------------------------------------------------------------------
// The glanced rows

Glanced::Glanced(state::Glances rows, std::set<ObjectId> leave_out)
    : rows_(std::move(rows)), leave_out_(std::move(leave_out)) {
  // Sorted by inode, then device, then position in `rows_`. The inodes go into an array of their
  // own for the binary search, with `positions_` in step to lead back to the row. Left-out rows
  // are missing here, though row_of still finds them.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> keys;
  keys.reserve(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (leave_out_.count(rows_[i].first)) continue;
    keys.emplace_back(rows_[i].second.fp.ino, rows_[i].second.fp.dev, static_cast<std::uint32_t>(i));
  }
  std::sort(keys.begin(), keys.end());
  inos_.reserve(keys.size());
  positions_.reserve(keys.size());
  for (const auto& [ino, dev, at] : keys) {
    inos_.push_back(ino);
    positions_.push_back(at);
  }
}

std::optional<ObjectId> Glanced::provisional(const scan::Scanned& entry) const {
  const Fingerprint& fp = entry.fp;
  const ObjectKind kind = entry.content.kind();
  // Pairs compare by `exact` first and then by id. An exact match with id 3 beats an inexact one
  // with id 9, and of two exact ones with ids 3 and 5 the 5 wins, in whatever order they are met.
  std::optional<std::pair<bool, ObjectId>> best;
  for (auto it = std::lower_bound(inos_.begin(), inos_.end(), fp.ino); it != inos_.end() && *it == fp.ino; ++it) {
    const auto& [id, row] = rows_[positions_[static_cast<std::size_t>(it - inos_.begin())]];
    if (row.fp.dev != fp.dev || row.content.kind() != kind || row.fp.btime != fp.btime) continue;
    const bool exact = row.fp.size == fp.size && row.fp.mtime == fp.mtime && row.fp.ctime == fp.ctime;
    const std::pair<bool, ObjectId> candidate{exact, id};
    if (!best || *best < candidate) best = candidate;
  }
  if (!best) return std::nullopt;
  return best->second;
}

std::optional<state::Known> Glanced::known(std::uint64_t dev, std::uint64_t ino) const {
  const state::Glance* last = nullptr;
  for (auto it = std::lower_bound(inos_.begin(), inos_.end(), ino); it != inos_.end() && *it == ino; ++it) {
    const state::Glance& row = rows_[positions_[static_cast<std::size_t>(it - inos_.begin())]].second;
    // Several rows may share an inode and device; the one latest in `rows_` wins, as equal keys
    // were sorted by position.
    if (row.fp.dev == dev) last = &row;
  }
  if (!last) return std::nullopt;
  return last->known();
}

const state::Glance* Glanced::row_of(const ObjectId& id) const {
  // Relies on `rows_` being in ascending id order.
  auto it = std::lower_bound(rows_.begin(), rows_.end(), id,
                             [](const std::pair<ObjectId, state::Glance>& r, const ObjectId& v) { return r.first < v; });
  if (it == rows_.end() || it->first != id) return nullptr;
  return &it->second;
}

// ---------------------------------------------------------------------------
// The sieve of a rebuilding round

std::optional<ObjectId> RowSieve::quiet(const std::optional<ObjectId>& parent, const scan::Scanned& entry) {
  // An entry with several paths is never quiet: one known parent and one name are what the
  // skeleton's only link is compared with.
  if (!parent || entry.paths.size() != 1 || entry.paths[0].empty()) return std::nullopt;
  auto p = glanced_.provisional(entry);
  if (!p) return std::nullopt;
  const state::Glance* row = glanced_.row_of(*p);
  if (!row || glanced_.leave_out().count(*p)) return std::nullopt;
  auto slot = skeleton_.slot_of(*p);
  if (!slot || static_cast<ObjectKind>(skeleton_.kinds[*slot]) != entry.content.kind() ||
      !skeleton_.slot_has_only_link(*slot, *parent, entry.paths[0].back().view()))
    return std::nullopt;
  if (row->fp.dev != entry.fp.dev || row->fp.ino != entry.fp.ino || !(row->content == entry.content))
    return std::nullopt;
  // A file needs its row to vouch for the new fingerprint; anything else needs an equal one and a
  // whole read that was not racy.
  if (entry.content.file()) {
    if (!row->known().vouches_for(entry.fp)) return std::nullopt;
  } else if (!(entry.fp == row->fp) || entry.racy || entry.incomplete) {
    return std::nullopt;
  }
  return p;
}

std::optional<scan::Witness> RowSieve::witness(const scan::Scanned& entry) { return incr::witness(entry); }

// ---------------------------------------------------------------------------
// Display paths

Result<std::map<ObjectId, std::string>> paths_of(state::State& state, const std::vector<ObjectId>& ids) {
  // The nodes of the ids and of every folder above them, a level at a time.
  Tree::Nodes nodes;
  std::vector<ObjectId> wanted = ids;
  // A level holds the nodes wanted now; the parents of their first links make up the next. Folders
  // already loaded are not asked for again, so even a loop among parents comes to an end.
  while (!wanted.empty()) {
    std::map<ObjectId, Node> level = TOVIK_TRY(state.nodes_of(wanted));
    wanted.clear();
    for (auto& [id, node] : level) {
      if (!node.links.empty()) {
        const ObjectId& up = node.links.begin()->parent;
        if (up != ObjectId{} && !nodes.count(up) && !level.count(up)) wanted.push_back(up);
      }
    }
    // Merged after the loop, which still looks parents up in `level`; merging takes out the nodes
    // it hands over.
    nodes.merge(level);
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  }
  const Tree tree = Tree::from_nodes(std::move(nodes));
  std::map<ObjectId, std::string> out;
  for (const ObjectId& id : ids) {
    std::optional<Path> path;
    if (const Node* node = tree.get_live(id); node && !node->links.empty())
      path = tree.path_of_link(*node->links.begin());
    out[id] = path ? scan::display_path(*path) : "the object " + id.to_string();
  }
  return out;
}

}  // namespace tovik::rebuild

namespace tovik::incr {

rebuild::Finding Sifted::found(const ObjectId& id, const Row& row) const {
  auto slot = classified_.slot_of(id);
  if (!slot) return rebuild::Absent{};
  if (slot->tag == scan::Slot::kEntry) return rebuild::scanned_at(classified_, slot->index);
  const scan::ScanResult& scan = *classified_.scan;
  auto rebuilt = again(ledger_, scan, scan.quiet[slot->index], row);
  auto* entry = std::get_if<scan::Scanned>(&rebuilt);
  if (!entry) return std::string(rebuild::kReadOtherwise);
  const scan::Witness* recorded = rebuild::recorded_witness(scan, slot->index);
  // Without a recorded witness the rebuilt entry stands as it is, whereas RowFound answers Absent
  // in that case.
  if (recorded && witness(*entry) != *recorded)
    return std::string(entry->content.file() ? rebuild::kOtherFile : rebuild::kReadOtherwise);
  return std::move(*entry);
}

std::optional<std::vector<Link>> Sifted::links_of(const scan::Scanned& entry) const {
  return classified_.links_of_paths(entry.paths);
}

}  // namespace tovik::incr
