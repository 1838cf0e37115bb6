// What a scan found of the objects the rebuild and the check compare with
// their rows: a whole scan of the tree (Places), the classified scan of a
// round that rebuilds its ledger (RowFound), or what an incremental round's
// walk kept (Sifted). A round that rebuilds has no ledger to vouch for quiet
// files, so it glances at the stored rows instead: Glanced indexes them by
// inode and serves the scan as its known rows, and RowSieve serves it as its
// sieve, calling a file quiet when its row and the base vouch for it.
//
// Every type here is read-only once built and is asked from several worker
// threads at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/detect/known.h"
#include "engine/detect/scan.h"
#include "engine/incr/fx.h"
#include "engine/state/state.h"
#include "protocol/ids.h"
#include "protocol/ops.h"

namespace tovik::incr {
struct Classified;
struct Ledger;
}  // namespace tovik::incr

namespace tovik::rebuild {

// What the scan found of an object: nothing; an entry the scan holds
// (borrowed) or one built afresh from the row; or a reason why the row
// cannot be trusted for it.
struct Absent {
  friend bool operator==(const Absent&, const Absent&) = default;
};
using Finding = std::variant<Absent, const scan::Scanned*, scan::Scanned, std::string>;

inline constexpr std::string_view kOtherFile = "the scan found another file than its record";
inline constexpr std::string_view kReadOtherwise = "the scan read otherwise of it than its record";

class Found {
 public:
  virtual ~Found() = default;
  virtual Finding found(const ObjectId& id, const Row& row) const = 0;
  // One link per path of the entry (its folder's identity and its last
  // name), sorted; none when a folder's identity is unknown or a path empty.
  virtual std::optional<std::vector<Link>> links_of(const scan::Scanned& entry) const = 0;
};

// Folder paths hashed by their names under this process's key (names come
// from other devices too), looked up by any run of names.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::span<const Name> names) const noexcept;
  std::size_t operator()(const Path& path) const noexcept { return (*this)(std::span<const Name>(path)); }
};
struct PathEq {
  using is_transparent = void;
  bool operator()(std::span<const Name> a, std::span<const Name> b) const noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
};
using DirMap = std::unordered_map<Path, std::size_t, PathHash, PathEq>;

// A whole scan: its entries with the identities the round gave them.
class Places final : public Found {
 public:
  Places(std::vector<scan::Scanned> entries, std::vector<std::optional<ObjectId>> ids);

  Finding found(const ObjectId& id, const Row& row) const override;
  std::optional<std::vector<Link>> links_of(const scan::Scanned& entry) const override;

  const std::vector<scan::Scanned>& entries() const { return entries_; }

 private:
  std::vector<scan::Scanned> entries_;
  std::vector<std::optional<ObjectId>> ids_;
  DirMap dirs_;
  std::unordered_map<ObjectId, std::size_t, incr::Fx> nodes_;
};

// Every path of a folder entry to its position.
DirMap dir_at(const std::vector<scan::Scanned>& entries);
// Each present id to its position; a repeated id keeps the last.
std::unordered_map<ObjectId, std::size_t, incr::Fx> node_of(const std::vector<std::optional<ObjectId>>& ids);

// The classified scan of a round that rebuilds its ledger, and the skeleton:
// a quiet record is built again from its row and proven by its witness.
class RowFound final : public Found {
 public:
  RowFound(const incr::Classified& classified, const incr::Ledger& skeleton)
      : classified_(classified), skeleton_(skeleton) {}

  Finding found(const ObjectId& id, const Row& row) const override;
  std::optional<std::vector<Link>> links_of(const scan::Scanned& entry) const override;

 private:
  const incr::Classified& classified_;
  const incr::Ledger& skeleton_;
};

}  // namespace tovik::rebuild

namespace tovik::incr {

// What an incremental round's walk kept: a quiet record is built again from
// the round's ledger (incr::again) and proven by its witness.
class Sifted final : public rebuild::Found {
 public:
  Sifted(const Classified& classified, const Ledger& ledger) : classified_(classified), ledger_(ledger) {}

  rebuild::Finding found(const ObjectId& id, const Row& row) const override;
  std::optional<std::vector<Link>> links_of(const scan::Scanned& entry) const override;

 private:
  const Classified& classified_;
  const Ledger& ledger_;
};

}  // namespace tovik::incr

namespace tovik::rebuild {

// The stored rows indexed by inode.
class Glanced final : public scan::KnownRows {
 public:
  // `rows` in ascending id order; those of `leave_out` are not indexed.
  Glanced(state::Glances rows, std::set<ObjectId> leave_out);

  // The identity the entry most likely has: of the rows at its inode and
  // device with its kind and birth time, an exact one (size and times
  // equal) before another, then the greatest id.
  std::optional<ObjectId> provisional(const scan::Scanned& entry) const;
  // The row at that inode, the last of the index whose device matches.
  std::optional<state::Known> known(std::uint64_t dev, std::uint64_t ino) const override;
  // Every glanced row, left out or not.
  std::uint64_t count() const override { return rows_.size(); }

  const state::Glances& rows() const { return rows_; }
  const std::set<ObjectId>& leave_out() const { return leave_out_; }
  // The glanced row of an id.
  const state::Glance* row_of(const ObjectId& id) const;

 private:
  state::Glances rows_;
  std::set<ObjectId> leave_out_;
  std::vector<std::uint64_t> inos_;
  std::vector<std::uint32_t> positions_;
};

// The scan's sieve for a round that rebuilds its ledger.
class RowSieve final : public scan::Sieve {
 public:
  RowSieve(const Glanced& glanced, const incr::Ledger& skeleton) : glanced_(glanced), skeleton_(skeleton) {}

  std::optional<ObjectId> folder(const scan::Scanned& entry) override { return glanced_.provisional(entry); }
  std::optional<ObjectId> quiet(const std::optional<ObjectId>& parent, const scan::Scanned& entry) override;
  bool quiet_vouched(const std::optional<ObjectId>&, const scan::Child&) override { return false; }
  std::optional<scan::Witness> witness(const scan::Scanned& entry) override;
  bool wants_witness() override { return true; }

 private:
  const Glanced& glanced_;
  const incr::Ledger& skeleton_;
};

// The display path of each object by its first link in the stored base;
// "the object {id}" when it has none.
Result<std::map<ObjectId, std::string>> paths_of(state::State& state, const std::vector<ObjectId>& ids);

}  // namespace tovik::rebuild
