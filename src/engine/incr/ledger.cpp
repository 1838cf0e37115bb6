/*
 * Holds the ledger in memory as parallel columns and answers lookups by id, by inode and by parent
 * folder. A slot is an object's position in the ascending ids; its links and its Seen part are the
 * bytes between two neighbouring offsets in their columns. load_from fills the columns from
 * checked blobs, and index() then sorts the inode index and the link index, so it has to run
 * before any lookup by inode or parent. The inode lookups all go through each_at_inode, which
 * confirms each candidate against its Seen part.
 */
#include "engine/incr/ledger.h"

#include <algorithm>
#include <bit>

#include "engine/state/state.h"
#include "protocol/record.h"

namespace tovik::incr {
namespace {

namespace record = protocol::record;

// A link record: the parent id, the name's length and the name.
constexpr std::size_t kRecordHead = ObjectId::size + 4;

// Assembled byte by byte, because a length inside the link column can sit at any alignment.
std::uint32_t u32_at(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Little-endian, as u32_at reads it.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Eight bytes as a big-endian number, so that numbers order as the bytes.
std::uint64_t word_at(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

// Byte order, which is also the order of the word_at keys that sort the link index; the searches
// in children_of depend on the two agreeing.
int compare_parent(const std::uint8_t* record, const ObjectId& parent) {
  return std::memcmp(record, parent.bytes().data(), ObjectId::size);
}

// Counts capacity rather than size, so reserved but unused room is included.
template <class T>
std::size_t held(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

}  // namespace

ObjectId LinkRecord::parent_id() const {
  ObjectId id;
  std::memcpy(id.bytes().data(), parent, ObjectId::size);
  return id;
}

// ---------------------------------------------------------------------------
// Loading and indexing

Result<std::optional<Ledger>> Ledger::load(state::State& state, std::uint64_t cap) {
  const std::uint64_t n = TOVIK_TRY(state.ledger_len());
  return load_from(n, [&](const EntryVisitor& visit) { return state.each_ledger_entry(visit); }, cap);
}

// A defect in the rows gives an empty optional, while a failure of the source itself comes back as
// an error.
Result<std::optional<Ledger>> Ledger::load_from(std::uint64_t n, const EntrySource& source, std::uint64_t cap) {
  // A caller may lower the cap but not raise it past what 32-bit offsets address.
  cap = std::min(cap, kColumnCap);
  Ledger l;
  const auto count = static_cast<std::size_t>(n);
  l.ids.reserve(count);
  l.kinds.reserve(count);
  l.link_offsets.reserve(count + 1);
  // An estimate only: 36 bytes are a 20-byte record head and a 16-byte name. The column grows when
  // links need more, and the unused rest is given back after loading.
  l.link_bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(36 * n, cap)));
  l.seen_offsets.reserve(count + 1);
  l.seen_bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(64 * n, cap)));

