/*
 * Writes contents, links and metadata in a compact binary form and reads them back. W appends to a
 * buffer, R takes bytes off the front of a span, and each put function has a get function that
 * must follow the same field order, as nothing in the bytes names a field. Short or malformed
 * input gives none. A failed get may already have consumed part of the input, so the reader is of
 * no further use after one.
 */
#include "protocol/record.h"

#include <algorithm>

#include "protocol/json/json.h"
#include "protocol/metadata_json.h"
#include "protocol/ops.h"
#include "protocol/utf8.h"

namespace tovik::protocol::record {
namespace {

// The smallest encodings, against which a count is checked before anything
// is allocated for it: a link is an id, a length and one byte of name; a
// record a namespace code and two empty byte strings; a stream a namespace
// code, an empty name and a hash.
constexpr std::size_t kMinLink = 16 + 1 + 1;
constexpr std::size_t kMinRecord = 3;
constexpr std::size_t kMinStream = 1 + 1 + 32;

// Says which optional parts of the metadata follow. All eight bits are taken, so another optional
// field cannot be announced in this byte.
enum Flag : std::uint8_t {
  kOwner = 0x01,
  kUser = 0x02,
  kGroup = 0x04,
  kBirth = 0x08,
  kPrecision = 0x10,
  kRecords = 0x20,
  kStreams = 0x40,
  kUnknown = 0x80,
};

// These numbers are part of the encoding and must not change. They are not the indices of
// Content's variant, where Dir is 0.
enum ContentCode : std::uint8_t { kFile = 0, kDir = 1, kSymlink = 2 };

// The members kept from newer peers, as one compact JSON object in key order
// (text that is not UTF-8, which only a value built in memory holds, with
// U+FFFD).
std::string unknown_text(const std::map<std::string, std::string>& unknown) {
  json::Writer w(json::Writer::Style::Compact, json::Writer::Text::Lossy);
  w.begin_object();
  metadata::write_kept(w, unknown);
  w.end_object();
  return json::lossy_text(std::move(w));
}

// One JSON object, white space around it allowed; its members, each as the
// compact text of its value with the keys of every object inside sorted. A
// member named like a declared one is dropped: its JSON form would hold that
// key twice, which no reader takes.
std::optional<std::map<std::string, std::string>> unknown_of(std::string_view text) {
  std::map<std::string, std::string> out;
  json::Reader r(text);
  auto member = [&](json::Reader& rr, std::string&& key) -> Result<void> {
    json::Value value;
    // Read before the key is looked at, since the reader has to get past the value even when the
    // member is dropped.
    TOVIK_TRY(rr.read_value(value));
    if (metadata::declared_key(key)) return ok();
    metadata::sort_deep(value);
    out.insert_or_assign(std::move(key), json::to_compact_lossy(value));
    return ok();
  };
  if (!r.read_map(member) || !r.finish()) return std::nullopt;
  return out;
}

}  // namespace

void W::fixed(std::string_view bytes) {
  buf_.insert(buf_.end(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
              reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
}

// Seven bits to a byte, lowest group first, with the high bit set on all but the last byte: 300
// becomes AC 02. Zero still takes one byte.
void W::uv(std::uint64_t v) {
  while (v >= 0x80) {
    buf_.push_back(static_cast<std::uint8_t>(v) | 0x80);
    v >>= 7;
  }
  buf_.push_back(static_cast<std::uint8_t>(v));
}

// Zigzag interleaves negative and positive seconds, so -1 becomes 1 and 1 becomes 2. A time just
// before 1970 thus stays short instead of taking ten bytes.
void W::time(const Timestamp& t) {
  uv(zigzag(t.sec));
  uv(t.nsec);
}

void W::bytes(std::string_view bytes) {
  uv(bytes.size());
  fixed(bytes);
}

void W::bytes(std::span<const std::uint8_t> bytes) {
  uv(bytes.size());
  fixed(bytes);
}

std::optional<std::uint8_t> R::byte() {
  if (rest_.empty()) return std::nullopt;
  const std::uint8_t b = rest_[0];
  rest_ = rest_.subspan(1);
  return b;
}

// The result is a view into the input, not a copy, and is valid only as long as the input is.
std::optional<std::span<const std::uint8_t>> R::fixed(std::size_t n) {
  if (rest_.size() < n) return std::nullopt;
  auto out = rest_.first(n);
  rest_ = rest_.subspan(n);
  return out;
}

// Advances the reader only once the last byte is found, so a failure here consumes nothing.
std::optional<std::uint64_t> R::uv() {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i >= rest_.size()) return std::nullopt;
    const std::uint8_t b = rest_[i];
    // Nine bytes carry 63 bits, so a tenth has room for one more. Anything above 1 would overflow
    // 64 bits or announce an eleventh byte.
    if (i == 9 && b > 1) return std::nullopt;
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      rest_ = rest_.subspan(i + 1);
      return v;
    }
  }
  return std::nullopt;  // unreachable: a tenth byte above 1 fails above
}

