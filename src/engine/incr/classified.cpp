/*
 * Matches a scan against the ledger and the stored state to tell what stayed put from what the
 * round must look at. Placement comes first: it gives entries a provisional object and builds the
 * lookup tables by id, slot and folder that the later steps and the query methods search.
 * Classification then digests the walked entries, runs the quiet test and after it the in-place
 * test, which reads the quiet marks. Both tests run on parallel workers that only read shared
 * data; their results are merged on the calling thread, and the open sets are filled last.
 */
#include "engine/incr/classified.h"

#include <algorithm>
#include <sstream>

#include "engine/detect/par_map.h"
#include "engine/incr/before.h"
#include "engine/incr/digest.h"
#include "engine/incr/ledger.h"
#include "engine/incr/sorting.h"

namespace tovik::incr {
namespace {

// Entries are digested in groups this long, handed out to the workers.
constexpr std::size_t kDigestGroup = 16384;

// The folder row holding the path's last name.
std::optional<std::uint32_t> parent_row(const scan::ScanResult& scan, const Path& path) {
  // An empty path has no last name to drop, and stepping back from its end would be undefined. For
  // a/b/c the row looked up is that of a/b.
  if (path.empty()) return std::nullopt;
  const Path parent(path.begin(), path.end() - 1);
  return scan.folder_at(parent);
}

// The parallel map hands its workers spans of items, not positions. Mapping over 0, 1, ..., n-1
// gives them the entry number they need to read ids, digests and quiet side by side.
std::vector<std::uint32_t> indexes(std::size_t n) {
  std::vector<std::uint32_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint32_t>(i);
  return out;
}

// -- Debug forms for explain.

std::string quoted(std::string_view bytes) { return "\"" + name::display_bytes(bytes) + "\""; }

std::string timestamp_text(const Timestamp& t) {
  return "Timestamp { sec: " + std::to_string(t.sec) + ", nsec: " + std::to_string(t.nsec) + " }";
}

std::string fingerprint_text(const Fingerprint& fp) {
  return "Fingerprint { dev: " + std::to_string(fp.dev) + ", ino: " + std::to_string(fp.ino) +
         ", size: " + std::to_string(fp.size) + ", mtime: " + timestamp_text(fp.mtime) +
         ", ctime: " + timestamp_text(fp.ctime) +
         ", btime: " + (fp.btime ? "Some(" + timestamp_text(*fp.btime) + ")" : std::string("None")) + " }";
}

std::string content_text(const Content& c) {
  if (const auto* f = c.file()) return "File { size: " + std::to_string(f->size) + ", manifest: " + f->manifest.to_string() + " }";
  if (const auto* l = c.symlink()) return "Symlink { target: " + quoted(l->target) + " }";
  return "Dir";
}

std::string hash_text(const std::optional<Hash>& h) { return h ? "Some(" + h->to_string() + ")" : "None"; }

std::string links_text(std::span<const Link> links) {
  std::string out = "[";
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (i) out += ", ";
    out += "Link { parent: " + links[i].parent.to_string() + ", name: " + quoted(links[i].name.view()) + " }";
  }
  return out + "]";
}

// Each optional level is spelled out as Some(...) or None. The last closing text shuts both the
// Entry and its Some whichever branch ran, so an entry without a Seen ends in "seen: None })".
std::string entry_text(const std::optional<Entry>& e) {
  if (!e) return "None";
  std::string out = "Some(Entry { kind: " + std::string(kind_text(e->kind)) + ", links: " + links_text(e->links) + ", seen: ";
  if (e->seen) {
    out += "Some(Seen { fp: " + fingerprint_text(e->seen->fp) + ", content: " + content_text(e->seen->content) +
           ", digest: " + hash_text(e->seen->digest) + " })";
  } else {
    out += "None";
  }
  return out + " })";
}

}  // namespace

std::string entry_debug(const std::optional<Entry>& entry) { return entry_text(entry); }
std::string links_debug(std::span<const Link> links) { return links_text(links); }

std::uint32_t Classified::position(std::uint32_t entry) const {
  if (scan->slots && entry < scan->slots->size()) return (*scan->slots)[entry];
  return entry;
}

// An index past the end gives null just like an empty place, so callers need one check. The
// pointer leads into the scan's own entries and is good only as long as those stay as they are.
const scan::Scanned* Classified::node(std::uint32_t entry) const {
  if (entry >= scan->entries.size() || !scan->entries[entry]) return nullptr;
  return &*scan->entries[entry];
}

