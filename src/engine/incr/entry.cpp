/*
 * Writes ledger entries as compact blobs and reads them back, refusing a blob at the first defect.
 * put_seen and read_seen mirror each other field by field, so a change to one needs the same
 * change in the other. view_entry does the checking for a whole blob and returns borrowed spans;
 * Entry::decode builds its owned entry from that view. SeenParts collects the same Seen parts back
 * to back in one column with 32-bit offsets.
 */
#include "engine/incr/entry.h"

#include <algorithm>
#include <string>

#include "engine/state/state.h"
#include "protocol/record.h"

namespace tovik::incr {
namespace {

namespace record = protocol::record;

constexpr std::uint8_t kVersion = 2;
// Set in every Seen part, so its first byte is never the 0 that an entry writes when nothing was
// seen.
constexpr std::uint8_t kSeenAlways = 1;
constexpr std::uint8_t kSeenBirth = 2;
constexpr std::uint8_t kSeenSameTimes = 4;
constexpr std::uint8_t kSeenDigest = 8;
// The four high bits have no meaning here; a part that sets one is refused.
constexpr std::uint8_t kSeenUnknown = 0xf0;
// The least a link takes: an id, a length and one byte of name.
constexpr std::size_t kMinLink = 16 + 1 + 1;

}  // namespace

state::Known Seen::known() const {
  state::Known k;
  k.fp = &fp;
  k.content = content;
  return k;
}

// The flags tell the reader which fields follow. A folder with equal times, no birth time and a
// digest gets 1 + 4 + 8 = 13, and neither ctime nor btime is written.
void put_seen(record::W& w, const Seen& seen) {
  const Fingerprint& fp = seen.fp;
  const bool same = fp.ctime == fp.mtime;
  std::uint8_t flags = kSeenAlways;
  if (fp.btime) flags |= kSeenBirth;
  if (same) flags |= kSeenSameTimes;
  if (seen.digest) flags |= kSeenDigest;
  w.byte(flags);
  w.uv(fp.dev);
  w.uv(fp.ino);
  w.uv(fp.size);
  w.time(fp.mtime);
  if (!same) w.time(fp.ctime);
  if (fp.btime) w.time(*fp.btime);
  record::put_content(w, seen.content);
  if (seen.digest) w.fixed(seen.digest->span());
}

void put_seen(std::vector<std::uint8_t>& out, const Seen& seen) {
  // The buffer moves into the writer and back, so the part lands after the bytes already there.
  record::W w(std::move(out));
  put_seen(w, seen);
  out = std::move(w).take();
}

std::optional<Seen> read_seen(std::uint8_t flags, record::R& r) {
  if (!(flags & kSeenAlways) || (flags & kSeenUnknown)) return std::nullopt;
  Seen s;
  auto dev = r.uv();
  // Each read runs only if the one before it succeeded, so testing mtime alone covers all four.
  auto ino = dev ? r.uv() : std::nullopt;
  auto size = ino ? r.uv() : std::nullopt;
  auto mtime = size ? r.time() : std::nullopt;
  if (!mtime) return std::nullopt;
  s.fp.dev = *dev;
  s.fp.ino = *ino;
  s.fp.size = *size;
  s.fp.mtime = *mtime;
  if (flags & kSeenSameTimes) {
    s.fp.ctime = *mtime;
  } else {
    auto ctime = r.time();
    if (!ctime) return std::nullopt;
    s.fp.ctime = *ctime;
  }
  if (flags & kSeenBirth) {
    auto btime = r.time();
    if (!btime) return std::nullopt;
    s.fp.btime = *btime;
  }
  auto content = record::get_content(r);
  if (!content) return std::nullopt;
  s.content = std::move(*content);
  if (flags & kSeenDigest) {
    auto d = r.fixed(Hash::size);
    if (!d) return std::nullopt;
    Hash h;
    Hash::from_span(*d, h);
    s.digest = h;
  }
  return s;
}

std::optional<Seen> read_seen_part(std::span<const std::uint8_t> part) {
  record::R r(part);
  auto flags = r.byte();
  if (!flags) return std::nullopt;
  auto s = read_seen(*flags, r);
  if (!s || !r.empty()) return std::nullopt;
  return s;
}

std::optional<EntryView> view_entry(std::span<const std::uint8_t> bytes) {
  // The length test comes first because the next two read bytes 0 and 1.
  if (bytes.size() < 2 || bytes[0] != kVersion || bytes[1] > 2) return std::nullopt;
  EntryView v;
  v.kind = bytes[1];
  record::R r(bytes.subspan(2));
  auto count = r.uv();
  // A link takes at least 18 bytes, so 180 remaining bytes hold at most 10. This bounds the count
  // before decode reserves memory for it.
  if (!count || *count > r.remaining() / kMinLink) return std::nullopt;
  v.link_count = *count;
  const std::span<const std::uint8_t> links_start = r.rest();
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto parent = r.fixed(ObjectId::size);
    auto name = parent ? r.bytes() : std::nullopt;
    // Name::check yields a value for a name it refuses.
    if (!name || Name::check(*name)) return std::nullopt;
  }
  // What the loop consumed is the start length less what remains, which leaves the marker out.
  v.links = links_start.first(links_start.size() - r.remaining());
  auto marker = r.byte();
  if (!marker) return std::nullopt;
  if (*marker != 0) {
    // The Seen part starts at the marker, which is its flag byte.
    const std::span<const std::uint8_t> part = bytes.last(r.remaining() + 1);
    if (!read_seen(*marker, r)) return std::nullopt;
    v.seen = part;
  }
  // Bytes after the last field refuse the blob, with or without a Seen part.
  if (!r.empty()) return std::nullopt;
  return v;
}