std::optional<std::uint32_t> R::uv32() {
  auto v = uv();
  if (!v || *v > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<Timestamp> R::time() {
  auto s = uv();
  if (!s) return std::nullopt;
  auto n = uv32();
  if (!n) return std::nullopt;
  return Timestamp{unzigzag(*s), *n};
}

std::optional<std::string_view> R::bytes() {
  auto len = uv();
  // Compared as 64 bits before the cast, so a huge length cannot be truncated into a plausible
  // one. It also ensures that fixed succeeds, which is why its result is used unchecked.
  if (!len || *len > rest_.size()) return std::nullopt;
  auto b = fixed(static_cast<std::size_t>(*len));
  return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
}

// A namespace with a code takes one byte; others are spelled out after a 0, so 0 must never become
// a code itself.
void put_ns(W& w, std::string_view ns) {
  if (auto code = metadata::namespace_code(ns)) {
    w.byte(*code);
    return;
  }
  w.byte(0);
  w.bytes(ns);
}

std::optional<std::string> get_ns(R& r) {
  auto code = r.byte();
  if (!code) return std::nullopt;
  if (*code == 0) {
    auto text = r.bytes();
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    return std::string(*text);
  }
  if (auto ns = metadata::namespace_of_code(*code)) return std::string(*ns);
  // An unknown code carries no length to skip by, so the whole read has to fail.
  return std::nullopt;
}

void put_content(W& w, const Content& c) {
  if (const auto* f = c.file()) {
    w.byte(kFile);
    w.fixed(f->manifest.span());
    w.uv(f->size);
  } else if (const auto* s = c.symlink()) {
    w.byte(kSymlink);
    w.bytes(s->target);
  } else {
    w.byte(kDir);
  }
}

std::optional<Content> get_content(R& r) {
  auto code = r.byte();
  if (!code) return std::nullopt;
  switch (*code) {
    case kFile: {
      auto h = r.fixed(Hash::size);
      if (!h) return std::nullopt;
      Content::File f;
      Hash::from_span(*h, f.manifest);
      auto size = r.uv();
      if (!size) return std::nullopt;
      f.size = *size;
      return Content(f);
    }
    case kDir:
      return Content::dir();
    case kSymlink: {
      auto target = r.bytes();
      if (!target) return std::nullopt;
      return Content::symlink(std::string(*target));
    }
    default:
      return std::nullopt;
  }
}

void put_link(W& w, const Link& l) {
  w.fixed(l.parent.span());
  w.bytes(l.name.view());
}

std::optional<Link> get_link(R& r) {
  auto parent = r.fixed(ObjectId::size);
  if (!parent) return std::nullopt;
  auto name = r.bytes();
  // check answers with an error, so a value here means a bad name. Running it first meets the
  // precondition of trusted below.
  if (!name || Name::check(*name)) return std::nullopt;
  ObjectId id;
  ObjectId::from_span(*parent, id);
  return Link{id, Name::trusted(*name)};
}

void put_links(W& w, const std::set<Link>& links) {
  w.uv(links.size());
  for (const Link& l : links) put_link(w, l);
}

std::optional<std::set<Link>> get_links(R& r) {
  auto count = r.uv();
  // Dividing what remains, rather than multiplying the count, cannot overflow. With 40 bytes left
  // at most 2 links of 18 bytes fit, so a count of 3 fails at once.
  if (!count || *count > r.remaining() / kMinLink) return std::nullopt;
  std::set<Link> links;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto l = get_link(r);
    // A repeated link fails the read, but the links may come in any order.
    if (!l || !links.insert(std::move(*l)).second) return std::nullopt;
  }
  return links;
}

void put_metadata(W& w, const Metadata& m) {
  std::uint8_t flags = 0;
  if (m.owner) {
    flags |= kOwner;
    if (m.owner->user) flags |= kUser;
    if (m.owner->group) flags |= kGroup;
  }
  if (m.btime) flags |= kBirth;
  // A precision of 1 is not written. The reader then leaves the field at Metadata's default, which
  // has to be 1 for the value to survive the trip.
  if (m.time_precision_ns != 1) flags |= kPrecision;
  if (!m.records.empty()) flags |= kRecords;
  if (!m.streams.empty()) flags |= kStreams;
  if (!m.unknown.empty()) flags |= kUnknown;

  // An owner with a user name but no group name, plus streams, gives 0x01 + 0x02 + 0x40 = 0x43.
  w.byte(flags);
  w.uv(m.mode);
  if (m.owner) {
    w.uv(m.owner->uid);
    w.uv(m.owner->gid);
    if (m.owner->user) w.bytes(*m.owner->user);
    if (m.owner->group) w.bytes(*m.owner->group);
  }
  w.time(m.mtime);
  if (m.btime) w.time(*m.btime);
  if (flags & kPrecision) w.uv(m.time_precision_ns);
  if (flags & kRecords) {
    w.uv(m.records.size());
    for (const auto& [key, value] : m.records) {
      put_ns(w, key.ns);
      w.bytes(key.name);
      w.bytes(value);
    }
  }
  if (flags & kStreams) {
    w.uv(m.streams.size());
    for (const NamedStream& s : m.streams) {
      put_ns(w, s.ns);
      w.bytes(s.name);
      w.fixed(s.manifest.span());
    }
  }
  if (flags & kUnknown) w.bytes(unknown_text(m.unknown));
}

std::optional<Metadata> get_metadata(R& r) {
  auto flags = r.byte();
  if (!flags) return std::nullopt;
  Metadata m;
  auto mode = r.uv32();
  if (!mode) return std::nullopt;
  m.mode = *mode;

  if (*flags & kOwner) {
    auto uid = r.uv32();
    if (!uid) return std::nullopt;
    auto gid = r.uv32();
    if (!gid) return std::nullopt;
    Owner o{*uid, *gid, std::nullopt, std::nullopt};
    if (*flags & kUser) {
      auto user = r.bytes();
      if (!user) return std::nullopt;
      o.user = std::string(*user);
    }
    if (*flags & kGroup) {
      auto group = r.bytes();
      if (!group) return std::nullopt;
      o.group = std::string(*group);
    }
    m.owner = std::move(o);
  } else if (*flags & (kUser | kGroup)) {
    // put_metadata sets the two name bits only together with kOwner, so names without ids are
    // malformed.
    return std::nullopt;
  }

  auto mtime = r.time();
  if (!mtime) return std::nullopt;
  m.mtime = *mtime;
  if (*flags & kBirth) {
    auto btime = r.time();
    if (!btime) return std::nullopt;
    m.btime = *btime;
  }
  if (*flags & kPrecision) {
    auto p = r.uv32();
    if (!p) return std::nullopt;
    m.time_precision_ns = *p;
  }

  if (*flags & kRecords) {
    auto count = r.uv();
    if (!count || *count > r.remaining() / kMinRecord) return std::nullopt;
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto ns = get_ns(r);
      if (!ns) return std::nullopt;
      auto name = r.bytes();
      if (!name) return std::nullopt;
      auto value = r.bytes();
      if (!value) return std::nullopt;
      // Unlike a repeated link, a repeated key is accepted, and its last value stays.
      m.records.insert_or_assign(RecordKey{std::move(*ns), std::string(*name)},
                                 std::string(*value));
    }
  }

  if (*flags & kStreams) {
    auto count = r.uv();
    if (!count || *count > r.remaining() / kMinStream) return std::nullopt;
    // The check above bounds this allocation by the input's real size, at 34 bytes or more per
    // stream.
    m.streams.reserve(static_cast<std::size_t>(*count));
    for (std::uint64_t i = 0; i < *count; ++i) {
      NamedStream s;
      auto ns = get_ns(r);
      if (!ns) return std::nullopt;
      s.ns = std::move(*ns);
      auto name = r.bytes();
      if (!name) return std::nullopt;
      s.name = std::string(*name);
      auto h = r.fixed(Hash::size);
      if (!h) return std::nullopt;
      Hash::from_span(*h, s.manifest);
      // Streams keep the order they were written in.
      m.streams.push_back(std::move(s));
    }
  }

  // Text that is not one JSON object fails the whole metadata, not just this part.
  if (*flags & kUnknown) {
    auto text = r.bytes();
    if (!text) return std::nullopt;
    auto unknown = unknown_of(*text);
    if (!unknown) return std::nullopt;
    m.unknown = std::move(*unknown);
  }
  // Bytes after the metadata stay in the reader for the caller.
  return m;
}

}  // namespace tovik::protocol::record
