/*
 * Turns a manifest into fixed JSON text and its hash, and reads such text back with checks.
 * Reading goes through the record tables, then decode walks the segments once to check the layout.
 * encode spells out the member names itself, so a changed name has to be changed in both the
 * tables and encode. The hash is taken over freshly encoded text, not over the text that was read.
 */
#include "protocol/manifest.h"

#include <limits>

#include "protocol/json/json.h"

namespace tovik {

// The JSON forms of the three types, used to read a manifest. encode()
// writes the text by hand: it is fixed to the byte and simple to spell out.
static Result<void> json_read(json::Reader& r, ChunkRef& v);
static Result<void> json_read(json::Reader& r, Segment& v);
static void json_write(json::Writer& w, const ChunkRef& v);
static void json_write(json::Writer& w, const Segment& v);

namespace {

const json::Record<ChunkRef> kChunkRef =
    json::Record<ChunkRef>("ChunkRef").required("hash", &ChunkRef::hash).required("len", &ChunkRef::len);
const json::Record<Segment> kSegment =
    json::Record<Segment>("Segment").required("offset", &Segment::offset).required("chunks", &Segment::chunks);
const json::Record<Manifest> kManifest = json::Record<Manifest>("Manifest")
                                             .required("v", &Manifest::v)
                                             .required("size", &Manifest::size)
                                             .required("segments", &Manifest::segments);

Error layout(std::string_view reason) {
  return Error::decode("manifest layout is inconsistent: " + std::string(reason));
}

}  // namespace

static Result<void> json_read(json::Reader& r, ChunkRef& v) { return kChunkRef.read(r, v); }
static Result<void> json_read(json::Reader& r, Segment& v) { return kSegment.read(r, v); }
static void json_write(json::Writer& w, const ChunkRef& v) { kChunkRef.write(w, v); }
static void json_write(json::Writer& w, const Segment& v) { kSegment.write(w, v); }

std::string Manifest::encode() const {
  std::string out;
  std::size_t chunks = 0;
  for (const Segment& s : segments) chunks += s.chunks.size();
  // Room for the longest numbers, so out need not grow. With a 64-character hash, a chunk takes at
  // most 9 + 64 + 8 + 10 + 1 and a comma, 93 bytes; a segment's own text takes at most 44 and the
  // outer object 58.
  out.reserve(64 + segments.size() * 48 + chunks * 96);
  out += "{\"v\":";
  out += std::to_string(v);
  out += ",\"size\":";
  out += std::to_string(size);
  out += ",\"segments\":[";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    if (i) out += ',';
    out += "{\"offset\":";
    out += std::to_string(s.offset);
    out += ",\"chunks\":[";
    for (std::size_t j = 0; j < s.chunks.size(); ++j) {
      if (j) out += ',';
      out += "{\"hash\":\"";
      out += s.chunks[j].hash.to_string();
      out += "\",\"len\":";
      out += std::to_string(s.chunks[j].len);
      out += '}';
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

Hash Manifest::hash() const { return Hash::of(encode()); }

Result<Manifest> Manifest::decode(std::string_view text) {
  Manifest m;
  json::Reader reader(text);
  auto read = kManifest.read(reader, m);
  // finish runs only after a good read, so the first error is the one reported.
  if (read.ok()) read = reader.finish();
  if (!read.ok()) return Error::decode("manifest is not valid: " + read.error().to_string());

  if (m.v != kVersion) return Error::decode("unsupported manifest version " + std::to_string(m.v));

  // First byte past the previous segment. Chunks of 4 and 6 bytes at offset 0 give 10: a next
  // offset of 10 touches and passes, 9 overlaps and fails, 20 leaves a hole.
  std::uint64_t end = 0;
  for (const Segment& s : m.segments) {
    if (s.offset < end) return layout("segments overlap or are out of order");
    if (s.chunks.empty()) return layout("empty segment");
    std::uint64_t seg_end = s.offset;
    for (const ChunkRef& c : s.chunks) {
      // Tested by subtraction before the sum is made, since an unsigned sum would wrap to a small
      // value and pass the later checks.
      if (seg_end > std::numeric_limits<std::uint64_t>::max() - c.len)
        return layout("segment overflows");
      seg_end += c.len;
    }
    end = seg_end;
  }
  // Segments ascend, so the last end is the greatest and one test covers them all. A smaller end
  // is valid: the file ends in a hole.
  if (end > m.size) return layout("segments extend past the file's size");
  return m;
}

Result<Manifest> Manifest::decode(std::span<const std::uint8_t> text) {
  return decode(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

}  // namespace tovik
