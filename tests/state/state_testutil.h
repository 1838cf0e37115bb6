// Helpers for the tests of the state database: a fresh state file in a
// temporary folder, raw SQL beside the State, and small records.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/state/sqlite.h"
#include "engine/state/state.h"
#include "fs/fsops_testutil.h"

namespace tovik::state_test {

using state::State;

inline ObjectId oid(std::uint8_t last, std::uint8_t first = 1) {
  ObjectId id;
  id.bytes()[0] = first;
  id.bytes()[15] = last;
  return id;
}

inline Name name(std::string_view bytes) { return Name::make(std::string(bytes)).take(); }

inline Metadata meta(std::uint32_t mode = 0644, std::int64_t sec = 1700000000) {
  Metadata m;
  m.mode = mode;
  m.mtime = Timestamp{sec, 0};
  return m;
}

inline Node file_node(std::uint8_t n, std::uint64_t size = 5) {
  Node node;
  node.rev.bytes()[0] = n;
  node.body.content = Content::file(size, Hash::of(std::string_view("contents")));
  node.body.metadata = meta();
  node.links.insert(Link(kRootId, name("file" + std::to_string(n))));
  return node;
}

// The row of a file unchanged since the node: same content and metadata,
// size and times agreeing.
inline Row row_of(const Node& node, std::uint64_t ino = 77) {
  Row r;
  r.fp.dev = 16777220;
  r.fp.ino = ino;
  r.fp.size = node.body.content.file() ? node.body.content.file()->size : 0;
  r.fp.mtime = node.body.metadata.mtime;
  r.fp.ctime = node.body.metadata.mtime;
  r.content = node.body.content;
  r.scan = node.body.metadata;
  return r;
}

// A state file in a fresh folder.
class StateFile {
 public:
  StateFile() : path_(dir_ / "state.sqlite") {}
  const std::string& path() const { return path_; }
  const std::string& folder() const { return dir_.path(); }

  State open() {
    auto s = State::open(path_);
    if (!s.ok()) ADD_FAILURE() << s.error().to_string();
    return std::move(s).take();
  }

 private:
  testutil::TempDir dir_;
  std::string path_;
};

// Raw SQL on a State's connection.
inline void exec(State& s, const std::string& sql) {
  auto r = s.db().exec(sql);
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error().to_string();
}

inline std::int64_t scalar(State& s, const std::string& sql) {
  auto st = s.db().prepare(sql);
  EXPECT_TRUE(st.ok()) << sql;
  if (!st.ok()) return -1;
  auto row = st->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  return st->int64(0);
}

inline std::vector<std::string> texts(State& s, const std::string& sql) {
  std::vector<std::string> out;
  auto st = s.db().prepare(sql);
  EXPECT_TRUE(st.ok()) << sql;
  if (!st.ok()) return out;
  while (true) {
    auto row = st->step();
    EXPECT_TRUE(row.ok());
    if (!row.ok() || !*row) break;
    out.emplace_back(st->text(0));
  }
  return out;
}

inline std::uint64_t generation(State& s) { return s.generation().take().value_or(0); }

}  // namespace tovik::state_test
