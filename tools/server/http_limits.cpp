// What the HTTP server takes before a request reaches the service: the
// connections it admits, the address it listens on and the request's
// target, decoded.
#include <charconv>

#include "server/http_server.h"

namespace tovik::server {

// The map runs from oldest to newest, so both scans find the oldest match. The first takes an
// expired entry or a connection that is neither known nor Busy; the second falls back to one that
// is Waiting, known or not.
bool HttpServer::Impl::admit(const std::shared_ptr<ConnBase>& c) {
  // Declared outside the locked block so that the evicted connection is closed after conns_mu is
  // released; leave() takes the same mutex.
  std::shared_ptr<ConnBase> drop;
  {
    std::lock_guard lock(conns_mu);
    // Erasing an expired entry closes nothing, so the size is tested again; evicting a live
    // connection ends the loop.
    while (conns.size() >= limits.max_connections) {
      std::optional<decltype(conns)::iterator> victim;
      std::shared_ptr<ConnBase> held;
      for (auto it = conns.begin(); it != conns.end() && !victim; ++it) {
        auto other = it->second.lock();
        if (!other || (!other->known && other->phase != ConnBase::Busy)) {
          victim = it;
          held = std::move(other);
        }
      }
      for (auto it = conns.begin(); it != conns.end() && !victim; ++it) {
        auto other = it->second.lock();
        if (!other || other->phase == ConnBase::Waiting) {
          victim = it;
          held = std::move(other);
        }
      }
      if (!victim) return false;
      conns.erase(*victim);
      if (held) {
        drop = std::move(held);
        break;
      }
    }
    // Ids only grow, which keeps the map in order of age. The default id stays on a connection
    // that was refused.
    c->id = next_conn++;
    conns.emplace(c->id, c);
  }
  if (drop) drop->close();
  return true;
}

void HttpServer::Impl::leave(std::uint64_t id) {
  std::lock_guard lock(conns_mu);
  conns.erase(id);
}

namespace http_detail {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding (and '+' as a space in a query); false on a broken escape.
bool url_decode(std::string_view in, bool plus_is_space, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // An escape needs three characters: "%4" at the end leaves two and is refused.
      if (in.size() - i < 3) return false;
      const int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, a slash.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace

bool read_target(std::string_view target, Request& r) {
  // The target is split before it is decoded, so an escaped '?' or '&' stays part of the text
  // around it.
  const auto q = target.find('?');
  if (!url_decode(target.substr(0, q), false, r.path)) return false;
  if (q == std::string_view::npos) return true;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string key, value;
    if (!url_decode(pair.substr(0, eq), true, key)) return false;
    if (eq != std::string_view::npos && !url_decode(pair.substr(eq + 1), true, value))
      return false;
    r.query.emplace(std::move(key), std::move(value));
  }
  return true;
}

}  // namespace http_detail

Result<Listen> parse_listen(std::string_view text) {
  Listen out;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // In "[::1]:8080" the bracket closes at 4, the host is the three characters from 1, and the
    // port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return Error::invalid(std::string(text) + " is not HOST:PORT");
    out.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
      return Error::invalid(std::string(text) + " is not HOST:PORT");
    out.host = std::string(text.substr(0, colon));
    // Splitting "::1:80" at the last colon leaves "::1", whose colons give it away as an
    // unbracketed address.
    if (out.host.find(':') != std::string::npos)
      return Error::invalid(std::string(text) + " is not HOST:PORT: write an IPv6 address in brackets");
    port = text.substr(colon + 1);
  }
  // from_chars stops at the first character it cannot use, so "80x" is caught by end falling short
  // of the text's end.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 0 ||
      out.port > 65535)
    return Error::invalid(std::string(text) + " has no port number from 0 to 65535");
  return out;
}


}  // namespace tovik::server