  // Every row is visited; after the first defect nothing more is taken.
  bool unusable = false;
  auto visit = [&](const ObjectId& id, std::span<const std::uint8_t> blob) -> Result<void> {
    if (unusable) return ok();
    // Ids must strictly ascend, so a duplicate or a row out of order makes the ledger unusable;
    // slot_of searches by halving and would miss ids otherwise. The size limit keeps every slot
    // within 32 bits.
    if ((!l.ids.empty() && !(l.ids.back() < id)) || l.ids.size() >= 0xffff'ffffu) {
      unusable = true;
      return ok();
    }
    auto v = view_entry(blob);
    if (!v) {
      unusable = true;
      return ok();
    }
    // The leading 0 lets slot s read its range as offsets s and s + 1 without a special case for
    // the first.
    if (l.ids.empty()) {
      l.link_offsets.push_back(0);
      l.seen_offsets.push_back(0);
    }
    // Links are rewritten with a fixed 4-byte length in place of the LEB128 one, so that record_at
    // finds the name at a constant distance. A 5-byte name makes a record of 16 + 4 + 5 = 25
    // bytes.
    record::R r(v->links);
    for (std::uint64_t i = 0; i < v->link_count; ++i) {
      // The view checked every link.
      auto parent = r.fixed(ObjectId::size);
      auto name = r.bytes();
      l.link_bytes.insert(l.link_bytes.end(), parent->begin(), parent->end());
      put_u32(l.link_bytes, static_cast<std::uint32_t>(name->size()));
      l.link_bytes.insert(l.link_bytes.end(), name->begin(), name->end());
    }
    // An object that was not seen adds nothing here, so its two offsets are equal; seen_at and
    // inode_of read that as none.
    l.seen_bytes.insert(l.seen_bytes.end(), v->seen.begin(), v->seen.end());
    // Past the cap an offset would wrap and every lookup read wrong bytes.
    if (l.link_bytes.size() > cap || l.seen_bytes.size() > cap) {
      unusable = true;
      return ok();
    }
    // The row's columns grow together and only once its bytes fit, which keeps position s in each
    // of them about the same object.
    l.ids.push_back(id);
    l.kinds.push_back(v->kind);
    l.link_offsets.push_back(static_cast<std::uint32_t>(l.link_bytes.size()));
    l.seen_offsets.push_back(static_cast<std::uint32_t>(l.seen_bytes.size()));
    return ok();
  };
  TOVIK_TRY(source(visit));
  // The columns may hold part of a refused row by now, so the whole ledger is dropped rather than
  // returned in part.
  if (unusable) return std::optional<Ledger>();
  l.ids.shrink_to_fit();
  l.link_bytes.shrink_to_fit();
  l.seen_bytes.shrink_to_fit();
  l.index();
  return std::optional<Ledger>(std::move(l));
}

// Rebuilds both indexes from the columns. It reads offsets, link records and Seen parts, so those
// must be final; a later change to them leaves the indexes stale.
void Ledger::index() {
  const auto n = static_cast<std::uint32_t>(ids.size());
  // Both indexes are sorted as keys of two numbers and two slots; one buffer
  // serves both sorts, so a large load touches fresh memory once.
  struct Key {
    std::uint64_t a;
    std::uint64_t b;
    std::uint32_t c;
    std::uint32_t d;
    bool operator<(const Key& o) const {
      if (a != o.a) return a < o.a;
      if (b != o.b) return b < o.b;
      if (c != o.c) return c < o.c;
      return d < o.d;
    }
  };
  std::vector<Key> keys;
  // Room for one key per object and a sixteenth more for extra links: 1600 objects reserve 1700
  // keys.
  keys.reserve(n + n / 16);
  // The inode index: (ino, dev, slot).
  for (std::uint32_t slot = 0; slot < n; ++slot) {
    if (auto at = inode_of(slot)) keys.push_back({at->second, at->first, slot, 0});
  }
  std::sort(keys.begin(), keys.end());
  inode_inos.clear();
  inode_slots.clear();
  inode_inos.reserve(keys.size());
  inode_slots.reserve(keys.size());
  // The device is used for sorting but not kept. each_at_inode reads it again from the Seen part,
  // and slots of one device and inode stay in ascending order.
  for (const Key& k : keys) {
    inode_inos.push_back(k.a);
    inode_slots.push_back(k.c);
  }

  // The link index: the parent id as two numbers that order as its bytes,
  // then the slot and the record's offset.
  keys.clear();
  for (std::uint32_t slot = 0; slot < n; ++slot) {
    // Records have no separator; each one's end is the start of the next, up to the slot's end
    // offset.
    for (std::uint32_t at = link_offsets[slot]; at < link_offsets[slot + 1];) {
      const LinkRecord rec = record_at(at);
      keys.push_back({word_at(rec.parent), word_at(rec.parent + 8), slot, at});
      at = rec.end;
    }
  }
  std::sort(keys.begin(), keys.end());
  link_index.clear();
  link_index.reserve(keys.size());
  // Only offset and slot are kept, since the parent id can be read from the record at that offset.
  for (const Key& k : keys) link_index.push_back({k.d, k.c});
}