std::optional<ObjectId> Classified::folder_of(const Path& path) const {
  const auto row = parent_row(*scan, path);
  if (!row) return std::nullopt;
  // Row 0 is the root and is answered before its node slot is read, so it needs no record of its
  // own. Its id is the default ObjectId, the one leaves_open tests for as well.
  if (*row == 0) return ObjectId{};
  const scan::Slot& s = scan->folders[*row].node;
  // A folder that was scanned as an entry has whatever id placement gave it, which may be none;
  // its children then have no known parent and cannot pass as quiet.
  if (s.tag == scan::Slot::kEntry) return s.index < ids.size() ? ids[s.index] : std::nullopt;
  if (s.tag == scan::Slot::kQuiet) return scan->quiet[s.index].id;
  return std::nullopt;
}

std::optional<std::vector<Link>> Classified::links_of_paths(std::span<const Path> paths) const {
  std::vector<Link> out;
  out.reserve(paths.size());
  for (const Path& p : paths) {
    auto parent = folder_of(p);
    if (!parent) return std::nullopt;
    // Taking the last name is sound here because folder_of has already turned an empty path away.
    out.emplace_back(*parent, p.back());
  }
  // Sorting must come before the removal of repeats, since unique drops only equal neighbours. The
  // sorted form is also what the quiet test hands to the ledger for comparison.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<scan::Slot> Classified::slot_of(const ObjectId& id) const {
  if (auto it = entry_by_id.find(id); it != entry_by_id.end()) return scan::Slot::entry(it->second);
  // The binary search relies on placement having sorted vouched by object id. An entry with the
  // same id wins over a quiet record because the map is asked first.
  auto it = std::lower_bound(vouched.begin(), vouched.end(), id,
                             [&](std::uint32_t q, const ObjectId& x) { return scan->quiet[q].id < x; });
  if (it != vouched.end() && scan->quiet[*it].id == id) return scan::Slot::quiet(*it);
  return std::nullopt;
}

std::vector<Path> Classified::folder_paths(const scan::Slot& slot) const {
  if (slot.tag == scan::Slot::kEntry) {
    const scan::Scanned* n = node(slot.index);
    return n ? n->paths : std::vector<Path>{};
  }
  if (slot.tag == scan::Slot::kQuiet) return {scan->folder_path(scan->quiet[slot.index].folder)};
  return {};
}

std::optional<Path> Classified::path_of_folder_node(const scan::Slot& slot) const {
  if (slot.tag == scan::Slot::kEntry) {
    const scan::Scanned* n = node(slot.index);
    if (!n || n->paths.empty()) return std::nullopt;
    return n->paths.front();
  }
  if (slot.tag == scan::Slot::kQuiet) {
    // A quiet record's folder field names the row it lies in, not the row it is. The path of the
    // folder itself therefore comes from folder_by_slot, and a record that has no row of its own
    // gives none.
    auto it = folder_by_slot.find(slot);
    if (it == folder_by_slot.end()) return std::nullopt;
    return scan->folder_path(it->second);
  }
  return std::nullopt;
}

bool Classified::leaves_open(const ObjectId& id, const std::set<ObjectId>& also) const {
  if (id == ObjectId{} || open.contains(id) || also.contains(id)) return true;
  const auto slot = slot_of(id);
  if (!slot) return false;
  // Entry indexes and slot numbers differ once the scan has a slot list, so both kinds of slot are
  // turned into slot numbers before the comparison. With walked_slots at 100, slot 99 is not open
  // on this ground and slot 100 is. An id the scan does not hold was answered false above.
  const std::uint32_t at =
      slot->tag == scan::Slot::kEntry ? position(slot->index) : scan->quiet[slot->index].slot;
  return at >= scan->walked_slots;
}

std::size_t Classified::quiet_outside(const std::set<ObjectId>& objects) const {
  std::size_t n = 0;
  // The quiet marks run parallel to ids. After placement alone they are empty, and the count then
  // covers just the quiet records below.
  for (std::size_t i = 0; i < quiet.size(); ++i)
    if (quiet[i] && ids[i] && !objects.contains(*ids[i])) ++n;
  for (const scan::Quiet& q : scan->quiet)
    if (!objects.contains(q.id)) ++n;
  return n;
}

