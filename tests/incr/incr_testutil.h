// Small builders of ledger entries, ledgers and scan results for the
// incremental bookkeeping's tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/decide/merge.h"
#include "engine/detect/scan.h"
#include "engine/incr/before.h"
#include "engine/incr/digest.h"
#include "engine/incr/entry.h"
#include "engine/incr/ledger.h"

namespace tovik::incr::test {

// The root folder's id.
inline const ObjectId kRoot{};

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

// Folder d (1) holding files f (2) and g (3), as a round agrees on them:
// each object's node, its local node and its row, all alike.
struct Agreed {
  ObjectId id;
  Node node;
  LNode here;
  Row row;
};
inline std::vector<Agreed> folder_with_two_files() {
  std::vector<Agreed> out;
  const std::vector<std::pair<std::uint64_t, Link>> places = {
      {1, link(kRoot, "d")}, {2, link(id(1), "f")}, {3, link(id(1), "g")}};
  for (const auto& [n, l] : places) {
    Agreed a;
    a.id = id(n);
    a.node.rev.bytes().fill(static_cast<std::uint8_t>(n));
    a.node.body.content = n == 1 ? Content::dir() : file_content(static_cast<std::uint8_t>(n), 10);
    a.node.body.metadata.mode = 0644;
    a.node.links = {l};
    a.here = LNode{a.node.links, a.node.body.content, a.node.body.metadata, a.node.body.metadata, false, std::nullopt};
    a.row.fp = seen(1, n, a.node.body.content).fp;
    a.row.content = a.node.body.content;
    a.row.scan = a.node.body.metadata;
    a.row.applied = a.node.body.metadata;
    a.row.held = a.node.links;
    out.push_back(std::move(a));
  }
  return out;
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

inline Path path(std::initializer_list<const char*> names) {
  Path p;
  for (const char* n : names) p.push_back(Name::trusted(n));
  return p;
}

// A scanned entry at `p` with the fingerprint `seen` gives (size 10, fixed
// times); a file's content is file_content(fill, 10).
inline scan::Scanned scanned(std::uint64_t dev, std::uint64_t ino, Content content, std::vector<Path> paths) {
  scan::Scanned s;
  const Seen like = seen(dev, ino, Content::dir());
  s.fp = like.fp;
  s.content = std::move(content);
  s.paths = std::move(paths);
  return s;
}
inline scan::Scanned scanned_file(std::uint64_t ino, Path p, std::uint8_t fill = 1) {
  return scanned(1, ino, file_content(fill, 10), {std::move(p)});
}
inline scan::Scanned scanned_dir(std::uint64_t ino, Path p) { return scanned(1, ino, Content::dir(), {std::move(p)}); }

// What the ledger remembers of a scanned entry: its fingerprint, content and,
// unless it is a file, its digest.
inline Seen seen_of(const scan::Scanned& s) {
  Seen out;
  out.fp = s.fp;
  out.content = s.content;
  out.digest = digest_unless_file(s);
  return out;
}

// A scan result put together record by record. Every record takes the next
// slot number; folders get rows (with the folders above them) when taken.
class ScanBuilder {
 public:
  // A record; a folder with one path also becomes that folder's own record.
  std::uint32_t add(scan::Scanned s) {
    const auto i = static_cast<std::uint32_t>(entries_.size());
    if (s.content.is_dir() && s.paths.size() == 1) nodes_[s.paths[0]] = scan::Slot::entry(i);
    for (const Path& p : s.paths) note_parents(p);
    entries_.push_back(std::move(s));
    slots_.push_back(next_++);
    return i;
  }
  // An entry declared unchanged, as a quiet record in the folder above `p`;
  // `folder` makes it that folder's own record. Add the quiet records of one
  // folder one after the other.
  std::uint32_t add_quiet(const ObjectId& id, const Path& p, bool folder = false) {
    const auto i = static_cast<std::uint32_t>(quiet_.size());
    if (folder) nodes_[p] = scan::Slot::quiet(i);
    note_parents(p);
    quiet_.push_back({id, next_++, 0});
    quiet_parent_.push_back(Path(p.begin(), p.end() - 1));
    return i;
  }
  // The records added from now on lie past the walk.
  void end_walk() { boundary_ = next_; }
  // A folder row of its own, without a record.
  void folder(const Path& p) {
    note_parents(p);
    folders_.insert(p);
  }

  scan::ScanResult take() {
    scan::ScanResult r;
    r.folders.push_back(scan::Folder{});
    std::map<Path, std::uint32_t> rows{{Path{}, 0}};
    for (const Path& p : folders_) {
      scan::Folder f;
      f.name = p.back();
      f.parent = rows.at(Path(p.begin(), p.end() - 1));
      if (auto it = nodes_.find(p); it != nodes_.end()) f.node = it->second;
      rows[p] = static_cast<std::uint32_t>(r.folders.size());
      r.folders.push_back(std::move(f));
    }
    for (std::uint32_t row = 1; row < r.folders.size(); ++row) r.order.push_back(row);
    std::sort(r.order.begin(), r.order.end(), [&](std::uint32_t a, std::uint32_t b) {
      const scan::Folder &x = r.folders[a], &y = r.folders[b];
      if (x.parent != y.parent) return x.parent < y.parent;
      return *x.name < *y.name;
    });
    for (std::uint32_t q = 0; q < quiet_.size(); ++q) {
      const std::uint32_t row = rows.at(quiet_parent_[q]);
      quiet_[q].folder = row;
      auto& range = r.folders[row].quiet_range;
      if (range.first == range.second) range = {q, q};
      range.second = q + 1;
    }
    for (scan::Scanned& s : entries_) r.entries.emplace_back(std::move(s));
    r.quiet = std::move(quiet_);
    r.slots = std::move(slots_);
    r.slot_count = next_;
    r.walked_slots = boundary_.value_or(next_);
    return r;
  }

 private:
  void note_parents(const Path& p) {
    for (std::size_t k = 1; k < p.size(); ++k) folders_.insert(Path(p.begin(), p.begin() + k));
    if (auto it = nodes_.find(p); it != nodes_.end()) folders_.insert(p);
  }

  std::vector<scan::Scanned> entries_;
  std::vector<std::uint32_t> slots_;
  std::vector<scan::Quiet> quiet_;
  std::vector<Path> quiet_parent_;
  std::map<Path, scan::Slot> nodes_;
  std::set<Path> folders_;
  std::uint32_t next_ = 0;
  std::optional<std::uint32_t> boundary_;
};

}  // namespace tovik::incr::test
