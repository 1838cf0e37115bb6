// A fresh temporary folder for a test, removed with everything in it at the
// end. Its path is canonical, so that it compares equal to what the code
// under test finds by resolving links.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace tovik::testutil {

class TempDir {
 public:
  // Made in `base` when given (a mounted file system, say), else in the
  // system's temporary folder. A test cannot go on without its folder: a
  // failure here ends the process rather than let paths fall back on "/".
  explicit TempDir(const std::string& base = "") {
    const std::string where = base.empty() ? std::filesystem::temp_directory_path().string() : base;
    std::string tmpl = where + "/tovik-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::fprintf(stderr, "cannot make a temporary folder in %s: %s\n", where.c_str(), std::strerror(errno));
      std::abort();
    }
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(tmpl, ec);
    path_ = ec ? tmpl : canonical.string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tovik::testutil
