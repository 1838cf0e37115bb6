// Helpers shared by the state's benchmarks: a scratch folder, realistic
// objects (base nodes and the rows a scan leaves beside them), and a bare
// SQLite connection for the loops they are compared with.
#pragma once

#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/state/state.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A fresh folder under the system's temporary folder, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovik-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline tovik::ObjectId object_id(std::uint32_t i) {
  tovik::ObjectId id;
  std::uint64_t x = 0x9e3779b97f4a7c15ull * (i + 1);
  for (int k = 0; k < 16; ++k) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    id.bytes()[k] = static_cast<std::uint8_t>(x);
  }
  return id;
}

// A file as a base node: owner with names, times, a link under a folder.
inline tovik::Node node_of(std::uint32_t i) {
  using namespace tovik;
  Node n;
  n.rev = RevisionId(object_id(i ^ 0x5555u).bytes());
  n.body.content = Content::file(1000 + i % 50000, Hash::of(std::to_string(i)));
  n.body.metadata.mode = 0644;
  n.body.metadata.owner = Owner{501, 20, std::string("someone"), std::string("staff")};
  n.body.metadata.mtime = Timestamp{1700000000 + i, i * 7u % 1000000000u};
  n.body.metadata.btime = Timestamp{1690000000 + i, 0};
  n.links.insert(Link(object_id(i / 100 + 0x100000u), Name::make("file-" + std::to_string(i) + ".txt").take()));
  return n;
}

// What a scan saw of it: nine in ten unchanged, one in ten edited since.
inline tovik::Row row_of(const tovik::Node& n, std::uint32_t i) {
  using namespace tovik;
  Row r;
  r.fp.dev = 16777220;
  r.fp.ino = 1000000 + i;
  r.content = n.body.content;
  r.scan = n.body.metadata;
  if (i % 10 == 0) {
    r.content = Content::file(2000 + i, Hash::of(std::to_string(i) + "'"));
    r.scan.mtime.sec += 60;
  }
  r.fp.size = r.content.file()->size;
  r.fp.mtime = r.scan.mtime;
  r.fp.ctime = r.scan.mtime;
  r.fp.btime = r.scan.btime;
  r.applied = r.scan;
  return r;
}

// A line of /proc/self/status ("VmRSS", "VmHWM") in bytes, 0 if unknown.
inline std::uint64_t proc_status(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  std::uint64_t kb = 0;
  const std::size_t len = std::strlen(key);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, len) == 0 && line[len] == ':') kb = std::strtoull(line + len + 1, nullptr, 10);
  std::fclose(f);
  return kb * 1024;
}

// Starts the peak resident memory over from the current one.
inline void reset_peak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

template <class T>
T must(tovik::Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(r).take();
}

inline void must(tovik::Result<void> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
}

}  // namespace bench