std::vector<std::uint8_t> Entry::encode() const {
  record::W w;
  w.byte(kVersion);
  w.byte(static_cast<std::uint8_t>(kind));
  w.uv(links.size());
  for (const Link& l : links) record::put_link(w, l);
  if (seen) {
    put_seen(w, *seen);
  } else {
    w.byte(0);
  }
  return std::move(w).take();
}

std::optional<Entry> Entry::decode(std::span<const std::uint8_t> bytes) {
  auto v = view_entry(bytes);
  if (!v) return std::nullopt;
  Entry e;
  e.kind = static_cast<ObjectKind>(v->kind);
  e.links.reserve(static_cast<std::size_t>(v->link_count));
  record::R r(v->links);
  // view_entry has already read these links and checked their names, hence no test here.
  for (std::uint64_t i = 0; i < v->link_count; ++i) e.links.push_back(*record::get_link(r));
  if (!v->seen.empty()) e.seen = read_seen_part(v->seen);
  return e;
}

SeenParts SeenParts::with_room(std::size_t n, std::uint64_t cap) {
  SeenParts p;
  p.cap = cap;
  p.slots.reserve(n);
  p.offsets.reserve(n + 1);
  p.bytes.reserve(64 * n);
  return p;
}

Result<void> SeenParts::put(std::uint32_t slot, const Seen& seen) {
  const std::size_t before = bytes.size();
  put_seen(bytes, seen);
  // The size is known only after writing, so the part is cut off again on failure. Slots and
  // offsets are not yet touched and need no undoing.
  if (bytes.size() > std::min(cap, kColumnCap)) {
    bytes.resize(before);
    return Error::invalid("the ledger's column of what the scan saw would pass " + std::to_string(cap) +
                          " bytes, more than its 32-bit offsets address");
  }
  // The leading 0 comes with the first part; part k then spans offsets[k] to offsets[k + 1].
  if (offsets.empty()) offsets.push_back(0);
  slots.push_back(slot);
  offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
  return ok();
}

}  // namespace tovik::incr
