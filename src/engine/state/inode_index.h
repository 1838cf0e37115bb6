// The rows of a root by the device and inode each was last seen at: one
// sorted list, built once a pass and read by every step that looks a row
// up by inode (the scan's known rows, the selection's holders,
// identification).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/state/rows.h"

namespace tovik::state {

class InodeIndex {
 public:
  // The rows at one inode: their ids ascending, each beside its row.
  struct At {
    std::span<const ObjectId> ids;
    std::span<const Row* const> rows;
    bool empty() const { return ids.empty(); }
  };

  InodeIndex() = default;
  // Refers to the rows, which must outlive it and keep their fingerprints
  // meanwhile.
  explicit InodeIndex(const Rows& rows);
  InodeIndex(const InodeIndex&) = delete;
  InodeIndex& operator=(const InodeIndex&) = delete;

  At at(std::uint64_t dev, std::uint64_t ino) const;
  // How many inodes hold a row.
  std::uint64_t inodes() const { return inodes_; }

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> keys_;
  std::vector<ObjectId> ids_;
  std::vector<const Row*> rows_;
  std::uint64_t inodes_ = 0;
};

}  // namespace tovik::state
