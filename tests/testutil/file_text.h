// Small helpers of the tests that read and write whole files and look at
// the text of an error.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace tovik::testutil {

// The whole file's bytes; empty when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file with exactly `text`.
inline void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The error's whole chain, or "(no error)".
template <class R>
std::string error_of(const R& result) {
  return result.ok() ? std::string("(no error)") : result.error().to_string();
}

}  // namespace tovik::testutil