std::size_t Ledger::bytes_held() const {
  return held(ids) + held(kinds) + held(link_offsets) + held(link_bytes) + held(seen_offsets) + held(seen_bytes) +
         held(inode_inos) + held(inode_slots) + held(link_index);
}

// ---------------------------------------------------------------------------
// Lookups

std::optional<std::uint32_t> Ledger::slot_of(const ObjectId& id) const {
  // lower_bound gives the first id not below the wanted one, so equality still has to be tested.
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (it == ids.end() || *it != id) return std::nullopt;
  return static_cast<std::uint32_t>(it - ids.begin());
}

// Rebuilds an owned entry from the columns. An unknown id gives none, whereas a known object that
// was never seen gives an entry without `seen`.
std::optional<Entry> Ledger::entry(const ObjectId& id) const {
  auto slot = slot_of(id);
  if (!slot) return std::nullopt;
  Entry e;
  e.kind = static_cast<ObjectKind>(kinds[*slot]);
  e.links = slot_links(*slot);
  e.seen = seen_at(*slot);
  return e;
}

std::optional<std::vector<Link>> Ledger::links_of(const ObjectId& id) const {
  auto slot = slot_of(id);
  if (!slot) return std::nullopt;
  return slot_links(*slot);
}

std::optional<Seen> Ledger::seen_at(std::uint32_t slot) const {
  if (slot >= ids.size()) return std::nullopt;
  const std::uint32_t from = seen_offsets[slot];
  const std::uint32_t to = seen_offsets[slot + 1];
  // Also keeps the subtraction below from wrapping.
  if (from >= to) return std::nullopt;
  return read_seen_part(std::span<const std::uint8_t>(seen_bytes).subspan(from, to - from));
}

// Decodes just the first two fields of the Seen part, which is much less work than seen_at;
// index() does this for every slot and each_at_inode for every candidate.
std::optional<std::pair<std::uint64_t, std::uint64_t>> Ledger::inode_of(std::uint32_t slot) const {
  if (slot >= ids.size()) return std::nullopt;
  const std::uint32_t from = seen_offsets[slot];
  const std::uint32_t to = seen_offsets[slot + 1];
  if (from >= to) return std::nullopt;
  // The extra 1 steps over the flag byte: a part from 100 to 164 is read as the 63 bytes from 101.
  record::R r(std::span<const std::uint8_t>(seen_bytes).subspan(from + 1, to - from - 1));
  auto dev = r.uv();
  auto ino = dev ? r.uv() : std::nullopt;
  if (!ino) return std::nullopt;
  return std::pair{*dev, *ino};
}

// Calls f with each slot seen at this device and inode, in ascending slot order, until f returns
// false.
template <class F>
void Ledger::each_at_inode(std::uint64_t dev, std::uint64_t ino, F&& f) const {
  auto it = std::lower_bound(inode_inos.begin(), inode_inos.end(), ino);
  for (auto k = static_cast<std::size_t>(it - inode_inos.begin()); k < inode_inos.size() && inode_inos[k] == ino;
       ++k) {
    const std::uint32_t slot = inode_slots[k];
    auto at = inode_of(slot);
    // The index is searched by inode number alone, and two devices can use the same number, so the
    // device must be compared here.
    if (at && at->first == dev && at->second == ino) {
      if (!f(slot)) return;
    }
  }
}

std::vector<std::uint32_t> Ledger::at_inode(std::uint64_t dev, std::uint64_t ino) const {
  std::vector<std::uint32_t> out;
  each_at_inode(dev, ino, [&](std::uint32_t slot) {
    out.push_back(slot);
    return true;
  });
  return out;
}

