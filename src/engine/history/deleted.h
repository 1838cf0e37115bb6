// What was deleted in a root's server folder, and bringing it back. The
// index is built from the server's journal alone, so it knows what other
// devices deleted and what was deleted long ago: an object is deleted from
// the change that removes its last place until a change gives it one again.
// A folder's contents deleted together with it count as part of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/name.h"
#include "protocol/ops.h"

namespace tovik {
struct Change;
struct Config;
namespace local {
struct DeletedItem;
struct UndeletedItem;
}  // namespace local
namespace client {
class Client;
}

namespace deleted {

// How an object lost its last place.
struct Gone {
  Link link;                 // the place it lost last
  std::uint64_t seq = 0;     // the change that removed it
  std::int64_t time = 0;     // that change's time
  std::uint32_t device = 0;  // position of its device's name in Index::devices
};

// What the index knows of one object.
struct Obj {
  std::optional<Link> link;  // its first place
  std::vector<Link> extra;   // further places (hard links), in the order added
  std::uint64_t size = 0;    // a file's current size; 0 otherwise
  ObjectKind kind = ObjectKind::File;
  std::optional<Gone> gone;  // present while it has no place
};

// One item of a listing.
struct Deleted {
  std::string device_name;
  Path path;
  ObjectId id;
  std::uint64_t seq = 0;
  std::int64_t time = 0;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  bool folder_gone = false;
  ObjectKind kind = ObjectKind::File;

  local::DeletedItem item() const;
};

// One item an undelete brought back.
struct Undeleted {
  Path path;  // where it is now
  Path was;   // where it was when deleted
  ObjectId id;
  std::uint64_t objects = 0;  // objects linked back for it
  bool renamed = false;

  local::UndeletedItem item() const;
};

// How long a deleted object may precede its folder's deletion, by the same
// device, and still count as deleted with it.
inline constexpr std::int64_t kTakenAlongSeconds = 600;

using TakenAlong = std::unordered_map<ObjectId, std::vector<ObjectId>>;

class Index {
 public:
  // Only the root folder, at sequence 0.
  Index();

  // Reads the journal after head() in pages of 1000 and applies it; on
  // success head() is the last change up to the server's head.
  Result<void> update(const client::Client& client);
  // Applies one change; fails with journal_gap on an object it does not
  // know or a place that object does not have. Leaves head() alone.
  Result<void> apply(const Change& change);

  // The items deleted at or after `since` (Unix seconds) that are still
  // deleted, a folder once with what went with it; newest sequence first,
  // one sequence by path.
  std::vector<Deleted> list(std::int64_t since) const;
  // For each deleted folder, the deleted objects it takes along.
  TakenAlong taken_along() const;
  // The id and everything it takes along, directly or through folders it
  // takes along, breadth first, the id first.
  static std::vector<ObjectId> with_contents(const ObjectId& id, const TakenAlong& along);
  // The object's path as last known: through first places, and through the
  // place a deleted object lost last. None when the walk fails.
  std::optional<Path> path_of(const ObjectId& id) const;

  std::uint64_t head() const { return head_; }
  const std::unordered_map<ObjectId, Obj>& objects() const { return objects_; }
  const std::vector<std::string>& devices() const { return devices_; }

 private:
  bool takes_along(const Obj& folder, const Gone& child) const;

  std::vector<std::string> devices_;
  std::unordered_map<std::string, std::uint32_t> device_at_;
  std::unordered_map<ObjectId, Obj> objects_;
  std::uint64_t head_ = 0;
};

// What an undelete did: its commits' sequences in order, the items brought
// back in the order asked, and the asked objects that were not deleted with
// their paths now.
struct UndeleteOutcome {
  std::vector<std::uint64_t> seqs;
  std::vector<Undeleted> items;
  std::vector<std::pair<ObjectId, Path>> already;
};

// Most operations, and most bytes of their compact JSON, in one commit of an
// undelete.
inline constexpr std::size_t kBatchOps = 100'000;
inline constexpr std::size_t kBatchBytes = std::size_t{48} << 20;

// Brings the objects back by `link` operations under their own ids, each to
// the folder it was deleted from with what it took along and the deleted
// folders above it; a name taken since gives a "restored" conflict name.
// Brings the index up to date first and after the commits; a commit the
// server rejects before anything was committed is planned once more.
Result<UndeleteOutcome> undelete(const Config& config, Index& index, const std::vector<ObjectId>& ids);
Result<UndeleteOutcome> undelete(const client::Client& client, const Config& config, Index& index,
                                 const std::vector<ObjectId>& ids);

// The operations in order, cut into commits of at most `max_ops` operations
// and `max_bytes` bytes of compact JSON (always at least one each).
std::vector<std::vector<Op>> batches(std::vector<Op> ops, std::size_t max_ops = kBatchOps,
                                     std::size_t max_bytes = kBatchBytes);

// The path a folder will have once `planned` places exist: each object's
// planned place, else its first place now, up to the root; the names found
// so far when the walk stops early.
Path planned_path(const Index& index, const ObjectId& id, const std::unordered_map<ObjectId, Link>& planned);

// A fresh index of the root's folder, brought up to date from its server.
Result<Index> index(const Config& config);

// Unix time `days` whole days before now (0 when the clock reads before the
// epoch).
std::int64_t days_ago(std::uint32_t days);

// Sequences as "[4, 7]".
std::string seq_list(const std::vector<std::uint64_t>& seqs);

// "the journal does not replay at seq {}: object {}".
Error journal_gap(const Change& change, const ObjectId& object);

}  // namespace deleted
}  // namespace tovik
