// The HTTP transport under the client: libcurl easy handles kept in a pool
// (each holds its own warm connections and is used by one thread at a
// time), the client's name cache, and the one time limit libcurl has no
// option for, the wait for an answer's status line and headers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/client/client.h"
#include "engine/client/resolver.h"

namespace tovik::client {

// One exchange with the server.
struct Exchange {
  Method method = Method::Get;
  std::string_view url;
  std::string_view authorization;
  std::optional<std::string_view> body;
  std::string_view content_type;
  Clock::duration response_timeout{};
  std::uint64_t max_answer = 0;
};

struct Outcome {
  // Whether the answer's status line and headers arrived: a failure after
  // that is a failure to read the answer, before it a failure to reach the
  // server.
  bool answered = false;
  std::optional<TransportError> failure;
  long status = 0;
  std::string body;
};

// A libcurl result as a transport failure: the kind by the code and, for
// failed connections and transfers, the system's error number.
TransportError classify(int curl_code, int os_error, std::string text);

class Agent {
 public:
  Agent(std::function<Clock::time_point()> now, CachedResolver::Lookup lookup,
        std::string extra_ca_file);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  Outcome perform(const Exchange& x);

  CachedResolver& resolver() { return resolver_; }

 private:
  void* take_handle();
  void give_back(void* handle);

  std::function<Clock::time_point()> now_;
  std::string extra_ca_file_;
  CachedResolver resolver_;
  void* share_ = nullptr;
  std::mutex share_mu_;
  std::mutex pool_mu_;
  std::vector<void*> idle_;
};

}  // namespace tovik::client

namespace tovik::client {

// The parts of a URL as libcurl reads it: the host without brackets, the
// port (the scheme's default when none is written) and whether a user part
// stands before the host. None when libcurl cannot read the URL.
struct UrlParts {
  std::string scheme, authority, host, port;
  bool has_user = false;
};
std::optional<UrlParts> parse_url(std::string_view url);

// A number of seconds in the shortest form, to the millisecond: "2", "0.5".
std::string seconds_text(Clock::duration d);

}  // namespace tovik::client
