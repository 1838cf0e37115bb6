// Small builders of ledger entries and ledgers for the ledger's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <map>
#include <set>

#include "engine/incr/before.h"
#include "engine/incr/entry.h"
#include "engine/incr/ledger.h"

namespace tovik::incr::test {

inline ObjectId id(std::uint64_t n) {
  ObjectId id;
  for (int i = 0; i < 8; ++i) id.bytes()[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

inline Link link(const ObjectId& parent, const std::string& name) { return Link(parent, Name::trusted(name)); }

inline Content file_content(std::uint8_t fill, std::uint64_t size) {
  Content::File f;
  f.manifest.bytes().fill(fill);
  f.size = size;
  return Content(f);
}

// A Seen with distinct times and no birth time or digest.
inline Seen seen(std::uint64_t dev, std::uint64_t ino, Content content) {
  Seen s;
  s.fp.dev = dev;
  s.fp.ino = ino;
  s.fp.size = 10;
  s.fp.mtime = Timestamp{1'700'000'000, 5};
  s.fp.ctime = Timestamp{1'700'000'001, 6};
  s.content = std::move(content);
  return s;
}

using Rows = std::vector<std::pair<ObjectId, std::vector<std::uint8_t>>>;

inline EntrySource source_of(const Rows& rows) {
  return [&rows](const EntryVisitor& visit) -> Result<void> {
    for (const auto& [id, blob] : rows) TOVIK_TRY(visit(id, blob));
    return ok();
  };
}

inline Result<std::optional<Ledger>> load(const Rows& rows, std::uint64_t cap = kColumnCap) {
  return Ledger::load_from(rows.size(), source_of(rows), cap);
}

// A ledger of the given entries by id (ascending), built through their blobs.
inline Ledger ledger_of(const std::vector<std::pair<ObjectId, Entry>>& entries) {
  Rows rows;
  for (const auto& [id, e] : entries) rows.emplace_back(id, e.encode());
  auto loaded = load(rows).value();
  if (!loaded) {
    ADD_FAILURE() << "the test's ledger does not load";
    return Ledger{};
  }
  return std::move(*loaded);
}

inline Entry entry(ObjectKind kind, std::vector<Link> links, std::optional<Seen> seen = std::nullopt) {
  Entry e;
  e.kind = kind;
  e.links = std::move(links);
  e.seen = std::move(seen);
  return e;
}

// What a Before refers to, owned.
struct View {
  Ledger ledger;
  std::set<ObjectId> dirty;
  std::map<ObjectId, Node> nodes;
  std::map<ObjectId, Row> rows;
  Journal journal;
  std::set<ObjectId> purged;
  // The inodes pending copies name, for a Sorting.
  std::set<std::pair<std::uint64_t, std::uint64_t>> copying;

  Before before() const { return Before{ledger, dirty, nodes, rows, journal, purged, false}; }
};

}  // namespace tovik::incr::test