std::optional<std::string> Classified::misidentified(const Ledger& ledger,
                                                     const std::map<std::uint32_t, scan::Slot>& slots,
                                                     const std::map<ObjectId, scan::Scanned>& identified) const {
  // The map is walked by ascending slot number, so the message names the lowest slot that
  // disagrees. The quiet marks are indexed by entry, so classification must have filled them
  // before this is called.
  for (const auto& [number, slot] : slots) {
    ObjectId id;
    std::uint64_t dev = 0, ino = 0;
    Path path;
    if (slot.tag == scan::Slot::kEntry) {
      const scan::Scanned* n = node(slot.index);
      if (!n || !ids[slot.index]) continue;
      // Folders are checked even when they are not quiet: folder_of used their provisional id as
      // the parent when the entries inside them were compared, so a different id would undo those
      // answers too.
      if (!quiet[slot.index] && !n->content.is_dir()) continue;
      id = *ids[slot.index];
      dev = n->fp.dev;
      ino = n->fp.ino;
      if (!n->paths.empty()) path = n->paths.front();
    } else if (slot.tag == scan::Slot::kQuiet) {
      const scan::Quiet& q = scan->quiet[slot.index];
      id = q.id;
      const auto at = ledger.slot_of(id);
      // The inode of a quiet record is taken from what the ledger last saw. Without a ledger slot
      // or a Seen there is nothing to compare, and the record is passed over.
      if (!at) continue;
      const auto seen = ledger.seen_at(*at);
      if (!seen) continue;
      dev = seen->fp.dev;
      ino = seen->fp.ino;
      const auto links = ledger.links_of(id);
      if (links && !links->empty()) {
        path = scan->folder_path(q.folder);
        path.push_back(links->front().name);
      }
    } else {
      continue;
    }
    // An object that identification did not make at all counts as a mismatch, the same as one
    // found at another device or inode.
    auto it = identified.find(id);
    if (it == identified.end() || it->second.fp.dev != dev || it->second.fp.ino != ino)
      return scan::display_path(path) + " was not identified as the object its inode says";
  }
  return std::nullopt;
}

std::string Classified::explain(const Before& before, const ObjectId& id, const std::set<ObjectId>& objects,
                                const std::set<ObjectId>& walked) const {
  auto yes = [](bool b) { return b ? "true" : "false"; };
  std::string out = id.to_string() + ": in the set " + yes(objects.contains(id)) + " (decided " +
                    yes(walked.contains(id)) + "), dirty " + yes(before.dirty.contains(id)) +
                    ", named by the journal " + yes(before.journal.touched.contains(id)) + ", ledger " +
                    entry_text(before.ledger.entry(id)) + ", ";
  const auto slot = slot_of(id);
  if (!slot) return out + "no node by inode";
  if (slot->tag == scan::Slot::kQuiet) {
    const scan::Quiet& q = scan->quiet[slot->index];
    return out + "node " + std::to_string(q.slot) + " quiet in " + scan::display_path(scan->folder_path(q.folder));
  }
  const std::uint32_t i = slot->index;
  const scan::Scanned* n = node(i);
  std::string paths = "[";
  std::optional<Hash> digest;
  std::string fp = "None", racy = "0";
  std::optional<std::vector<Link>> links;
  if (n) {
    for (std::size_t k = 0; k < n->paths.size(); ++k) paths += (k ? ", " : "") + quoted(scan::display_path(n->paths[k]));
    // The digests made during classification are not kept, so this one is computed afresh for the
    // line. The links read None when the folder of at least one path has no known object.
    digest = digest_unless_file(*n);
    fp = fingerprint_text(n->fp);
    racy = std::to_string(n->racy);
    links = links_of_paths(n->paths);
  }
  paths += "]";
  return out + "node " + std::to_string(position(i)) + " at " + paths + ", quiet " +
         yes(i < quiet.size() && quiet[i]) + ", fp " + fp + ", racy " + racy + ", digest " + hash_text(digest) +
         ", links " + (links ? links_text(*links) : std::string("None"));
}

// A file is compared by fingerprint, size and manifest, and its digest argument is ignored. The
// file case comes before the test of `past`, so files past the walk are still compared. Otherwise
// both digests must be present and equal; one missing on either side is a mismatch. With `past`
// set the kind is not compared here, so the quiet test checks it beforehand.
bool seen_matches(const scan::Scanned& entry, const Seen& seen, const std::optional<Hash>& digest, bool past) {
  if (const auto* f = entry.content.file()) {
    const auto* s = seen.content.file();
    return seen.fp == entry.fp && s && s->size == f->size && s->manifest == f->manifest;
  }
  if (past) return true;
  return seen.digest && digest && *seen.digest == *digest;
}

