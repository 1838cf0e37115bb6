// The ledger in memory: every entry of the state's ledger table as a few flat
// columns, with an index by inode and one by parent folder.
//
// A slot is the position of an entry in id order. Slot i's kind is kinds[i];
// its links are link_bytes[link_offsets[i] .. link_offsets[i+1]], each record
// a 16-byte parent id, the name's length as u32 little-endian and the name;
// its Seen part is seen_bytes[seen_offsets[i] .. seen_offsets[i+1]], left
// encoded (empty when nothing was seen). Offsets are 32-bit, so no byte column
// may pass 4 GiB: a stored ledger that would is refused as unusable.
//
// A built ledger is never changed; worker threads read it at once.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/incr/entry.h"
#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/name.h"
#include "protocol/ops.h"

namespace tovik::state {
class State;
}

namespace tovik::incr {

// One pair of the link index: a link record's offset and its slot.
struct LinkPair {
  std::uint32_t offset = 0;
  std::uint32_t slot = 0;
  friend bool operator==(const LinkPair&, const LinkPair&) = default;
};

// One link record, borrowed from the column.
struct LinkRecord {
  const std::uint8_t* parent = nullptr;  // 16 bytes
  std::string_view name;
  // The offset just after the record.
  std::uint32_t end = 0;

  ObjectId parent_id() const;
  bool under(const ObjectId& p) const { return std::memcmp(parent, p.bytes().data(), ObjectId::size) == 0; }
  bool is(const ObjectId& p, std::string_view n) const { return name == n && under(p); }
};

// Hands each (id, blob) of a stored ledger, in ascending id order, to the
// visitor; the first error of either ends the walk.
using EntryVisitor = std::function<Result<void>(const ObjectId&, std::span<const std::uint8_t>)>;
using EntrySource = std::function<Result<void>(const EntryVisitor&)>;

struct Ledger {
  std::vector<ObjectId> ids;
  std::vector<std::uint8_t> kinds;
  std::vector<std::uint32_t> link_offsets;
  std::vector<std::uint8_t> link_bytes;
  std::vector<std::uint32_t> seen_offsets;
  std::vector<std::uint8_t> seen_bytes;
  // The inode index: inode numbers and slots, ascending by (ino, dev, slot).
  std::vector<std::uint64_t> inode_inos;
  std::vector<std::uint32_t> inode_slots;
  // The link index: ascending by the record's parent id, then slot.
  std::vector<LinkPair> link_index;

  // The state's ledger table, checked whole: none when any entry has a
  // defect, the ids do not ascend, or a byte column would hold more than
  // `cap` bytes (never more than 4 GiB). Errors of the state pass up.
  static Result<std::optional<Ledger>> load(state::State& state, std::uint64_t cap = kColumnCap);
  // The same over `n` expected entries from any source.
  static Result<std::optional<Ledger>> load_from(std::uint64_t n, const EntrySource& source,
                                                 std::uint64_t cap = kColumnCap);

  // Builds both indexes from the columns.
  void index();

  std::size_t size() const { return ids.size(); }
  std::optional<std::uint32_t> slot_of(const ObjectId& id) const;

  // -- Lookups.
  // The kind, the links (records whose name is not a valid name skipped) and
  // what was seen.
  std::optional<Entry> entry(const ObjectId& id) const;
  std::optional<std::vector<Link>> links_of(const ObjectId& id) const;
  // None when the slot has no Seen or it does not read.
  std::optional<Seen> seen_at(std::uint32_t slot) const;
  // The slots whose Seen has this device and inode, in index order.
  std::vector<std::uint32_t> at_inode(std::uint64_t dev, std::uint64_t ino) const;
  // The index pairs of every link under `parent`: a slot once per link there.
  std::span<const LinkPair> children_of(const ObjectId& parent) const;

  // -- By slot.
  std::size_t link_count(std::uint32_t slot) const;
  std::span<const std::uint8_t> link_records(std::uint32_t slot) const;
  LinkRecord record_at(std::uint32_t offset) const;
  std::vector<Link> slot_links(std::uint32_t slot) const;
  // The records equal `links` in order and number, bytes compared exactly.
  bool links_equal(std::uint32_t slot, std::span<const Link> links) const;
  bool slot_has_link(std::uint32_t slot, const ObjectId& parent, std::string_view name) const;
  bool slot_has_only_link(std::uint32_t slot, const ObjectId& parent, std::string_view name) const;
  bool has_only_link(const ObjectId& id, const Link& link) const;
  // The device and inode of the slot's Seen, when they read.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> inode_of(std::uint32_t slot) const;
  bool shared_inode(std::uint64_t dev, std::uint64_t ino) const;
  // The valid names of the slot's links under `parent`, in record order.
  std::vector<Name> names_under(std::uint32_t slot, const ObjectId& parent) const;

  // -- Over the objects at one inode ("except" is a set of ids left out).
  std::optional<ObjectId> first_at_inode_except(std::uint64_t dev, std::uint64_t ino,
                                                const std::set<ObjectId>& except) const;
  std::optional<ObjectId> greatest_at_inode_except(std::uint64_t dev, std::uint64_t ino,
                                                   const std::set<ObjectId>& except) const;
  std::size_t count_at_inode_except(std::uint64_t dev, std::uint64_t ino, const std::set<ObjectId>& except) const;
  // The first and the last slot at the inode whose id in `by_slot` (aligned
  // with the slots) is not left out.
  std::optional<std::uint32_t> first_slot_at_inode_except(std::uint64_t dev, std::uint64_t ino,
                                                          std::span<const ObjectId> by_slot,
                                                          const std::set<ObjectId>& except) const;
  std::optional<std::uint32_t> last_slot_at_inode_except(std::uint64_t dev, std::uint64_t ino,
                                                         std::span<const ObjectId> by_slot,
                                                         const std::set<ObjectId>& except) const;
  std::size_t count_at_inode(std::uint64_t dev, std::uint64_t ino) const;
  // The first object at the inode with a link equal to (parent, name).
  std::optional<ObjectId> first_at_inode_linked(std::uint64_t dev, std::uint64_t ino, const ObjectId& parent,
                                                std::string_view name) const;
  // Whether an object at the inode, not left out, has an id at or above `floor`.
  bool any_at_inode_from(std::uint64_t dev, std::uint64_t ino, const std::set<ObjectId>& except,
                         const ObjectId& floor) const;
  std::vector<ObjectId> ids_at_inode(std::uint64_t dev, std::uint64_t ino) const;
  // For every link of every object at the inode whose parent `path_of`
  // places, the link's path; each that is not among `given` contributes its
  // folder's path, in order.
  std::vector<Path> folders_elsewhere(std::uint64_t dev, std::uint64_t ino,
                                      const std::function<std::optional<Path>(const ObjectId&)>& path_of,
                                      std::span<const Path> given) const;

  // The bytes held by the columns and indexes.
  std::size_t bytes_held() const;

 private:
  template <class F>
  void each_at_inode(std::uint64_t dev, std::uint64_t ino, F&& f) const;
};

// The objects of `by_id` holding a link equal to (parent, name), among the
// children that `ledger` lists under the parent, each once.
std::vector<ObjectId> objects_linked_at(const Ledger& ledger, const ObjectId& parent, std::string_view name,
                                        const Ledger& by_id);
inline std::vector<ObjectId> objects_linked_at(const Ledger& ledger, const ObjectId& parent, std::string_view name) {
  return objects_linked_at(ledger, parent, name, ledger);
}

// The path without its last name; none for the root's empty path.
std::optional<Path> parent_path(const Path& path);

}  // namespace tovik::incr
