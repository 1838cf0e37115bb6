// The HTTP server's parts as its units share them: the server's state, the
// connection as the admission and the stop see it, and the two kinds of
// connection (plain and TLS), each built in a unit of its own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"

namespace tovik::server {

namespace http_detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

// An open connection as the admission and the stop see it.
struct ConnBase {
  enum Phase : int { Waiting, Reading, Busy };
  std::uint64_t id = ~std::uint64_t{0};  // none until admitted
  std::atomic<int> phase{Waiting};
  std::atomic<bool> known{false};  // a request of it showed a known token
  virtual ~ConnBase() = default;
  // From any thread: ends the connection on its own strand.
  virtual void close() = 0;
};

// The request's path and query from its target; false when they do not
// decode.
bool read_target(std::string_view target, Request& r);

inline Response plain(int status, std::string body) {
  return Response{status, "text/plain; charset=utf-8", std::move(body), 0, {}};
}

}  // namespace http_detail

struct HttpServer::Impl {
  using ConnBase = http_detail::ConnBase;
  using Clock = http_detail::Clock;
  using Strand = http_detail::Strand;
  using tcp = http_detail::tcp;

  Service& service;
  HttpLimits limits;
  std::string host;
  int port = 0;
  bool tls = false;

  // Connections, oldest first.
  mutable std::mutex conns_mu;
  std::map<std::uint64_t, std::weak_ptr<ConnBase>> conns;
  std::uint64_t next_conn = 0;
  std::atomic<bool> stopping{false};

  // Torn down in reverse: the service's calls finish (workers) before the
  // connections still queued on the loop go (io); a connection leaves
  // `conns` as it goes.
  boost::asio::io_context io;
  std::optional<boost::asio::ssl::context> ssl;
  Strand control{boost::asio::make_strand(io)};  // the acceptor's and the stop's
  tcp::acceptor acceptor{control};
  boost::asio::steady_timer pause{control};
  Clock::time_point stop_until;
  boost::asio::thread_pool workers;

  Impl(Service& s, HttpLimits l, int threads)
      : service(s), limits(l), workers(static_cast<std::size_t>(std::max(threads, 1))) {}
  ~Impl() { workers.join(); }

  // Makes room for one more connection; false when there is none to make.
  bool admit(const std::shared_ptr<ConnBase>& c);
  void leave(std::uint64_t id);

  void accept();
  void wait_for_connections();
};

namespace http_detail {

// Starts serving an accepted connection, once admitted: plain or TLS.
void start_plain(HttpServer::Impl& srv, Strand strand, tcp::socket socket);
void start_tls(HttpServer::Impl& srv, Strand strand, tcp::socket socket);

}  // namespace http_detail
}  // namespace tovik::server
