// The name cache of a client's connections: the last lookup's addresses,
// kept for 60 s under a mutex that is never held during a lookup.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/error.h"

namespace tovik::client {

class CachedResolver {
 public:
  using Clock = std::chrono::steady_clock;
  // Addresses of a host and port, as numeric texts; a failure is a
  // LookupFailed error "cannot look up the server's name ({})".
  using Lookup = std::function<Result<std::vector<std::string>>(const std::string& host,
                                                                const std::string& port)>;

  static constexpr std::chrono::seconds kKeep{60};

  // Without arguments: the monotonic clock and the system's resolver.
  explicit CachedResolver(std::function<Clock::time_point()> now = {}, Lookup lookup = {});

  // key is the URL's scheme, "://" and its authority as written.
  Result<std::vector<std::string>> resolve(const std::string& key, const std::string& host,
                                           const std::string& port);

  // The system's resolver (getaddrinfo).
  static Result<std::vector<std::string>> system_lookup(const std::string& host,
                                                        const std::string& port);

 private:
  std::function<Clock::time_point()> now_;
  Lookup lookup_;
  std::mutex mu_;
  bool has_ = false;
  std::string key_;
  Clock::time_point stored_;
  std::vector<std::string> addresses_;
};

}  // namespace tovik::client