// The span borrows from link_index and is valid only while that vector is unchanged. An object
// with several names in the folder appears once per name, with its pairs side by side.
std::span<const LinkPair> Ledger::children_of(const ObjectId& parent) const {
  const std::uint8_t* bytes = link_bytes.data();
  auto first = std::lower_bound(link_index.begin(), link_index.end(), parent, [&](const LinkPair& p, const ObjectId& id) {
    return compare_parent(bytes + p.offset, id) < 0;
  });
  // A folder's run is short beside the index: gallop to its end rather than
  // search the whole rest again.
  auto past = [&](std::vector<LinkPair>::const_iterator it) { return compare_parent(bytes + it->offset, parent) > 0; };
  // The step doubles while the pair that far ahead still belongs to the parent. For a run of 5
  // with plenty after it, steps 1, 2 and 4 are inside and 8 is past, so only positions 4 to 7 are
  // searched.
  std::size_t step = 1;
  const auto left = static_cast<std::size_t>(link_index.end() - first);
  while (step < left && !past(first + static_cast<std::ptrdiff_t>(step))) step *= 2;
  // Half the last step is known not to be past the run, so the search starts there; min keeps its
  // end within the index. With no children it starts at `first` and returns it, giving an empty
  // span.
  auto last = std::upper_bound(first + static_cast<std::ptrdiff_t>(step / 2), first + static_cast<std::ptrdiff_t>(std::min(step, left)),
                               parent, [&](const ObjectId& id, const LinkPair& p) {
                                 return compare_parent(bytes + p.offset, id) > 0;
                               });
  return std::span<const LinkPair>(link_index).subspan(static_cast<std::size_t>(first - link_index.begin()),
                                                       static_cast<std::size_t>(last - first));
}

// The offset must be the start of a record, from link_offsets, link_index or the end of a previous
// record; nothing here checks it. The parent pointer and name borrow from link_bytes.
LinkRecord Ledger::record_at(std::uint32_t offset) const {
  const std::uint8_t* p = link_bytes.data() + offset;
  const std::uint32_t len = u32_at(p + ObjectId::size);
  LinkRecord rec;
  rec.parent = p;
  rec.name = std::string_view(reinterpret_cast<const char*>(p + kRecordHead), len);
  rec.end = offset + static_cast<std::uint32_t>(kRecordHead) + len;
  return rec;
}

std::span<const std::uint8_t> Ledger::link_records(std::uint32_t slot) const {
  if (slot >= ids.size()) return {};
  return std::span<const std::uint8_t>(link_bytes).subspan(link_offsets[slot], link_offsets[slot + 1] - link_offsets[slot]);
}

// The number of links is not stored, so this walks the records.
std::size_t Ledger::link_count(std::uint32_t slot) const {
  if (slot >= ids.size()) return 0;
  std::size_t count = 0;
  for (std::uint32_t at = link_offsets[slot]; at < link_offsets[slot + 1]; at = record_at(at).end) ++count;
  return count;
}

std::vector<Link> Ledger::slot_links(std::uint32_t slot) const {
  std::vector<Link> out;
  if (slot >= ids.size()) return out;
  for (std::uint32_t at = link_offsets[slot]; at < link_offsets[slot + 1];) {
    const LinkRecord rec = record_at(at);
    // Name::trusted is reached only for names that Name::check accepts; others are left out of the
    // result.
    if (!Name::check(rec.name)) out.emplace_back(rec.parent_id(), Name::trusted(rec.name));
    at = rec.end;
  }
  return out;
}

// Compares in stored order, so the same links in another order are unequal.
bool Ledger::links_equal(std::uint32_t slot, std::span<const Link> links) const {
  if (slot >= ids.size()) return false;
  std::size_t i = 0;
  for (std::uint32_t at = link_offsets[slot]; at < link_offsets[slot + 1]; ++i) {
    const LinkRecord rec = record_at(at);
    // The bound is tested first, so a slot with more links than given ends here before links[i] is
    // read.
    if (i >= links.size() || !rec.is(links[i].parent, links[i].name.view())) return false;
    at = rec.end;
  }
  // Catches the opposite case, where the given list is longer than the slot's.
  return i == links.size();
}

