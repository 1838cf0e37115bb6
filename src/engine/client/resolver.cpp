/*
 * Keeps one lookup result, under one key, so that repeated requests to the same server share it
 * until it is kKeep old. A caller that finds no usable entry runs the injected lookup, by default
 * getaddrinfo, and then replaces the entry. A failed lookup goes back to the caller and leaves the
 * stored entry as it was.
 */
#include "engine/client/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include "protocol/once.h"

namespace tovik::client {

CachedResolver::CachedResolver(std::function<Clock::time_point()> now, Lookup lookup)
    : now_(now ? std::move(now) : [] { return Clock::now(); }),
      lookup_(lookup ? std::move(lookup) : Lookup(&CachedResolver::system_lookup)) {}

Result<std::vector<std::string>> CachedResolver::resolve(const std::string& key,
                                                         const std::string& host,
                                                         const std::string& port) {
  {
    std::lock_guard lock(mu_);
    if (has_ && key_ == key) {
      const auto now = now_();
      // A clock reading before stored_ counts as fresh. With the 60 s limit, an entry aged 59 s is
      // returned and one aged exactly 60 s is looked up again.
      if (now < stored_ || now - stored_ < kKeep) return addresses_;
    }
  }
  // The mutex is free here, so two threads that miss together both look up, and the later store
  // wins.
  auto found = lookup_(host, port);
  if (!found) return std::move(found).error();
  std::lock_guard lock(mu_);
  has_ = true;
  key_ = key;
  stored_ = now_();
  addresses_ = *found;
  return found;
}

Result<std::vector<std::string>> CachedResolver::system_lookup(const std::string& host,
                                                               const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    return Error(ErrorKind::LookupFailed,
                 "cannot look up the server's name (" + std::string(gai_strerror(rc)) + ")");
  }
  std::vector<std::string> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* where = nullptr;
    if (a->ai_family == AF_INET) {
      where = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      where = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (!inet_ntop(a->ai_family, where, text, sizeof text)) continue;
    add_once(out, std::string(text));
  }
  // The texts in out are copies, so the list can go before either return.
  freeaddrinfo(list);
  if (out.empty()) {
    return Error(ErrorKind::LookupFailed, "cannot look up the server's name (no address)");
  }
  return out;
}

}  // namespace tovik::client
