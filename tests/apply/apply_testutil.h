// The applier's tests share one setting: a fresh root folder with its
// ".tovik" folder (stage and chunk spool), a real state file and an applier
// run's working state over them, plus small ways to make ids, names, spooled
// chunks, stored manifests and the scan's view of an entry.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/apply/run_state.h"
#include "engine/fs/fsops.h"
#include "engine/state/state.h"
#include "engine/state/work_names.h"
#include "fs/fsops_testutil.h"
#include "protocol/hex.h"
#include "protocol/manifest.h"

namespace tovik::apply::applytest {

inline ObjectId id(std::uint8_t n) {
  ObjectId o;
  o.bytes()[15] = n;
  return o;
}

inline Name nm(std::string_view s) { return Name::trusted(s); }

inline ChunkRef chunk_ref(std::string_view bytes) {
  return ChunkRef{Hash::of(bytes), static_cast<std::uint32_t>(bytes.size())};
}

inline Fingerprint fp_of(const fsops::Stat& st) {
  return Fingerprint{st.dev, st.ino, st.size, st.mtime, st.ctime, st.btime};
}

// The root's state folder with its stage and chunk spool, made in `tmp`.
inline fsops::Dir make_state_dir(const testutil::TempDir& tmp) {
  ::mkdir((tmp / ".tovik").c_str(), 0700);
  ::mkdir((tmp / ".tovik/stage").c_str(), 0700);
  ::mkdir((tmp / ".tovik/chunks").c_str(), 0700);
  return fsops::Dir::open(tmp / ".tovik").take();
}

struct ApplyFixture {
  // The root is made in `base` when given (a tmpfs, say), else in the
  // system's temporary folder.
  explicit ApplyFixture(const std::string& base = "") : tmp(base) {}

  testutil::TempDir tmp;
  fsops::Dir root = fsops::Dir::open(tmp.path()).take();
  fsops::Dir state_dir = make_state_dir(tmp);
  state::State db = state::State::open(tmp / ".tovik/state.sqlite").take();
  std::string prefix = root::temp_prefix("0123456789abcdef0123456789abcdef");

  // The working state of an applier run here, for its steps one at a time.
  RunState run_state(CurNodes current = {}, ApplyInputs inputs = {}) {
    return RunState(ApplyRoot{&root, &state_dir, prefix, &db}, std::move(current), std::move(inputs));
  }

  // Puts `bytes` in the chunk spool as one chunk.
  ChunkRef spool(std::string_view bytes) {
    const ChunkRef r = chunk_ref(bytes);
    testutil::write_file(tmp / (".tovik/chunks/" + hex::encode(r.hash.span())), std::string(bytes));
    return r;
  }

  // Stores a manifest of the given runs and returns the file's content.
  Content manifest(std::uint64_t size, std::vector<Segment> segments) {
    Manifest m;
    m.size = size;
    m.segments = std::move(segments);
    EXPECT_TRUE(db.put_manifests({{m.hash(), m.encode()}}).ok());
    return Content::file(size, m.hash());
  }

  // A file of `bytes` whose single chunk waits in the spool.
  Content spooled_file(std::string_view bytes) {
    if (bytes.empty()) return manifest(0, {});
    return manifest(bytes.size(), {Segment{0, {spool(bytes)}}});
  }

  // The fingerprint of the entry at `path`, relative to the root.
  Fingerprint fingerprint(const std::string& path) {
    const std::filesystem::path p(tmp / path);
    auto parent = fsops::Dir::open(p.parent_path().string()).take();
    return fp_of(parent.stat(p.filename().string()).take());
  }

  // This root's temporary entries left in `folder` (the root by default).
  std::vector<std::string> leftover_names(const std::string& folder = "") {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder.empty() ? tmp.path() : tmp / folder)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with(prefix)) out.push_back(n);
    }
    return out;
  }
  std::size_t leftovers(const std::string& folder = "") { return leftover_names(folder).size(); }
};

}  // namespace tovik::apply::applytest
