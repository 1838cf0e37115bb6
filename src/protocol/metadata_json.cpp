/*
 * Converts metadata and the values inside it to JSON and back. The four small types go through
 * record tables; Metadata is handled member by member, since members it does not know have to be
 * collected and written again. Its reader sends each member to a field, to a list of records or,
 * after sort_deep, to the unknown map. Its writer emits the known members in a fixed order and
 * ends with write_kept. The text functions at the end wrap these readers and writers.
 */
#include "protocol/metadata_json.h"

#include <algorithm>
#include <array>

#include "protocol/json/json.h"

namespace tovik {
namespace {

const json::Record<Timestamp> kTimestamp = json::Record<Timestamp>("Timestamp")
                                               .required("sec", &Timestamp::sec)
                                               .required("nsec", &Timestamp::nsec);

// The names go out as base64 because they are bytes that need not be UTF-8, which a JSON string
// could not carry unchanged.
const json::Record<Owner> kOwner = json::Record<Owner>("Owner")
                                       .required("uid", &Owner::uid)
                                       .required("gid", &Owner::gid)
                                       .defaulted("user", &Owner::user, json::base64)
                                       .skip_if_empty()
                                       .defaulted("group", &Owner::group, json::base64)
                                       .skip_if_empty();

const json::Record<RecordWire> kRecordWire = json::Record<RecordWire>("RecordWire")
                                                 .required("ns", &RecordWire::ns)
                                                 .required("name", &RecordWire::name, json::base64)
                                                 .required("value", &RecordWire::value, json::base64);

const json::Record<NamedStream> kNamedStream = json::Record<NamedStream>("NamedStream")
                                                   .required("ns", &NamedStream::ns)
                                                   .required("name", &NamedStream::name, json::base64)
                                                   .required("manifest", &NamedStream::manifest);

// The known members of a metadata object, in the order they are written.
enum Key : std::size_t { kMode, kOwnerKey, kMtime, kBtime, kPrecision, kRecords, kStreams, kKeys };
// Each name must stand at the position of its Key, because the reader uses the position of a match
// as the Key: "btime" is found at 3, which is kBtime.
constexpr std::array<std::string_view, kKeys> kKeyNames = {
    "mode", "owner", "mtime", "btime", "time_precision_ns", "records", "streams",
};

std::string duplicate(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

}  // namespace

Result<void> json_read(json::Reader& r, Timestamp& v) { return kTimestamp.read(r, v); }
void json_write(json::Writer& w, const Timestamp& v) { kTimestamp.write(w, v); }
Result<void> json_read(json::Reader& r, Owner& v) { return kOwner.read(r, v); }
void json_write(json::Writer& w, const Owner& v) { kOwner.write(w, v); }
Result<void> json_read(json::Reader& r, RecordWire& v) { return kRecordWire.read(r, v); }
void json_write(json::Writer& w, const RecordWire& v) { kRecordWire.write(w, v); }
Result<void> json_read(json::Reader& r, NamedStream& v) { return kNamedStream.read(r, v); }
void json_write(json::Writer& w, const NamedStream& v) { kNamedStream.write(w, v); }

// Fills a local value and moves it into v only at the end, so a failed read leaves v as it was.
Result<void> json_read(json::Reader& r, Metadata& v) {
  Metadata m;
  std::array<bool, kKeys> seen{};
  // Records arrive as an array but are kept in a map, so they are gathered here and keyed once the
  // whole object is read.
  std::vector<RecordWire> records;
  auto member = [&](json::Reader& rr, std::string&& key) -> Result<void> {
    const auto it = std::find(kKeyNames.begin(), kKeyNames.end(), key);
    // An unknown member is read whole, put in sorted form and kept as text. Given twice, the later
    // one replaces the earlier, whereas a repeated known member is an error.
    if (it == kKeyNames.end()) {
      json::Value value;
      TOVIK_TRY(rr.read_value(value));
      protocol::metadata::sort_deep(value);
      m.unknown.insert_or_assign(std::move(key), json::to_compact_lossy(value));
      return ok();
    }
    const auto k = static_cast<std::size_t>(it - kKeyNames.begin());
    if (seen[k]) return rr.error(duplicate(key));
    seen[k] = true;
    switch (k) {
      case kMode: return rr.read_u32(m.mode);
      case kOwnerKey: return json::json_read(rr, m.owner);
      case kMtime: return json_read(rr, m.mtime);
      case kBtime: return json::json_read(rr, m.btime);
      case kPrecision: return rr.read_u32(m.time_precision_ns);
      case kRecords: return json::json_read(rr, records);
      // Only kStreams is left here, since k is a position in kKeyNames and the other six have
      // their own case.
      default: return json::json_read(rr, m.streams.mut());
    }
  };
  TOVIK_TRY(r.read_map(member, "struct Metadata"));
  // Just these two members must be present. Others left out keep their defaults, so
  // time_precision_ns stays 1 and owner stays none.
  if (!seen[kMode]) return r.error("missing field `mode`");
  if (!seen[kMtime]) return r.error("missing field `mtime`");
  // Keyed by (namespace, name); of two records with one key the later stays.
  for (RecordWire& rec : records)
    m.records.insert_or_assign(RecordKey{std::move(rec.ns), std::move(rec.name)}, std::move(rec.value));
  v = std::move(m);
  return ok();
}

// The order of the calls is the order of the bytes, so moving one changes every digest taken over
// the text. An absent optional or an empty collection is left out rather than written as null or
// [], while time_precision_ns is written even at its default.
void json_write(json::Writer& w, const Metadata& m) {
  w.begin_object();
  w.key("mode");
  w.u64(m.mode);
  if (m.owner) {
    w.key("owner");
    json_write(w, *m.owner);
  }
  w.key("mtime");
  json_write(w, m.mtime);
  if (m.btime) {
    w.key("btime");
    json_write(w, *m.btime);
  }
  w.key("time_precision_ns");
  w.u64(m.time_precision_ns);
  if (!m.records.empty()) {
    w.key("records");
    w.begin_array();
    // Writes the shape kRecordWire reads, straight from the map entry, without copying it into a
    // RecordWire. The three member names must match that table, where all are required.
    for (const auto& [key, value] : m.records) {
      w.begin_object();
      w.key("ns");
      w.string(key.ns);
      w.key("name");
      json::Base64::write(w, key.name);
      w.key("value");
      json::Base64::write(w, value);
      w.end_object();
    }
    w.end_array();
  }
  if (!m.streams.empty()) {
    w.key("streams");
    w.begin_array();
    // Streams come out in the order held, so two values with the same streams in different order
    // give different text.
    for (const NamedStream& s : m.streams) json_write(w, s);
    w.end_array();
  }
  protocol::metadata::write_kept(w, m.unknown);
  w.end_object();
}

namespace protocol::metadata {

bool declared_key(std::string_view key) {
  return std::find(kKeyNames.begin(), kKeyNames.end(), key) != kKeyNames.end();
}

void write_kept(json::Writer& w, const std::map<std::string, std::string>& unknown) {
  for (const auto& [key, text] : unknown) {
    // A kept "mode", for example, would appear twice in the object, and json_read would refuse it
    // as a duplicate.
    if (declared_key(key)) continue;
    w.key(key);
    // Held as compact JSON already sorted; a text that is not JSON cannot
    // come from a reader, and is written as null rather than as broken JSON.
    auto value = json::read<json::Value>(text);
    if (value) json::json_write(w, *value);
    else w.null();
  }
}

// Works from the inside out: nested values are put in order first, then the members of this
// object. {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3 and ends as {"a":2,"b":3}. Arrays keep their
// order, since it is part of their value; only the items are visited.
void sort_deep(json::Value& v) {
  if (v.kind() == json::Value::Kind::Array) {
    for (json::Value& item : v.items()) sort_deep(item);
    return;
  }
  if (v.kind() != json::Value::Kind::Object) return;
  json::Members& members = v.members();
  for (json::Member& m : members) sort_deep(m.value);
  // The sort has to be stable: equal keys then stay in the order given, which is what lets the
  // loop below keep the last of them.
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  json::Members out;
  out.reserve(members.size());
  for (json::Member& m : members) {
    // Equal keys are neighbours after the sort, so comparing with the last member kept is enough.
    if (!out.empty() && out.back().key == m.key) out.back() = std::move(m);
    else out.push_back(std::move(m));
  }
  members = std::move(out);
}

std::string to_json(const Metadata& m) { return json::to_compact_lossy(m); }

void append_json(std::string& out, const Metadata& m) { out += to_json(m); }

Result<Metadata> from_json(std::string_view text) { return json::read<Metadata>(text); }

// Two layers for the caller to tell apart: bad text fails the Result, while null succeeds and
// holds none.
Result<std::optional<Metadata>> from_json_option(std::string_view text) {
  return json::read<std::optional<Metadata>>(text);
}

std::string to_json(const Timestamp& t) { return json::to_compact_lossy(t); }

Result<Timestamp> timestamp_from_json(std::string_view text) { return json::read<Timestamp>(text); }

Result<std::optional<Timestamp>> timestamp_from_json_option(std::string_view text) {
  return json::read<std::optional<Timestamp>>(text);
}

}  // namespace protocol::metadata
}  // namespace tovik
