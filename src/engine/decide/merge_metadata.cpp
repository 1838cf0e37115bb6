// Joining and merging metadata, with a note for every difference that the
// result does not carry.
#include <cstdio>
#include <optional>
#include <string>

#include "engine/decide/merge.h"

namespace tovik::merge {
namespace {

std::string octal(std::uint32_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", mode);
  return buf;
}

std::string quoted(const std::optional<std::string>& name) {
  if (!name) return "None";
  return "Some(\"" + name::display_bytes(*name) + "\")";
}

// None, or Some(Owner { uid: 501, gid: 20, user: Some("alice"), group: None }).
std::string owner_text(const std::optional<Owner>& owner) {
  if (!owner) return "None";
  return "Some(Owner { uid: " + std::to_string(owner->uid) + ", gid: " + std::to_string(owner->gid) +
         ", user: " + quoted(owner->user) + ", group: " + quoted(owner->group) + " })";
}

// The three-way rule: equal sides, or the side that changed; when both
// changed differently the server's value, and `conflict` is set.
template <class T>
const T& three_way(const T& base, const T& local, const T& server, bool& conflict) {
  conflict = false;
  if (local == server || local == base) return server;
  if (server == base) return local;
  conflict = true;
  return server;
}

std::string record_label(const RecordKey& key) {
  return "record " + key.ns + " " + name::display_bytes(key.name);
}

}  // namespace

Joined merge_metadata(const Metadata& base, const Metadata& local, const Metadata& server) {
  // Where one side changed nothing, every field follows the other.
  if (local == base || local == server) return Joined{server, {}};
  if (server == base) return Joined{local, {}};
  Joined out{server, {}};
  Metadata& m = out.metadata;
  bool conflict = false;

  m.mode = three_way(base.mode, local.mode, server.mode, conflict);
  if (conflict)
    out.notes.push_back("mode: kept " + octal(server.mode) + " from the server; this device had " +
                        octal(local.mode));

  m.owner = three_way(base.owner, local.owner, server.owner, conflict);
  if (conflict)
    out.notes.push_back("owner: kept " + owner_text(server.owner) +
                        " from the server; this device had " + owner_text(local.owner));

  // The modification time and its precision are one value.
  using Times = std::pair<Timestamp, std::uint32_t>;
  const Times times = three_way(Times{base.mtime, base.time_precision_ns},
                                Times{local.mtime, local.time_precision_ns},
                                Times{server.mtime, server.time_precision_ns}, conflict);
  m.mtime = times.first;
  m.time_precision_ns = times.second;

  m.btime = three_way(base.btime, local.btime, server.btime, conflict);
  m.streams = three_way(base.streams, local.streams, server.streams, conflict);

  // Every key of any side, in key order.
  auto b = base.records.begin(), l = local.records.begin(), s = server.records.begin();
  const auto be = base.records.end(), le = local.records.end(), se = server.records.end();
  while (b != be || l != le || s != se) {
    const RecordKey* key = nullptr;
    for (const auto* it : {b != be ? &b->first : nullptr, l != le ? &l->first : nullptr,
                           s != se ? &s->first : nullptr})
      if (it && (!key || *it < *key)) key = it;
    const RecordKey k = *key;
    const auto take = [&k](auto& it, const auto& end) {
      std::optional<std::string> v;
      if (it != end && it->first == k) v = (it++)->second;
      return v;
    };
    const auto bv = take(b, be), lv = take(l, le), sv = take(s, se);
    const std::optional<std::string>& chosen = three_way(bv, lv, sv, conflict);
    if (chosen)
      m.records[k] = *chosen;
    else
      m.records.erase(k);
    if (conflict) out.notes.push_back(record_label(k) + ": kept the server's value");
  }
  // Owner of no other field: unknown values stay the server's.
  return out;
}

Joined join_metadata(const Metadata& server, const Metadata& local, bool exact,
                     std::string_view who) {
  Joined out{server, {}};
  Metadata& m = out.metadata;
  std::uint32_t added = 0;
  if (!exact) {
    // Execute bits this device has, where the server's mode can read.
    added = ((m.mode & 0444u) >> 2) & local.mode & 0111u & ~m.mode;
    m.mode |= added;
  }
  if (local.mode != m.mode) {
    const std::string w(who);
    if (added == 0)
      out.notes.push_back("mode: kept " + octal(server.mode) + " from the server; " + w + " had " +
                          octal(local.mode));
    else
      out.notes.push_back("mode: " + octal(m.mode) + ", the server's " + octal(server.mode) +
                          " with the execute bits " + w + " had; " + w + " had " +
                          octal(local.mode));
  }
  for (const auto& [key, value] : local.records) {
    const auto it = server.records.find(key);
    if (it == server.records.end())
      m.records.emplace(key, value);
    else if (it->second != value)
      out.notes.push_back(record_label(key) + ": kept the server's value; " + std::string(who) +
                          " had " + name::display_bytes(value));
  }
  return out;
}

}  // namespace tovik::merge
