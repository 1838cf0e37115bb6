/*
 * Decides what part of the earlier tree a scan may reuse. The constructor works in three stages,
 * each fed by the one before: objects that cannot be relied on, the folders whose child lists they
 * may affect, and the ancestors of those folders. takes_all_but() answers from these sets, while
 * quiet() compares a folder with its recorded digest, and children() and node() rebuild entries
 * from the ledger. agreed_elsewhere() works on a scan result and gathers earlier paths that differ
 * from where the scan found things.
 */
#include "engine/incr/word.h"

#include <algorithm>
#include <utility>

#include "engine/fs/fsops.h"
#include "engine/incr/digest.h"

namespace tovik::incr {
namespace {

// How far the walks up the tree go: names of a path, steps above a folder.
constexpr std::size_t kMostNames = 4096;
// A folder 4096 names deep reaches the root at step 4096, within this cap, so the cap cannot cut
// short a chain that path_of() accepts.
constexpr std::size_t kMostSteps = 4097;

const ObjectId kRoot{};

// Every ledger object with more than one link record.
void add_linked_twice(const Ledger& ledger, std::unordered_set<ObjectId, Fx>& out) {
  for (std::uint32_t slot = 0; slot < ledger.size(); ++slot) {
    const std::uint32_t from = ledger.link_offsets[slot];
    const std::uint32_t to = ledger.link_offsets[slot + 1];
    // The records of a slot fill the span between its offset and the next slot's. If they run from
    // 40 to 90 and the first ends at 64, another follows and the object is taken; an empty span
    // has no record to read.
    if (from < to && ledger.record_at(from).end < to) out.insert(ledger.ids[slot]);
  }
}

// Every ledger object whose Seen shares its device and inode with another
// slot's: run by run of equal inode numbers in the inode index.
void add_shared_inodes(const Ledger& ledger, std::unordered_set<ObjectId, Fx>& out) {
  const auto& inos = ledger.inode_inos;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> run;
  for (std::size_t k = 0; k < inos.size();) {
    std::size_t end = k + 1;
    while (end < inos.size() && inos[end] == inos[k]) ++end;
    if (end - k >= 2) {
      run.clear();
      for (std::size_t i = k; i < end; ++i)
        if (auto at = ledger.inode_of(ledger.inode_slots[i])) run.emplace_back(at->first, ledger.inode_slots[i]);
      // The index groups by inode number alone, so sorting brings equal devices together and only
      // neighbours need comparing. Of devices 1, 1 and 2 in a run, the first two slots are shared
      // and the third is not.
      std::sort(run.begin(), run.end());
      for (std::size_t i = 0; i < run.size(); ++i) {
        const bool same_before = i > 0 && run[i - 1].first == run[i].first;
        const bool same_after = i + 1 < run.size() && run[i + 1].first == run[i].first;
        if (same_before || same_after) out.insert(ledger.ids[run[i].second]);
      }
    }
    k = end;
  }
}

}  // namespace

// Climbs from the object to the root, collecting names leaf first and reversing them at the end;
// the root itself gives an empty path.
std::optional<Path> Word::path_of(const Before& before, const ObjectId& id) {
  Path names;
  ObjectId at = id;
  while (at != kRoot) {
    // The cap also ends the climb should parents form a loop.
    if (names.size() >= kMostNames) return std::nullopt;
    std::vector<Link> links = before.links_of(at);
    if (links.size() != 1) return std::nullopt;
    names.push_back(std::move(links[0].name));
    at = links[0].parent;
  }
  std::reverse(names.begin(), names.end());
  return names;
}

Word::Word(const Before& before, const std::set<ObjectId>& extra, bool mark_relinked) : before_(before) {
  const Ledger& ledger = before.ledger;
  const Journal& journal = before.journal;
  unquiet_.insert(before.dirty.begin(), before.dirty.end());
  unquiet_.insert(journal.touched.begin(), journal.touched.end());
  unquiet_.insert(extra.begin(), extra.end());
  add_linked_twice(ledger, unquiet_);
  add_shared_inodes(ledger, unquiet_);

  std::unordered_set<ObjectId, Fx> relinked;
  for (const ObjectId& o : unquiet_) {
    // Parents come from several records because these can disagree after a move: the folder an
    // object left and the one it entered both have a changed list of children, and missing either
    // would let the scan take a stale list.
    for (const Link& l : before.links_of(o)) open_.insert(l.parent);
    if (auto slot = ledger.slot_of(o)) {
      // Every record's parent, whether or not its name is valid.
      const std::uint32_t to = ledger.link_offsets[*slot + 1];
      for (std::uint32_t at = ledger.link_offsets[*slot]; at < to;) {
        const LinkRecord rec = ledger.record_at(at);
        open_.insert(rec.parent_id());
        at = rec.end;
      }
    }
    if (auto it = journal.links.find(o); it != journal.links.end())
      for (const Link& l : it->second) open_.insert(l.parent);
    if (auto it = before.rows.find(o); it != before.rows.end()) {
      if (it->second.held)
        for (const Link& l : *it->second.held) open_.insert(l.parent);
      if (it->second.synced)
        for (const Link& l : it->second.synced->links) open_.insert(l.parent);
    }
    if (before.kind_of(o) == ObjectKind::Dir) {
      open_.insert(o);
      if (mark_relinked && journal.relinked.contains(o)) relinked.insert(o);
    }
  }
  for (const auto& [parent, _] : journal.added) open_.insert(parent);
  open_.insert(kRoot);

  for (const ObjectId& p : open_) {
    ObjectId at = p;
    for (std::size_t steps = 0;; ++steps) {
      // A folder already marked ends the climb, since an earlier climb went on from there; folders
      // that share ancestors walk them once.
      if (!on_path_.insert(at).second || at == kRoot || steps >= kMostSteps) break;
      const std::vector<Link> links = before.links_of(at);
      if (links.size() != 1) break;
      at = links[0].parent;
    }
    if (auto path = path_of(before, p)) open_paths_[std::move(*path)] = relinked.contains(p);
  }
}

std::optional<ObjectId> Word::object_at(const ObjectId& parent, const Name& name, const fsops::Stat& stat) {
  return before_.ledger.first_at_inode_linked(stat.dev, stat.ino, parent, name.view());
}

bool Word::quiet(const ObjectId& folder, scan::Scanned& node) {
  const Ledger& ledger = before_.ledger;
  // Cleared first so that each refusal leaves both fields at zero.
  node.holds_excluded = 0;
  node.only_excluded = 0;
  if (before_.dirty.contains(folder) || before_.journal.touched.contains(folder)) return false;
  const auto slot = ledger.slot_of(folder);
  if (!slot) return false;
  const auto seen = ledger.seen_at(*slot);
  if (!seen || static_cast<ObjectKind>(ledger.kinds[*slot]) != ObjectKind::Dir) return false;
  if (seen->fp.dev != node.fp.dev || seen->fp.ino != node.fp.ino) return false;
  if (ledger.count_at_inode(seen->fp.dev, seen->fp.ino) != 1 || ledger.link_count(*slot) != 1) return false;
  if (!seen->digest) return false;
  constexpr std::pair<std::uint8_t, std::uint8_t> kFlags[] = {{0, 0}, {1, 0}, {1, 1}};
  // The digest is tried with each pair of flags in turn, and on a match the pair that gave it
  // stays set on the node for the caller.
  for (const auto& [holds, only] : kFlags) {
    node.holds_excluded = holds;
    node.only_excluded = only;
    if (digest(node) == *seen->digest) return true;
  }
  node.holds_excluded = 0;
  node.only_excluded = 0;
  return false;
}

bool Word::takes_all_but(const ObjectId& folder, const std::set<Name>& taken) {
  if (open_.contains(folder) || unquiet_.contains(folder)) return false;
  const Ledger& ledger = before_.ledger;
  std::optional<std::uint32_t> previous;
  for (const LinkPair& p : ledger.children_of(folder)) {
    if (previous == p.slot) continue;
    previous = p.slot;
    // A child is passed over only when each of its names under this folder is in taken. With taken
    // holding a, a child linked here as a is skipped, but one linked as both a and b still has to
    // pass the check below, as does one with an invalid name.
    bool all_taken = !taken.empty();
    if (all_taken) {
      const std::uint32_t to = ledger.link_offsets[p.slot + 1];
      for (std::uint32_t at = ledger.link_offsets[p.slot]; at < to && all_taken;) {
        const LinkRecord rec = ledger.record_at(at);
        if (rec.under(folder) && (Name::check(rec.name) || !taken.contains(Name::trusted(rec.name))))
          all_taken = false;
        at = rec.end;
      }
    }
    if (all_taken) continue;
    const ObjectId& child = ledger.ids[p.slot];
    // A child on the way to an open folder blocks the answer too, because something beneath it has
    // to be listed.
    if (unquiet_.contains(child) || on_path_.contains(child)) return false;
  }
  return true;
}

bool Word::has_child(const ObjectId& parent, const Name& name) {
  return !objects_linked_at(before_.ledger, parent, name.view()).empty();
}

std::vector<scan::Child> Word::children(const ObjectId& folder) {
  const Ledger& ledger = before_.ledger;
  std::vector<scan::Child> out;
  std::optional<std::uint32_t> previous;
  for (const LinkPair& p : ledger.children_of(folder)) {
    if (previous == p.slot) continue;
    previous = p.slot;
    const auto at_inode = ledger.inode_of(p.slot);
    if (!at_inode) continue;
    const bool is_folder = static_cast<ObjectKind>(ledger.kinds[p.slot]) == ObjectKind::Dir;
    const std::uint32_t to = ledger.link_offsets[p.slot + 1];
    for (std::uint32_t at = ledger.link_offsets[p.slot]; at < to;) {
      const LinkRecord rec = ledger.record_at(at);
      // Each valid link under the folder gives its own child, so an object with two names here
      // appears twice with the same id and slot.
      if (rec.under(folder) && !Name::check(rec.name))
        out.push_back(scan::Child{std::string(rec.name), ledger.ids[p.slot], at_inode->first, at_inode->second,
                                  p.slot, is_folder});
      at = rec.end;
    }
  }
  return out;
}

std::optional<scan::Scanned> Word::node(const ObjectId& id, const Path& path) {
  const auto slot = before_.ledger.slot_of(id);
  if (!slot) return std::nullopt;
  auto seen = before_.ledger.seen_at(*slot);
  if (!seen) return std::nullopt;
  scan::Scanned out;
  out.fp = seen->fp;
  // The ledger keeps no metadata: every field zero, absent or empty.
  out.metadata.time_precision_ns = 0;
  out.content = std::move(seen->content);
  out.paths = {path};
  return out;
}

std::vector<Path> Word::agreed_elsewhere(const scan::ScanResult& result) {
  const Ledger& ledger = before_.ledger;
  const auto path_of = [this](const ObjectId& id) { return Word::path_of(before_, id); };
  std::vector<Path> out;
  auto append = [&](std::vector<Path> more) {
    for (Path& p : more) out.push_back(std::move(p));
  };
  for (std::size_t i = 0; i < result.entries.size(); ++i) {
    const auto& entry = result.entries[i];
    // Without a slot table an entry's own index is its slot number.
    const std::uint32_t slot = result.slots ? (*result.slots)[i] : static_cast<std::uint32_t>(i);
    if (!entry || slot >= result.walked_slots) continue;
    append(ledger.folders_elsewhere(entry->fp.dev, entry->fp.ino, path_of, entry->paths));
  }
  std::vector<std::uint32_t> rows;
  for (const scan::Quiet& q : result.quiet) {
    if (q.slot >= result.walked_slots) continue;
    const auto slot = ledger.slot_of(q.id);
    const auto seen = slot ? ledger.seen_at(*slot) : std::nullopt;
    if (!seen) continue;
    // An object whose inode is not shared needs only its folder's path compared, which the last
    // loop does; for a shared inode the ledger is asked about other folders.
    if (!ledger.shared_inode(seen->fp.dev, seen->fp.ino)) {
      rows.push_back(q.folder);
      continue;
    }
    Path path = result.folder_path(q.folder);
    if (const auto links = ledger.slot_links(*slot); !links.empty()) path.push_back(links[0].name);
    append(ledger.folders_elsewhere(seen->fp.dev, seen->fp.ino, path_of, std::vector<Path>{std::move(path)}));
  }
  for (std::uint32_t row : rows) {
    const auto& id = result.folders[row].id;
    if (!id) continue;
    auto path = path_of(*id);
    // A folder known before as docs/old and scanned as docs/new adds docs/old; an unmoved folder
    // adds nothing. One folder can be added several times, once for each quiet record that was
    // deferred to this loop.
    if (path && *path != result.folder_path(row)) out.push_back(std::move(*path));
  }
  return out;
}

}  // namespace tovik::incr
