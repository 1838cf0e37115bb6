/*
 * Turns nodes, rows and manifests into compact blobs for the state and reads them back. Fields
 * carry no tags, so each decoder must read in exactly the order its encoder wrote, guided by the
 * flags. A row leaves out values equal to those in its base node or elsewhere in the row, and so
 * needs the same base to be read back. Bytes that do not parse give an error, and a manifest is
 * also checked against its hash.
 */
#include "engine/state/blobs.h"

#include <cstring>

#include "protocol/manifest.h"
#include "protocol/record.h"

namespace tovik::engine::record {
namespace {

namespace pr = protocol::record;
using namespace row_flag;

constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kManifestRaw = 0;
constexpr std::uint8_t kManifestCompact = 1;

// Synced flags.
constexpr std::uint8_t kSyncedCommit = 0x1;
constexpr std::uint8_t kSyncedUnapplied = 0x2;
constexpr std::uint8_t kSyncedFolderTime = 0x4;
// One past the highest mix of the flags, 1 + 2 + 4 = 7, so a byte with an unknown bit set is 8 or
// more and is refused.
constexpr std::uint8_t kSyncedLimit = 0x8;

// An id or hash from exactly its number of bytes (the caller took them so).
template <class T>
T fill(std::span<const std::uint8_t> bytes) {
  T v;
  std::memcpy(v.bytes().data(), bytes.data(), T::size);
  return v;
}

Blob to_blob(pr::W&& w) { return std::move(w).take(); }

std::optional<std::uint64_t> file_size(const Content& c) {
  if (const Content::File* f = c.file()) return f->size;
  return std::nullopt;
}

void put_synced(pr::W& w, const Synced& s) {
  pr::put_content(w, s.body.content);
  pr::put_metadata(w, s.body.metadata);
  pr::put_links(w, s.links);
  pr::put_metadata(w, s.applied);
  std::uint8_t flags = 0;
  if (s.commit) flags |= kSyncedCommit;
  if (s.unapplied) flags |= kSyncedUnapplied;
  if (s.folder_time) flags |= kSyncedFolderTime;
  // The flags go ahead of the commit and folder time so that the reader knows which of the two
  // follow; unapplied lives in its bit alone.
  w.byte(flags);
  if (s.commit) w.fixed(std::span<const std::uint8_t>(s.commit->bytes()));
  if (s.folder_time) w.time(*s.folder_time);
}

std::optional<Synced> get_synced(pr::R& r) {
  Synced s;
  auto content = pr::get_content(r);
  if (!content) return std::nullopt;
  s.body.content = std::move(*content);
  auto metadata = pr::get_metadata(r);
  if (!metadata) return std::nullopt;
  s.body.metadata = std::move(*metadata);
  auto links = pr::get_links(r);
  if (!links) return std::nullopt;
  s.links = std::move(*links);
  auto applied = pr::get_metadata(r);
  if (!applied) return std::nullopt;
  s.applied = std::move(*applied);
  auto flags = r.byte();
  if (!flags || *flags >= kSyncedLimit) return std::nullopt;
  if (*flags & kSyncedCommit) {
    auto id = r.fixed(16);
    if (!id) return std::nullopt;
    s.commit = fill<OpId>(*id);
  }
  s.unapplied = (*flags & kSyncedUnapplied) != 0;
  if (*flags & kSyncedFolderTime) {
    auto t = r.time();
    if (!t) return std::nullopt;
    s.folder_time = *t;
  }
  return s;
}

Error row_error() { return Error::decode(std::string(kRowDoesNotParse)); }
Error node_error() { return Error::decode(std::string(kNodeDoesNotParse)); }

std::string hash_text(const Hash& h) { return h.to_string(); }

}  // namespace

// ---------------------------------------------------------------------------
// Nodes

Blob encode_node(const Node& node) {
  pr::W w;
  w.byte(kVersion);
  w.fixed(std::span<const std::uint8_t>(node.rev.bytes()));
  pr::put_content(w, node.body.content);
  pr::put_metadata(w, node.body.metadata);
  pr::put_links(w, node.links);
  return to_blob(std::move(w));
}

Result<Node> decode_node(std::span<const std::uint8_t> bytes) {
  // One version byte and a 16 byte revision make 17, and this check is what allows the read of the
  // revision below to skip its own test.
  if (bytes.size() < 17 || bytes[0] != kVersion) return node_error();
  pr::R r(bytes.subspan(1));
  Node node;
  node.rev = fill<RevisionId>(*r.fixed(16));
  auto content = pr::get_content(r);
  if (!content) return node_error();
  node.body.content = std::move(*content);
  auto metadata = pr::get_metadata(r);
  if (!metadata) return node_error();
  node.body.metadata = std::move(*metadata);
  auto links = pr::get_links(r);
  // Bytes left over after the links mean a blob that encode_node() did not write.
  if (!links || !r.empty()) return node_error();
  node.links = std::move(*links);
  return node;
}

// ---------------------------------------------------------------------------
// Rows

Blob encode_row(const Row& row, const Node* base) {
  std::uint32_t flags = 0;
  if (row.racy) flags |= kRacy;
  if (row.incomplete) flags |= kIncomplete;
  // An of-base flag stands in for the value itself. The decoder cannot tell one base from another,
  // so giving it a node with different values would yield a wrong row without an error.
  if (base && row.content == base->body.content) flags |= kContentOfBase;
  if (base && row.scan == base->body.metadata) flags |= kScanOfBase;
  // An absent value sets no applied bits, which the decoder reads back as absent.
  if (row.applied) {
    if (*row.applied == row.scan) flags |= kAppliedIsScan;
    else if (base && *row.applied == base->body.metadata) flags |= kAppliedOfBase;
    else flags |= kAppliedWritten;
  }
  if (row.synced) flags |= kSynced;
  if (row.held) flags |= (base && *row.held == base->links) ? kHeldOfBase : kHeldWritten;
  // Only a file has a size in its content; for other kinds the comparison is false and the size is
  // written out.
  if (file_size(row.content) == row.fp.size) flags |= kSizeOfContent;
  if (row.fp.mtime == row.scan.mtime) flags |= kMtimeOfScan;
  // Times chain: when the modification time equals the scan's and the change time equals the
  // modification time, neither is written.
  if (row.fp.ctime == row.fp.mtime) flags |= kCtimeIsMtime;
  if (row.fp.btime) flags |= (row.scan.btime == row.fp.btime) ? kBtimeOfScan : kBtimeWritten;

  pr::W w;
  w.byte(kVersion);
  w.uv(flags);
  if (!(flags & kContentOfBase)) pr::put_content(w, row.content);
  if (!(flags & kScanOfBase)) pr::put_metadata(w, row.scan);
  if ((flags & kAppliedMask) == kAppliedWritten) pr::put_metadata(w, *row.applied);
  w.uv(row.fp.dev);
  w.uv(row.fp.ino);
  if (!(flags & kSizeOfContent)) w.uv(row.fp.size);
  if (!(flags & kMtimeOfScan)) w.time(row.fp.mtime);
  if (!(flags & kCtimeIsMtime)) w.time(row.fp.ctime);
  if ((flags & kBtimeMask) == kBtimeWritten) w.time(*row.fp.btime);
  if (flags & kSynced) put_synced(w, *row.synced);
  if ((flags & kHeldMask) == kHeldWritten) pr::put_links(w, *row.held);
  return to_blob(std::move(w));
}

Result<Row> decode_row(std::span<const std::uint8_t> bytes, const Node* base) {
  pr::R r(bytes);
  auto version = r.byte();
  if (!version || *version != kVersion) return row_error();
  auto word = r.uv();
  if (!word || *word >= kLimit) return row_error();
  const auto flags = static_cast<std::uint32_t>(*word);
  const std::uint32_t applied = flags & kAppliedMask;
  const std::uint32_t held = flags & kHeldMask;
  const std::uint32_t btime = flags & kBtimeMask;
  // Without a base, flags that point to one are refused here; the branches below dereference base
  // with no further test.
  if (!base && ((flags & (kContentOfBase | kScanOfBase)) || applied == kAppliedOfBase || held == kHeldOfBase))
    return row_error();
  // A field with its whole mask set is refused, so the branches below need no case for it.
  if (held == kHeldMask || btime == kBtimeMask) return row_error();

  Row row;
  row.racy = (flags & kRacy) != 0;
  row.incomplete = (flags & kIncomplete) != 0;
  if (flags & kContentOfBase) {
    row.content = base->body.content;
  } else {
    auto content = pr::get_content(r);
    if (!content) return row_error();
    row.content = std::move(*content);
  }
  if (flags & kScanOfBase) {
    row.scan = base->body.metadata;
  } else {
    auto scan = pr::get_metadata(r);
    if (!scan) return row_error();
    row.scan = std::move(*scan);
  }
  switch (applied) {
    case kAppliedIsScan: row.applied = row.scan; break;
    case kAppliedOfBase: row.applied = base->body.metadata; break;
    case kAppliedWritten: {
      auto m = pr::get_metadata(r);
      if (!m) return row_error();
      row.applied = std::move(*m);
      break;
    }
    default: break;
  }
  auto dev = r.uv();
  auto ino = r.uv();
  if (!dev || !ino) return row_error();
  row.fp.dev = *dev;
  row.fp.ino = *ino;
  if (flags & kSizeOfContent) {
    // Content that is not a file has no size to copy, so a row with this flag on such content is
    // refused.
    auto size = file_size(row.content);
    if (!size) return row_error();
    row.fp.size = *size;
  } else {
    auto size = r.uv();
    if (!size) return row_error();
    row.fp.size = *size;
  }
  if (flags & kMtimeOfScan) {
    row.fp.mtime = row.scan.mtime;
  } else {
    auto t = r.time();
    if (!t) return row_error();
    row.fp.mtime = *t;
  }
  // The modification time has to be restored first, because the change time may be copied from it.
  if (flags & kCtimeIsMtime) {
    row.fp.ctime = row.fp.mtime;
  } else {
    auto t = r.time();
    if (!t) return row_error();
    row.fp.ctime = *t;
  }
  if (btime == kBtimeOfScan) {
    if (!row.scan.btime) return row_error();
    row.fp.btime = row.scan.btime;
  } else if (btime == kBtimeWritten) {
    auto t = r.time();
    if (!t) return row_error();
    row.fp.btime = *t;
  }
  if (flags & kSynced) {
    auto s = get_synced(r);
    if (!s) return row_error();
    row.synced = std::move(*s);
  }
  if (held == kHeldOfBase) {
    row.held = base->links;
  } else if (held == kHeldWritten) {
    auto links = pr::get_links(r);
    if (!links) return row_error();
    row.held = std::move(*links);
  }
  if (!r.empty()) return row_error();
  return row;
}

// ---------------------------------------------------------------------------
// Manifests

Blob encode_manifest(std::string_view text) {
  pr::W w;
  auto m = Manifest::decode(text);
  // The compact form stores the parsed values, and decoding writes the text anew. It is used only
  // when that gives the same text byte for byte; otherwise the hash would no longer match, so the
  // text is kept as it is.
  if (m.ok() && m->encode() == text) {
    w.byte(kManifestCompact);
    w.uv(m->size);
    w.uv(m->segments.size());
    for (const Segment& s : m->segments) {
      w.uv(s.offset);
      w.uv(s.chunks.size());
      for (const ChunkRef& c : s.chunks) {
        w.fixed(std::span<const std::uint8_t>(c.hash.bytes()));
        w.uv(c.len);
      }
    }
  } else {
    w.byte(kManifestRaw);
    w.fixed(text);
  }
  return to_blob(std::move(w));
}

Result<std::string> decode_manifest(std::span<const std::uint8_t> bytes, const Hash& hash) {
  const auto unparsed = [&] {
    return Error::decode("manifest " + hash_text(hash) + " in the state does not parse");
  };
  if (bytes.empty()) return unparsed();
  std::string text;
  if (bytes[0] == kManifestRaw) {
    text.assign(reinterpret_cast<const char*>(bytes.data()) + 1, bytes.size() - 1);
  } else if (bytes[0] == kManifestCompact) {
    pr::R r(bytes.subspan(1));
    Manifest m;
    auto size = r.uv();
    if (!size) return unparsed();
    m.size = *size;
    auto count = r.uv();
    // A segment takes at least two bytes, one for its offset and one for its chunk count, so 10
    // remaining bytes allow at most 5. The bound stops a corrupt count before memory is reserved
    // for it.
    if (!count || *count > r.remaining() / 2) return unparsed();
    m.segments.reserve(*count);
    for (std::uint64_t i = 0; i < *count; ++i) {
      Segment s;
      auto offset = r.uv();
      auto chunks = offset ? r.uv() : std::nullopt;
      // A chunk takes a 32 byte hash and at least one byte of length, so 100 remaining bytes allow
      // at most 3. A missing offset leaves chunks empty and fails here too.
      if (!chunks || *chunks > r.remaining() / 33) return unparsed();
      s.offset = *offset;
      s.chunks.reserve(*chunks);
      for (std::uint64_t j = 0; j < *chunks; ++j) {
        auto h = r.fixed(32);
        auto len = h ? r.uv32() : std::nullopt;
        if (!len) return unparsed();
        s.chunks.push_back(ChunkRef{fill<Hash>(*h), *len});
      }
      m.segments.push_back(std::move(s));
    }
    if (!r.empty()) return unparsed();
    text = m.encode();
  } else {
    return unparsed();
  }
  // Both forms end here, so a raw text that was cut or altered is refused as well.
  if (Hash::of(std::string_view(text)) != hash)
    return Error::decode("manifest " + hash_text(hash) + " in the state is not the manifest of that hash");
  return text;
}

}  // namespace tovik::engine::record
