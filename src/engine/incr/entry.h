// Ledger entries: per object, what the last sync that agreed with the server
// knew of it (its kind, its links) and what the scan saw of it on disk.
//
// An entry blob is
//   2, kind (0 file, 1 folder, 2 symbolic link), the link count as LEB128,
//   each link as the records write one (parent id, name as bytes),
//   then 0 when nothing was seen, else the Seen part:
//   flags (1 always; 2 birth time; 4 change time equals modification time and
//   is left out; 8 digest), dev, ino, size, mtime, [ctime], [btime], content,
//   [32-byte digest].
// A wrong "unchanged" is a change never synced, so the reader takes nothing
// it does not fully understand: any defect refuses the whole blob.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/state/rows.h"
#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/ops.h"

namespace tovik::protocol::record {
class W;
class R;
}  // namespace tovik::protocol::record

namespace tovik::incr {

// Byte columns are addressed by 32-bit offsets: the most a column may hold.
inline constexpr std::uint64_t kColumnCap = 0xffff'ffffull;

// What the last agreeing scan saw of an object on disk. `fp` holds the
// device, inode, size and the three times.
struct Seen {
  Fingerprint fp;
  Content content;
  // The entry digest of the scanned node: folders and symbolic links only.
  std::optional<Hash> digest;

  // The view the scan's known rows hand out: this fingerprint (borrowed, so
  // the Seen must outlive it), a copy of the content, neither racy nor
  // incomplete, no scan record.
  state::Known known() const;

  friend bool operator==(const Seen&, const Seen&) = default;
};

struct Entry {
  ObjectKind kind = ObjectKind::File;
  std::vector<Link> links;
  std::optional<Seen> seen;

  std::vector<std::uint8_t> encode() const;
  // None on any defect of the blob.
  static std::optional<Entry> decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Appends the Seen part, from its flag byte.
void put_seen(protocol::record::W& w, const Seen& seen);
void put_seen(std::vector<std::uint8_t>& out, const Seen& seen);
// The rest of a Seen part after its flag byte; none when the flags are not
// those of a Seen or a field does not read. Bytes after it are left unread.
std::optional<Seen> read_seen(std::uint8_t flags, protocol::record::R& r);
// A whole Seen part from its flag byte, with nothing after it.
std::optional<Seen> read_seen_part(std::span<const std::uint8_t> part);

// The layout of a valid blob, borrowed from it: what the loader copies.
struct EntryView {
  std::uint8_t kind = 0;
  std::uint64_t link_count = 0;
  // The links as the blob writes them (id, LEB128 length, name).
  std::span<const std::uint8_t> links;
  // From the flag byte to the end; empty when nothing was seen.
  std::span<const std::uint8_t> seen;
};
// Checks the whole blob as Entry::decode does, without building the entry.
std::optional<EntryView> view_entry(std::span<const std::uint8_t> bytes);

// A column of Seen parts, for a ledger assembled in memory: the slot of each
// part, the offsets (0, then the end of each part) and the parts back to back.
struct SeenParts {
  std::vector<std::uint32_t> slots;
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint8_t> bytes;
  // The most `bytes` may hold.
  std::uint64_t cap = kColumnCap;

  static SeenParts with_room(std::size_t n, std::uint64_t cap = kColumnCap);
  // Appends one part; fails, leaving the builder as it was, when the column
  // would hold more than its cap.
  Result<void> put(std::uint32_t slot, const Seen& seen);
};

}  // namespace tovik::incr
