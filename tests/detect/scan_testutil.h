// Helpers for the scan's tests: a clock the test drives, trees made on disk
// and a few lookups in a scan result.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/detect/scan.h"
#include "engine/fs/fsops.h"
#include "fs/fsops_testutil.h"
#include "testutil/as_nobody.h"

namespace tovik::scantest {

using testutil::TempDir;
using testutil::write_file;

constexpr std::int64_t kSecond = 1'000'000'000;

// Wall time set by the test; a sleep moves it on and may run a hook.
class FakeClock : public scan::Clock {
 public:
  std::int64_t wall_ns() const override { return now; }
  void sleep_ns(std::int64_t ns) const override {
    sleeps.push_back(ns);
    now += ns;
    if (on_sleep) on_sleep();
  }
  unsigned processors() const override { return cpus; }

  mutable std::int64_t now = 0;
  mutable std::vector<std::int64_t> sleeps;
  std::function<void()> on_sleep;
  unsigned cpus = 4;
};

// A row as a scan would leave it.
inline Row row_of(const Fingerprint& fp, bool racy, bool incomplete, const Content& content,
                  const std::optional<Metadata>& scanned) {
  Row row;
  row.fp = fp;
  row.racy = racy;
  row.incomplete = incomplete;
  row.content = content;
  if (scanned) row.scan = *scanned;
  return row;
}

inline std::int64_t ns_of(const Timestamp& t) { return t.sec * 1'000'000'000 + t.nsec; }

inline std::int64_t ctime_ns(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ctim.tv_sec * 1'000'000'000ll + st.st_ctim.tv_nsec;
}

inline Path path_of(std::initializer_list<const char*> names) {
  Path p;
  for (const char* n : names) p.push_back(Name::trusted(n));
  return p;
}

inline Path split(const std::string& text) {
  Path p;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    p.push_back(Name::trusted(text.substr(at, end - at)));
    at = end + 1;
  }
  return p;
}

// The display path of every record of `entries`, in order, with a
// trailing "/" for folders.
inline std::vector<std::string> entry_paths(const scan::ScanResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries) {
    if (!e) {
      out.push_back("<none>");
      continue;
    }
    std::string t = scan::display_path(e->paths.front());
    if (e->content.is_dir()) t += "/";
    out.push_back(t);
  }
  return out;
}

inline const scan::Scanned* find(const scan::ScanResult& r, const std::string& path) {
  const Path p = split(path);
  for (const auto& e : r.entries)
    if (e && e->paths.front() == p) return &*e;
  return nullptr;
}

using testutil::as_nobody;

}  // namespace tovik::scantest