// Looks at one record only: it is the sole link exactly when it ends where the slot's range ends.
// Bytes 50 to 75 holding a 25-byte record pass, while a range running to 100 does not.
bool Ledger::slot_has_only_link(std::uint32_t slot, const ObjectId& parent, std::string_view name) const {
  if (slot >= ids.size() || link_offsets[slot] >= link_offsets[slot + 1]) return false;
  const LinkRecord rec = record_at(link_offsets[slot]);
  return rec.end == link_offsets[slot + 1] && rec.is(parent, name);
}

bool Ledger::slot_has_link(std::uint32_t slot, const ObjectId& parent, std::string_view name) const {
  if (slot >= ids.size()) return false;
  for (std::uint32_t at = link_offsets[slot]; at < link_offsets[slot + 1];) {
    const LinkRecord rec = record_at(at);
    if (rec.is(parent, name)) return true;
    at = rec.end;
  }
  return false;
}

bool Ledger::has_only_link(const ObjectId& id, const Link& link) const {
  auto slot = slot_of(id);
  return slot && slot_has_only_link(*slot, link.parent, link.name.view());
}

// Two objects must have been seen at the inode; one object with several links counts once.
bool Ledger::shared_inode(std::uint64_t dev, std::uint64_t ino) const { return count_at_inode(dev, ino) >= 2; }

