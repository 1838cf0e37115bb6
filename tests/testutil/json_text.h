// Comparing JSON texts by what they say rather than how they are laid out.
#pragma once

#include <string>
#include <string_view>

namespace tovik::testutil {

// The text with the white space outside strings removed, so that a pretty
// form can be compared with a compact one written out by hand.
inline std::string squeeze(std::string_view text) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      out += c;
    }
  }
  return out;
}

}  // namespace tovik::testutil
