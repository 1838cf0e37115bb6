// A folding rule for tests that play a file system which takes letter case
// and the two Unicode forms of an accented letter for one name: ASCII
// letters fold to lower case, and a letter followed by a combining accent
// folds to the precomposed letter, for the few letters the tests use.
#pragma once

#include <string>
#include <string_view>

namespace tovik::testutil {

inline std::string fold_case_and_accents(std::string_view name) {
  struct Pair {
    std::string_view decomposed;
    std::string_view composed;
  };
  static constexpr Pair kPairs[] = {
      {"e\xCC\x81", "\xC3\xA9"},  // é
      {"E\xCC\x81", "\xC3\xA9"},  // É folds to é
      {"\xC3\x89", "\xC3\xA9"},   // precomposed É folds to é
      {"a\xCC\x80", "\xC3\xA0"},  // à
      {"u\xCC\x88", "\xC3\xBC"},  // ü
  };
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    bool matched = false;
    for (const Pair& p : kPairs) {
      if (name.substr(i, p.decomposed.size()) == p.decomposed) {
        out += p.composed;
        i += p.decomposed.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    char c = name[i++];
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace tovik::testutil