// An object can have more than one name in the same folder, hence a list.
std::vector<Name> Ledger::names_under(std::uint32_t slot, const ObjectId& parent) const {
  std::vector<Name> out;
  if (slot >= ids.size()) return out;
  for (std::uint32_t at = link_offsets[slot]; at < link_offsets[slot + 1];) {
    const LinkRecord rec = record_at(at);
    if (rec.under(parent) && !Name::check(rec.name)) out.push_back(Name::trusted(rec.name));
    at = rec.end;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Over the objects at one inode

std::optional<ObjectId> Ledger::first_at_inode_except(std::uint64_t dev, std::uint64_t ino,
                                                      const std::set<ObjectId>& except) const {
  std::optional<ObjectId> out;
  each_at_inode(dev, ino, [&](std::uint32_t slot) {
    // Returning true moves on to the next slot and false stops. Slots come in ascending order and
    // ids ascend with them, so the first id not excluded is also the smallest.
    if (except.contains(ids[slot])) return true;
    out = ids[slot];
    return false;
  });
  return out;
}

// Visits every object at the inode and keeps the largest id that is not excluded.
std::optional<ObjectId> Ledger::greatest_at_inode_except(std::uint64_t dev, std::uint64_t ino,
                                                         const std::set<ObjectId>& except) const {
  std::optional<ObjectId> out;
  each_at_inode(dev, ino, [&](std::uint32_t slot) {
    if (!except.contains(ids[slot]) && (!out || *out < ids[slot])) out = ids[slot];
    return true;
  });
  return out;
}

std::size_t Ledger::count_at_inode_except(std::uint64_t dev, std::uint64_t ino,
                                          const std::set<ObjectId>& except) const {
  std::size_t count = 0;
  each_at_inode(dev, ino, [&](std::uint32_t slot) {
    if (!except.contains(ids[slot])) ++count;
    return true;
  });
  return count;
}

// Here by_slot, not this ledger's ids, says which object a slot stands for, and `except` is tested
// against those ids. Slots past its end are skipped.
std::optional<std::uint32_t> Ledger::first_slot_at_inode_except(std::uint64_t dev, std::uint64_t ino,
                                                                std::span<const ObjectId> by_slot,
                                                                const std::set<ObjectId>& except) const {
  std::optional<std::uint32_t> out;
  each_at_inode(dev, ino, [&](std::uint32_t slot) {
    if (slot >= by_slot.size() || except.contains(by_slot[slot])) return true;
    out = slot;
    return false;
  });
  return out;
}

std::optional<std::uint32_t> Ledger::last_slot_at_inode_except(std::uint64_t dev, std::uint64_t ino,
                                                               std::span<const ObjectId> by_slot,
                                                               const std::set<ObjectId>& except) const {
  std::optional<std::uint32_t> out;
  each_at_inode(dev, ino, [&](std::uint32_t slot) {
    if (slot < by_slot.size() && !except.contains(by_slot[slot]) && (!out || *out < slot)) out = slot;
    return true;
  });
  return out;
}

std::size_t Ledger::count_at_inode(std::uint64_t dev, std::uint64_t ino) const {
  std::size_t count = 0;
  each_at_inode(dev, ino, [&](std::uint32_t) {
    ++count;
    return true;
  });
  return count;
}

std::optional<ObjectId> Ledger::first_at_inode_linked(std::uint64_t dev, std::uint64_t ino, const ObjectId& parent,
                                                      std::string_view name) const {
  std::optional<ObjectId> out;
  each_at_inode(dev, ino, [&](std::uint32_t slot) {
    // Sharing the inode is not enough; the object must also hold this very link.
    if (!slot_has_link(slot, parent, name)) return true;
    out = ids[slot];
    return false;
  });
  return out;
}

bool Ledger::any_at_inode_from(std::uint64_t dev, std::uint64_t ino, const std::set<ObjectId>& except,
                               const ObjectId& floor) const {
  bool found = false;
  each_at_inode(dev, ino, [&](std::uint32_t slot) {
    // The floor itself counts. The walk stops at the first match, so `found` keeps the value of
    // the last slot visited.
    found = !(ids[slot] < floor) && !except.contains(ids[slot]);
    return !found;
  });
  return found;
}

std::vector<ObjectId> Ledger::ids_at_inode(std::uint64_t dev, std::uint64_t ino) const {
  std::vector<ObjectId> out;
  each_at_inode(dev, ino, [&](std::uint32_t slot) {
    out.push_back(ids[slot]);
    return true;
  });
  return out;
}

// Lists the folders of links that objects at this inode hold at paths other than the given ones.
// If an object is linked as a/x and b/x and a/x is given, the result is b. A folder is listed once
// per such link, so it can repeat.
std::vector<Path> Ledger::folders_elsewhere(std::uint64_t dev, std::uint64_t ino,
                                            const std::function<std::optional<Path>(const ObjectId&)>& path_of,
                                            std::span<const Path> given) const {
  std::vector<Path> out;
  each_at_inode(dev, ino, [&](std::uint32_t slot) {
    for (const Link& link : slot_links(slot)) {
      auto folder = path_of(link.parent);
      // A parent without a path is passed over, since the link then has no path to compare.
      if (!folder) continue;
      Path path = *folder;
      path.push_back(link.name);
      if (std::find(given.begin(), given.end(), path) == given.end()) out.push_back(std::move(*folder));
    }
    return true;
  });
  return out;
}

// `ledger` supplies the candidates under the parent, and `by_id` decides whether each still holds
// the name there. An object absent from `by_id` is dropped.
std::vector<ObjectId> objects_linked_at(const Ledger& ledger, const ObjectId& parent, std::string_view name,
                                        const Ledger& by_id) {
  std::vector<ObjectId> out;
  std::optional<std::uint32_t> previous;
  for (const LinkPair& p : ledger.children_of(parent)) {
    // Pairs of one parent are sorted by slot, so an object's repeats are adjacent and remembering
    // the previous slot is enough to report it once.
    if (previous == p.slot) continue;
    previous = p.slot;
    const ObjectId& id = ledger.ids[p.slot];
    auto slot = by_id.slot_of(id);
    if (slot && by_id.slot_has_link(*slot, parent, name)) out.push_back(id);
  }
  return out;
}

std::optional<Path> parent_path(const Path& path) {
  // The empty path has no parent, and end() - 1 would be invalid on it. A path of one name gives
  // the empty path.
  if (path.empty()) return std::nullopt;
  return Path(path.begin(), path.end() - 1);
}

}  // namespace tovik::incr
