// A root on disk for recovery's tests: the folder, its ".tovik" folder with
// the stage and the chunk spool, a state, and what the applier and the scan
// need to work on it.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/apply/applier.h"
#include "engine/fs/chunker.h"
#include "engine/state/record.h"
#include "engine/state/state.h"
#include "engine/state/work_names.h"
#include "apply/apply_testutil.h"
#include "fs/fsops_testutil.h"
#include "protocol/hex.h"

namespace tovik::recovertest {

using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

inline constexpr std::string_view kDevice = "0123456789abcdef0123456789abcdef";

using apply::applytest::fp_of;
using apply::applytest::id;
using apply::applytest::nm;

inline Path path(std::initializer_list<std::string_view> names) {
  Path p;
  for (std::string_view n : names) p.push_back(nm(n));
  return p;
}

// On a memory file system where there is one: the state's durable writes
// cost nothing there, which keeps the many roots of the crash matrix quick.
inline std::string test_base() {
  struct stat st {};
  return ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
}

struct TestRoot {
  TempDir tmp{test_base()};
  std::string prefix = root::temp_prefix(kDevice);
  fsops::Dir dir = fsops::Dir::open(tmp.path()).take();
  fsops::Dir state_dir = apply::applytest::make_state_dir(tmp);
  std::optional<state::State> db = state::State::open(tmp / ".tovik/state.sqlite").take();

  std::string operator/(const std::string& rel) const { return tmp / rel; }
  apply::ApplyRoot at() { return apply::ApplyRoot{&dir, &state_dir, prefix, &*db}; }
  // A connection of its own, for a child process (the parent's is left
  // alone there: a connection never crosses a fork).
  void reopen() { db = state::State::open(tmp / ".tovik/state.sqlite").take(); }

  // The manifest of these bytes as the scan computes it; its chunks wait in
  // the spool and the manifest in the state, so the applier can write them.
  Content content(const std::string& bytes) {
    // Computed once per text: the chunker's buffer is large to clear.
    static std::map<std::string, Manifest> computed;
    auto it = computed.find(bytes);
    if (it == computed.end()) {
      const std::string scratch = tmp / ".tovik/scratch";
      write_file(scratch, bytes);
      auto file = state_dir.open_read("scratch").take();
      it = computed.emplace(bytes, chunker::file_manifest(file, bytes.size()).take()).first;
      ::unlink(scratch.c_str());
    }
    const Manifest& m = it->second;
    for (const Segment& s : m.segments) {
      std::uint64_t at = s.offset;
      for (const ChunkRef& c : s.chunks) {
        write_file(tmp / (".tovik/chunks/" + hex::encode(c.hash.span())), bytes.substr(at, c.len));
        at += c.len;
      }
    }
    EXPECT_TRUE(db->put_manifests({{m.hash(), m.encode()}}).ok());
    return Content::file(bytes.size(), m.hash());
  }

  fsops::Stat stat(const std::string& rel) const {
    const std::filesystem::path p(tmp / rel);
    return fsops::Dir::open(p.parent_path().string()).take().stat(p.filename().string()).take();
  }

  // The intents of one kind, by key.
  template <class T>
  std::vector<std::string> keys(std::string_view prefix_) {
    std::vector<std::string> out;
    for (auto& [k, v] : db->load_intents<T>(prefix_).take()) out.push_back(k);
    return out;
  }

  // Every entry below the root (the state folder left out) whose name begins
  // with the temporary prefix, as a path from the root.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(tmp.path()); it != decltype(it)(); ++it) {
      const std::string name = it->path().filename().string();
      if (it.depth() == 0 && name == ".tovik") {
        it.disable_recursion_pending();
        continue;
      }
      if (name.starts_with(".tovik-tmp-")) out.push_back(std::filesystem::relative(it->path(), tmp.path()).string());
    }
    return out;
  }
  std::vector<std::string> staged() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp / ".tovik/stage")) out.push_back(e.path().filename());
    return out;
  }
};

inline std::uint32_t mode_of(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}
inline ino_t ino_of(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}
inline bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace tovik::recovertest
