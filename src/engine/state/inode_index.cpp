/*
 * Sorts pointers to the rows by device and inode, then spreads them over three parallel lists. A
 * lookup finds its range in the keys and cuts the same range out of the ids and rows, so the lists
 * must stay equal in length and order.
 */
#include "engine/state/inode_index.h"

#include <algorithm>

namespace tovik::state {

InodeIndex::InodeIndex(const Rows& rows) {
  std::vector<const std::pair<const ObjectId, Row>*> order;
  order.reserve(rows.size());
  for (const auto& entry : rows) order.push_back(&entry);
  // The rows come in id order: a stable sort by inode keeps the ids of one
  // inode ascending.
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    return std::pair(a->second.fp.dev, a->second.fp.ino) < std::pair(b->second.fp.dev, b->second.fp.ino);
  });
  keys_.reserve(order.size());
  ids_.reserve(order.size());
  rows_.reserve(order.size());
  for (const auto* entry : order) {
    const std::pair key(entry->second.fp.dev, entry->second.fp.ino);
    // Equal keys are adjacent after the sort, so only a change of key counts: keys A, A, B give 2.
    if (keys_.empty() || keys_.back() != key) inodes_ += 1;
    keys_.push_back(key);
    ids_.push_back(entry->first);
    rows_.push_back(&entry->second);
  }
}

InodeIndex::At InodeIndex::at(std::uint64_t dev, std::uint64_t ino) const {
  const auto [first, last] = std::equal_range(keys_.begin(), keys_.end(), std::pair(dev, ino));
  const auto begin = static_cast<std::size_t>(first - keys_.begin());
  const auto count = static_cast<std::size_t>(last - first);
  return At{std::span(ids_).subspan(begin, count), std::span(rows_).subspan(begin, count)};
}

}  // namespace tovik::state
