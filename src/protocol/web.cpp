/*
 * Builds the sign-in link, passing the ticket and the folder through percent_encode() so that
 * neither can add a segment.
 */
#include "protocol/web.h"

namespace tovik::web {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    // A plain char may be signed; without the cast, bytes from 0x80 up could give a negative index
    // below.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

// Folder "a/b" ends the link with "/f/a%2Fb/root"; an empty folder counts as none.
std::string sign_in_url(std::string_view server, std::string_view ticket,
                        std::optional<std::string_view> folder) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  std::string out(server);
  out += "/#/signin/";
  out += percent_encode(ticket);
  if (folder && !folder->empty()) {
    out += "/f/";
    out += percent_encode(*folder);
    out += "/root";
  }
  return out;
}

}  // namespace tovik::web
