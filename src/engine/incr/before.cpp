/*
 * Answers what was known of an object before the round. A dirty object is looked up in the base
 * nodes and rows, a clean one in the ledger, because the state has moved past the ledger's entry
 * for a dirty one. scan_rows merges both sources by inode, and the greatest id wins.
 */
#include "engine/incr/before.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>

namespace tovik::incr {

bool Before::holds_nothing(const ObjectId& id) const {
  return !dirty.contains(id) && !nodes.contains(id) && !rows.contains(id) && !journal.touched.contains(id) &&
         !ledger.slot_of(id);
}

std::vector<Link> Before::links_of(const ObjectId& id) const {
  if (dirty.contains(id)) {
    auto it = nodes.find(id);
    // No base node means no links, even if the ledger still lists some.
    if (it == nodes.end()) return {};
    return std::vector<Link>(it->second.links.begin(), it->second.links.end());
  }
  return ledger.links_of(id).value_or(std::vector<Link>{});
}

std::optional<ObjectKind> Before::kind_of(const ObjectId& id) const {
  if (id == ObjectId()) return ObjectKind::Dir;
  if (dirty.contains(id)) {
    if (auto it = nodes.find(id); it != nodes.end()) return it->second.body.content.kind();
  } else if (auto slot = ledger.slot_of(id)) {
    return static_cast<ObjectKind>(ledger.kinds[*slot]);
  }
  if (auto it = journal.kinds.find(id); it != journal.kinds.end()) return it->second;
  return std::nullopt;
}

KnownByInode Before::scan_rows() const {
  using Inode = std::pair<std::uint64_t, std::uint64_t>;
  // `seen` is a deque because the views in `map` borrow from its elements, which push_back does
  // not move.
  KnownByInode out;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> slots;
  for (std::uint32_t slot = 0; slot < ledger.size(); ++slot)
    if (auto at = ledger.inode_of(slot)) slots.emplace_back(at->first, at->second, slot);
  std::sort(slots.begin(), slots.end());
  // The candidate kept at each inode that several ledger slots share.
  std::unordered_map<Inode, ObjectId, keyed_hash::Seeded> kept;
  for (const auto& [dev, ino, slot] : slots) {
    auto seen = ledger.seen_at(slot);
    if (!seen) continue;
    const ObjectId& id = ledger.ids[slot];
    if (dirty.contains(id)) continue;
    const Inode key{dev, ino};
    if (auto it = kept.find(key); it != kept.end() && id < it->second) continue;
    out.seen.push_back(std::move(*seen));
    const bool had = out.map.contains(key);
    out.map.insert_or_assign(key, out.seen.back().known());
    // Noted just for shared inodes; for the others the row loop asks the ledger directly.
    if (had || ledger.shared_inode(dev, ino)) kept.insert_or_assign(key, id);
  }
  for (const auto& [id, row] : rows) {
    if (purged.contains(id)) continue;
    const Inode key{row.fp.dev, row.fp.ino};
    if (auto it = kept.find(key); it != kept.end()) {
      // A row has to beat the kept ledger id: with 4 kept, row 3 is passed over and row 9 replaces
      // it. Rows ascend, so the last to get through is the greatest.
      if (!(it->second < id)) continue;
    } else if (ledger.any_at_inode_from(key.first, key.second, dirty, id)) {
      continue;
    }
    out.map.insert_or_assign(key, row.known());
  }
  return out;
}

}  // namespace tovik::incr
