// The Service on HTTP/1.1 (and TLS when given a certificate and key).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "protocol/error.h"
#include "server/service.h"

namespace tovik::server {

struct Listen {
  std::string host;  // an address: 127.0.0.1, ::1, 0.0.0.0 ...
  int port = 0;      // 0 picks a free port
};

// "HOST:PORT" or "[V6]:PORT".
Result<Listen> parse_listen(std::string_view text);

struct TlsFiles {
  std::string cert;
  std::string key;
};

class HttpServer {
 public:
  // Binds the address; connections are accepted once run() is called.
  static Result<std::unique_ptr<HttpServer>> bind(Service& service, const Listen& where,
                                                  const std::optional<TlsFiles>& tls,
                                                  int threads = 128);
  ~HttpServer();

  int port() const;
  // http(s)://HOST:PORT with the real port.
  std::string url() const;

  // Serves until stop().
  Result<void> run();
  // From any thread: wakes the service's long polls and stops serving.
  void stop();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik::server
