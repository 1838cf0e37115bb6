// The Service on HTTP/1.1 (and TLS when given a certificate and key), built
// for peers that may be hostile: what a connection can make the server hold
// and for how long is bounded before anyone is known, and a long poll waits
// without holding a thread.
#pragma once

#include <chrono>
#include <cstddef>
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

struct HttpLimits {
  // The request line, and any header line, at most this long (414 and 431
  // beyond), and the whole header at most this much (431).
  std::size_t max_line = 8 << 10;
  std::size_t max_header = 64 << 10;
  // From a request's first byte (or a connection's start, TLS included) to
  // the end of its header, however slowly the bytes come (408 beyond).
  std::chrono::milliseconds header_deadline{30000};
  // A kept-alive connection waits this long for its next request.
  std::chrono::milliseconds idle{30000};
  // A body must bring at least min_body_bytes in every body_window (408
  // beyond); an answer must be taken as quickly.
  std::chrono::milliseconds body_window{30000};
  std::size_t min_body_bytes = 64 << 10;
  // Connections open at once. A new one beyond this drops the oldest that
  // has not shown a known token and is not busy, or else the oldest idle
  // one; when none is, the new one is closed.
  std::size_t max_connections = 512;
  // On stop(), connections still working after this are cut.
  std::chrono::milliseconds stop_grace{2000};
};

class HttpServer {
 public:
  // Binds the address; connections are accepted once run() is called.
  // `threads` run the service's calls (store reads and writes); the
  // connections themselves wait on a few threads of their own.
  static Result<std::unique_ptr<HttpServer>> bind(Service& service, const Listen& where,
                                                  const std::optional<TlsFiles>& tls,
                                                  int threads = 16, HttpLimits limits = {});
  ~HttpServer();

  int port() const;
  // http(s)://HOST:PORT with the real port.
  std::string url() const;

  // Serves until stop().
  Result<void> run();
  // From any thread: wakes the service's long polls, stops accepting, closes
  // every connection, and makes run() return within the stop grace.
  void stop();
  // Connections open now.
  std::size_t connections() const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik::server
