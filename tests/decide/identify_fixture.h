// Small scans, trees and rows for the identification and settling tests.
// Trees are written in the merge fixture's language; scanned entries and
// rows are built one by one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "decide/merge_fixture.h"
#include "engine/decide/identify.h"
#include "protocol/tree.h"

namespace tovik::identify_test {

using merge_test::file_content;
using merge_test::nm;
using merge_test::oid;

inline Path path_of(std::string_view text) {
  Path p;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::string_view part =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty()) p.push_back(nm(part));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return p;
}

inline Fingerprint fp_of(std::uint64_t ino, std::uint64_t size = 0) {
  Fingerprint fp;
  fp.dev = 1;
  fp.ino = ino;
  fp.size = size;
  fp.mtime = Timestamp{1000, 0};
  fp.ctime = Timestamp{1000, 0};
  return fp;
}

// A scanned entry at inode `ino`, linked at each of `paths`.
inline scan::Scanned entry(std::initializer_list<std::string_view> paths, const Content& content,
                           std::uint64_t ino) {
  scan::Scanned s;
  s.fp = fp_of(ino, content.file() ? content.file()->size : 0);
  s.content = content;
  for (const std::string_view p : paths) s.paths.push_back(path_of(p));
  return s;
}
inline scan::Scanned dir_entry(std::string_view path, std::uint64_t ino) {
  return entry({path}, Content::dir(), ino);
}

// The row of an object agreed as `node` says, last seen at `ino`.
inline Row agreed_row(const Node& node, std::uint64_t ino) {
  Row r;
  r.fp = fp_of(ino, node.body.content.file() ? node.body.content.file()->size : 0);
  r.content = node.body.content;
  r.scan = node.body.metadata;
  r.synced = Synced{node.body, node.links, node.body.metadata, std::nullopt, false, std::nullopt};
  return r;
}

struct Fixture {
  scan::ScanResult scan;
  Tree base;
  Tree server;
  Rows rows;
  identify::CopyIntents copies;
  identify::ArrivingRecords arriving;
  std::set<OpId> confirmed;
  unsigned next = 100;

  // Base and server are the same tree; every object of it has a row at
  // inode 10 × its number.
  explicit Fixture(std::string_view tree = "", bool with_rows = true)
      : base(merge_test::base_tree(tree)), server(base) {
    scan.root.content = Content::dir();
    if (!with_rows) return;
    for (const auto& [id, node] : base.nodes())
      if (id != ObjectId{}) rows[id] = agreed_row(node, number(id) * 10);
  }

  static unsigned number(const ObjectId& id) { return id.bytes()[14] * 256u + id.bytes()[15]; }

  void add(scan::Scanned s) { scan.entries.emplace_back(std::move(s)); }

  identify::Identified run() {
    return identify::identify(scan, base, server, rows, copies, arriving, confirmed,
                              [this](const scan::Scanned&) { return oid(next++); });
  }
};

// The object number of each identified path, "path=N", in path order.
inline std::vector<std::string> placed(const identify::Identified& out) {
  std::vector<std::string> lines;
  for (const auto& [id, s] : out.scanned)
    for (const Path& p : s.paths) lines.push_back(name::display_path(p) + "=" +
                                                  std::to_string(Fixture::number(id)));
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace tovik::identify_test
