// Copies of the built programs without their debugging sections: the same
// program at a small part of the size, for tests that copy, download and
// unpack programs many times.
#pragma once

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "testutil/temp_dir.h"

namespace tovik::testutil {

// A stripped copy of `exe`, made once per test process.
inline const std::string& stripped(const std::string& exe) {
  static TempDir dir;
  static std::map<std::string, std::string> made;
  auto it = made.find(exe);
  if (it != made.end()) return it->second;
  const std::string to = dir.path() + "/" + std::to_string(made.size()) + "-" + exe.substr(exe.rfind('/') + 1);
  if (std::system(("strip --strip-debug -o '" + to + "' '" + exe + "'").c_str()) != 0)
    throw std::runtime_error("strip could not copy " + exe);
  return made.emplace(exe, to).first->second;
}

}  // namespace tovik::testutil