bool seen_matches(const scan::Scanned& entry, const Seen& seen, const std::optional<Hash>& digest) {
  return seen_matches(entry, seen, digest, false);
}

Classified placed(const scan::ScanResult& scan, const Provisional& provisional, unsigned processors) {
  Classified c;
  c.scan = &scan;
  const std::size_t n = scan.entries.size();
  using Place = std::optional<scan::Scanned>;
  auto ids = scan::par_map<std::optional<ObjectId>, Place>(
      std::span<const Place>(scan.entries),
      [&](std::span<const Place> chunk) -> Result<std::vector<std::optional<ObjectId>>> {
        std::vector<std::optional<ObjectId>> out;
        out.reserve(chunk.size());
        // An empty place still yields a none, which keeps ids[i] belonging to entries[i].
        for (const Place& e : chunk) out.push_back(e ? provisional(*e) : std::nullopt);
        return out;
      },
      processors);
  // The worker function has no error return of its own, so the result is taken without a check.
  c.ids = std::move(ids).take();

  // Sorted as (id, index) pairs side by side, which keeps the comparisons in
  // cache; equal ids keep their scan order.
  std::vector<std::pair<ObjectId, std::uint32_t>> by_id;
  by_id.reserve(scan.quiet.size());
  for (std::uint32_t q = 0; q < scan.quiet.size(); ++q) by_id.emplace_back(scan.quiet[q].id, q);
  std::sort(by_id.begin(), by_id.end());
  c.vouched.reserve(by_id.size());
  for (const auto& [id, q] : by_id) c.vouched.push_back(q);

  for (std::uint32_t row = 0; row < scan.folders.size(); ++row)
    if (scan.folders[row].node.tag != scan::Slot::kNone) c.folder_by_slot.insert_or_assign(scan.folders[row].node, row);

  c.entry_by_id.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (c.ids[i]) c.entry_by_id.insert_or_assign(*c.ids[i], i);
    if (!scan.entries[i]) continue;
    // An entry with the paths a/x, a/y and b/z is listed twice under a and once under b. A path
    // whose folder has no row is left out.
    for (const Path& p : scan.entries[i]->paths)
      if (auto row = parent_row(scan, p)) c.entries_by_folder[*row].push_back(i);
  }
  return c;
}

Classified placed(const scan::ScanResult& scan, const Provisional& provisional) {
  return placed(scan, provisional, scan::online_processors());
}

