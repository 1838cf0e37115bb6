// The sorting of scanned entries: while an incremental scan walks the
// folders it must list, each entry is sorted against what the round knew
// before (incr::Before). An entry the ledger vouches for exactly is quiet
// and keeps only its identity; a folder takes its identity from the ledger
// or a dirty row; a file's known row spares reading unchanged contents.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/detect/known.h"
#include "engine/detect/scan.h"
#include "engine/incr/before.h"
#include "engine/incr/entry.h"

namespace tovik::incr {

using Inode = std::pair<std::uint64_t, std::uint64_t>;

class Sorting final : public scan::Sieve, public scan::KnownRows {
 public:
  // One lookup by inode: the best candidate by (matches exactly, id).
  struct Lookup {
    // The ledger slot of the best ledger candidate met.
    std::uint32_t slot = 0;
    // That candidate's Seen; none when the best is a row or there is none.
    std::optional<Seen> seen;
    // Ledger slots at the inode whose objects are not dirty.
    std::size_t count = 0;
    std::optional<ObjectId> best;
  };

  // `copying`: the inodes pending copies name; never quiet.
  Sorting(const Before& before, const std::set<Inode>& copying);

  Lookup lookup_inode(std::uint64_t dev, std::uint64_t ino, ObjectKind kind, const scan::Scanned& node) const;

  // -- As the scan's sieve.
  std::optional<ObjectId> folder(const scan::Scanned& node) override;
  std::optional<ObjectId> quiet(const std::optional<ObjectId>& parent, const scan::Scanned& node) override;
  bool quiet_vouched(const std::optional<ObjectId>& parent, const scan::Child& child) override;
  std::optional<scan::Witness> witness(const scan::Scanned& node) override;
  bool wants_witness() override { return wants_witness_; }

  // -- As the scan's known rows: of the greatest id among the clean ledger
  // objects and the dirty rows at the inode.
  std::optional<state::Known> known(std::uint64_t dev, std::uint64_t ino) const override;
  // The ledger's entries (not the rows).
  std::uint64_t count() const override { return before_.ledger.size(); }

  // Set by the round before the scan, never during it.
  void set_wants_witness(bool wants) { wants_witness_ = wants; }

  const Before& before() const { return before_; }
  const std::set<Inode>& copying() const { return copying_; }
  // The ids of the dirty rows at the inode, ascending; null when none.
  const std::vector<ObjectId>* rows_at(std::uint64_t dev, std::uint64_t ino) const;

 private:
  // The Seen of a slot, decoded once and kept: known rows borrow it.
  const Seen* kept_seen(std::uint32_t slot) const;

  const Before& before_;
  const std::set<Inode>& copying_;
  // The dirty rows by their fingerprint's inode, ids ascending.
  std::unordered_map<Inode, std::vector<ObjectId>, keyed_hash::Seeded> by_inode_;
  bool wants_witness_ = false;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::uint32_t, std::unique_ptr<Seen>> seen_;
};

}  // namespace tovik::incr