Classified classify(const Sorting& sorting, const scan::ScanResult& scan, unsigned processors) {
  const Before& before = sorting.before();
  const Ledger& ledger = before.ledger;
  const std::set<Inode>& copying = sorting.copying();
  Classified c = placed(
      scan,
      [&](const scan::Scanned& e) {
        return sorting.lookup_inode(e.fp.dev, e.fp.ino, e.content.kind(), e).best;
      },
      processors);
  const std::size_t n = scan.entries.size();
  const std::uint32_t boundary = scan.walked_slots;

  // Entry digests over the walked prefix; files and later entries get none.
  std::size_t walked = 0;
  // Without a slot list the slot number is the index, so the prefix is cut by arithmetic. With
  // one, the count stops at the first slot at or past the boundary: slots 0, 1, 4, 7 and a
  // boundary of 4 give a prefix of 2.
  if (!scan.slots) {
    walked = std::min<std::size_t>(n, boundary);
  } else {
    while (walked < n && walked < scan.slots->size() && (*scan.slots)[walked] < boundary) ++walked;
  }
  std::vector<Group> groups;
  // 40000 walked entries make groups of 16384, 16384 and 7232. Empty places go in as null pointers
  // so that positions stay aligned with the entries.
  for (std::size_t first = 0; first < walked; first += kDigestGroup) {
    Group g;
    const std::size_t end = std::min(walked, first + kDigestGroup);
    g.reserve(end - first);
    for (std::size_t i = first; i < end; ++i) g.push_back(c.node(static_cast<std::uint32_t>(i)));
    groups.push_back(std::move(g));
  }
  std::vector<std::optional<Hash>> digests;
  digests.reserve(n);
  for (auto& list : grouped_digests(groups, processors))
    for (auto& d : list) digests.push_back(std::move(d));
  // Padding with none up to n lets both tests index digests by any entry number, including those
  // past the walk.
  digests.resize(n);

  const std::vector<std::uint32_t> all = indexes(n);

  // The quiet test: the ledger slot an entry is exactly, in its place.
  auto quiet_slot = [&](std::uint32_t i) -> std::optional<std::uint32_t> {
    const scan::Scanned* e = c.node(i);
    if (!e || !c.ids[i]) return std::nullopt;
    const ObjectId& id = *c.ids[i];
    const std::uint64_t dev = e->fp.dev, ino = e->fp.ino;
    if (copying.contains({dev, ino})) return std::nullopt;
    if (before.dirty.contains(id) || before.journal.touched.contains(id)) return std::nullopt;
    const auto slot = ledger.slot_of(id);
    if (!slot) return std::nullopt;
    const auto seen = ledger.seen_at(*slot);
    if (!seen) return std::nullopt;
    if (sorting.rows_at(dev, ino)) return std::nullopt;
    // Exactly one ledger object outside the dirty set may claim the inode. With two, the inode
    // alone would not say which of them this entry is.
    if (ledger.count_at_inode_except(dev, ino, before.dirty) != 1) return std::nullopt;
    // The id is provisional and inode numbers get reused, so kind, device and inode are compared
    // again with what this very object had.
    if (static_cast<ObjectKind>(ledger.kinds[*slot]) != e->content.kind() || seen->fp.dev != dev ||
        seen->fp.ino != ino)
      return std::nullopt;
    // The single-path case compares one link directly and spares building a list. An entry without
    // paths takes the other branch, with an empty list of links.
    if (e->paths.size() == 1) {
      const auto parent = c.folder_of(e->paths[0]);
      if (!parent || !ledger.slot_has_only_link(*slot, *parent, e->paths[0].back().view())) return std::nullopt;
    } else {
      const auto links = c.links_of_paths(e->paths);
      if (!links || !ledger.links_equal(*slot, *links)) return std::nullopt;
    }
    if (!seen_matches(*e, *seen, digests[i], c.position(i) >= boundary)) return std::nullopt;
    return slot;
  };
  auto slots = scan::par_map<std::optional<std::uint32_t>, std::uint32_t>(
                   std::span<const std::uint32_t>(all),
                   [&](std::span<const std::uint32_t> chunk) -> Result<std::vector<std::optional<std::uint32_t>>> {
                     std::vector<std::optional<std::uint32_t>> out;
                     out.reserve(chunk.size());
                     for (std::uint32_t i : chunk) out.push_back(quiet_slot(i));
                     return out;
                   },
                   processors)
                   .take();

  // One mark per ledger slot, set when the scan accounts for that object unchanged. Slots left at
  // 0 are what later opens objects that moved, changed or disappeared.
  std::vector<std::uint8_t> accounted(ledger.size(), 0);
  c.quiet.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!slots[i]) continue;
    accounted[*slots[i]] = 1;
    c.quiet[i] = 1;
  }
  // The quiet records in id order against the ledger's ids, in one walk.
  for (std::size_t k = 0, s = 0; k < c.vouched.size() && s < ledger.size();) {
    const ObjectId& q = scan.quiet[c.vouched[k]].id;
    if (q < ledger.ids[s]) {
      ++k;
    } else if (ledger.ids[s] < q) {
      ++s;
    } else {
      accounted[s] = 1;
      // Only the record side moves on after a match, so a repeated id meets the same slot again.
      // Records 3, 5, 5 against ledger ids 3, 4, 5 mark slots 0 and 2 and leave 4 unaccounted. The
      // walk needs both sides in ascending order.
      ++k;
    }
  }

  // The in-place test: not quiet, but exactly where the state or the ledger
  // puts the object.
  auto stands_in_place = [&](std::uint32_t i) -> bool {
    // This reads the quiet marks, so it must not start before the loops above have filled them.
    if (c.quiet[i]) return false;
    const scan::Scanned* e = c.node(i);
    if (!e || !c.ids[i] || e->paths.size() != 1) return false;
    const std::uint64_t dev = e->fp.dev, ino = e->fp.ino;
    if (copying.contains({dev, ino})) return false;
    const ObjectId& id = *c.ids[i];
    const auto parent = c.folder_of(e->paths[0]);
    if (!parent) return false;
    const Link here(*parent, e->paths[0].back());
    const std::size_t clean_at_inode = ledger.count_at_inode_except(dev, ino, before.dirty);
    // For a dirty object the ledger's entry is not consulted. Node, row and synced record must
    // instead agree on the same file content and on this one link, with no unapplied part or
    // folder time outstanding. A single disagreement leaves the object out.
    if (before.dirty.contains(id)) {
      const auto node_it = before.nodes.find(id);
      const auto row_it = before.rows.find(id);
      if (node_it == before.nodes.end() || row_it == before.rows.end()) return false;
      const Node& node = node_it->second;
      const Row& row = row_it->second;
      if (!row.synced) return false;
      const Synced& synced = *row.synced;
      if (!e->content.file() || !row.known().vouches_for(e->fp)) return false;
      if (!before.journal.only_updated(id, synced.commit)) return false;
      if (!(e->content == row.content) || !(synced.body.content == row.content)) return false;
      if (synced.unapplied || synced.folder_time) return false;
      const std::set<Link> only{here};
      // A row without a held set is accepted; one that has it must hold just this link.
      if (node.links != only || synced.links != only || (row.held && *row.held != only)) return false;
      if (!node.body.content.file() || !row.content.file() || !synced.body.content.file()) return false;
      // The count leaves out dirty objects, this one included, so zero means no clean object
      // claims the inode. The clean case further down demands one instead, which stands for the
      // object itself.
      if (clean_at_inode != 0 || row.fp.dev != dev || row.fp.ino != ino) return false;
      const auto* rows = sorting.rows_at(dev, ino);
      return rows && rows->size() == 1 && rows->front() == id;
    }
    const auto slot = ledger.slot_of(id);
    if (!slot) return false;
    const auto seen = ledger.seen_at(*slot);
    if (!seen) return false;
    // Content is compared only when the journal touched the object. An untouched file that was
    // edited where it lies therefore still stands in place: the test is about location, not about
    // being unchanged.
    if (before.journal.touched.contains(id) &&
        (!before.journal.only_updated(id, std::nullopt) || !seen_matches(*e, *seen, digests[i])))
      return false;
    if (sorting.rows_at(dev, ino) || clean_at_inode != 1) return false;
    if (static_cast<ObjectKind>(ledger.kinds[*slot]) != e->content.kind() || seen->fp.dev != dev ||
        seen->fp.ino != ino)
      return false;
    return ledger.has_only_link(id, here);
  };
  auto in_place = scan::par_map<std::uint8_t, std::uint32_t>(
                      std::span<const std::uint32_t>(all),
                      [&](std::span<const std::uint32_t> chunk) -> Result<std::vector<std::uint8_t>> {
                        std::vector<std::uint8_t> out;
                        out.reserve(chunk.size());
                        for (std::uint32_t i : chunk) out.push_back(stands_in_place(i) ? 1 : 0);
                        return out;
                      },
                      processors)
                      .take();
  // The id can be read without a check because the test has already refused entries that have
  // none.
  for (std::size_t i = 0; i < n; ++i)
    if (in_place[i]) c.in_place.insert(*c.ids[i]);

  // Objects the ledger gives no link are expected nowhere, so not finding them opens nothing.
  for (std::uint32_t s = 0; s < ledger.size(); ++s)
    if (!accounted[s] && ledger.link_count(s) > 0) c.open.insert(ledger.ids[s]);
  c.open.insert(before.dirty.begin(), before.dirty.end());
  c.open.insert(before.journal.touched.begin(), before.journal.touched.end());
  for (std::uint32_t i = 0; i < n; ++i) {
    if (c.quiet[i]) continue;
    // An empty place is never quiet and is listed here too, so whoever walks unsettled must expect
    // node to return null.
    c.unsettled.push_back(i);
    if (c.ids[i]) c.open.insert(*c.ids[i]);
    // The object of an in-place entry stays open, but its folder is not opened on its account. A
    // file edited in place opens itself alone, while a new file beside it opens the folder as
    // well.
    if (c.ids[i] && c.in_place.contains(*c.ids[i])) continue;
    const scan::Scanned* e = c.node(i);
    if (!e) continue;
    for (const Path& p : e->paths)
      if (auto folder = c.folder_of(p)) c.open_folders.insert(*folder);
  }
  return c;
}

Classified classify(const Sorting& sorting, const scan::ScanResult& scan) {
  return classify(sorting, scan, scan::online_processors());
}

}  // namespace tovik::incr
