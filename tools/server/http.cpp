/*
 * Binds a listening socket, optionally with a TLS context, and runs the accept loop that hands
 * each new socket to a plain or TLS connection. bind() does all the setup that can fail for a bad
 * address or certificate, run() then blocks its caller on the event loop, and stop() ends it from
 * outside. The stopping flag ties these together: the accept loop, its retry timer and the
 * connections read it to decide whether to go on. The pause timer serves the accept retry first
 * and, once stopping, the wait for connections to go.
 */
#include "server/http.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>

#include <csignal>
#include <thread>
#include <vector>

#include "server/http_server.h"

namespace tovik::server {

namespace asio = boost::asio;
using http_detail::Clock;
using http_detail::ConnBase;
using http_detail::error_code;
using http_detail::tcp;

void HttpServer::Impl::accept() {
  // The accepted socket takes this strand as its executor, so each connection gets its own.
  auto strand = asio::make_strand(io);
  acceptor.async_accept(strand, [this, strand](error_code ec, tcp::socket socket) {
    // stop() sets the flag before it closes the acceptor, so the aborted accept ends here instead
    // of arming the retry.
    if (stopping) return;
    if (ec) {
      // Out of files, most likely: wait for connections to close.
      pause.expires_after(std::chrono::milliseconds(50));
      // The error code is ignored because a cancelled wait also runs this handler; the flag alone
      // decides whether to accept again.
      pause.async_wait([this](error_code) {
        if (!stopping) accept();
      });
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (ssl) http_detail::start_tls(*this, strand, std::move(socket));
    else http_detail::start_plain(*this, strand, std::move(socket));
    // One accept is outstanding at a time; without this call no further connection would be taken.
    accept();
  });
}

// Until every connection has gone or the grace has passed; then the loop
// stops.
void HttpServer::Impl::wait_for_connections() {
  {
    // The lock is dropped before the timer is armed. With the default grace of 2000 ms and a look
    // every 10 ms, there are at most about 200 looks.
    std::lock_guard lock(conns_mu);
    if (conns.empty() || Clock::now() >= stop_until) {
      io.stop();
      return;
    }
  }
  pause.expires_after(std::chrono::milliseconds(10));
  pause.async_wait([this](error_code) { wait_for_connections(); });
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// run() must have returned before this, since its threads still use impl_.
HttpServer::~HttpServer() {
  impl_->stopping = true;
  impl_->io.stop();
}

Result<std::unique_ptr<HttpServer>> HttpServer::bind(Service& service, const Listen& where,
                                                     const std::optional<TlsFiles>& tls,
                                                     int threads, HttpLimits limits) {
  auto impl = std::make_unique<Impl>(service, limits, threads);
  impl->host = where.host;
  impl->tls = tls.has_value();
  if (tls) {
    impl->ssl.emplace(asio::ssl::context::tls_server);
    auto& ctx = *impl->ssl;
    error_code ec;
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1,
                    ec);
    // Each step runs only if the ones before it succeeded, so ec keeps the first failure.
    if (!ec) ctx.use_certificate_chain_file(tls->cert, ec);
    if (!ec) ctx.use_private_key_file(tls->key, asio::ssl::context::pem, ec);
    // Both files can load and still not belong together; this compares the key with the
    // certificate.
    if (ec || SSL_CTX_check_private_key(ctx.native_handle()) != 1)
      return Error::invalid("cannot use the certificate " + tls->cert + " with the key " +
                            tls->key);
  }
  const std::string where_text = where.host + ":" + std::to_string(where.port);
  error_code ec;
  tcp::resolver resolver(impl->io);
  auto found = resolver.resolve(where.host, std::to_string(where.port),
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty())
    return Error::invalid("cannot listen on " + where.host + ": the address is not usable here");
  const tcp::endpoint endpoint = found.begin()->endpoint();
  auto& acc = impl->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Error::invalid("cannot listen on " + where_text +
                          ": the address is in use or not usable here");
  // Read back from the socket because port 0 lets the system choose one.
  impl->port = acc.local_endpoint().port();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}


int HttpServer::port() const { return impl_->port; }

std::string HttpServer::url() const {
  const std::string host =
      impl_->host.find(':') != std::string::npos ? "[" + impl_->host + "]" : impl_->host;
  return std::string(impl_->tls ? "https://" : "http://") + host + ":" + std::to_string(impl_->port);
}

std::size_t HttpServer::connections() const {
  std::lock_guard lock(impl_->conns_mu);
  return impl_->conns.size();
}

Result<void> HttpServer::run() {
  // The server's own writes never raise SIGPIPE; a client in the same
  // process (a test, a benchmark) writing to a connection the server closed
  // must not end the process either.
  std::signal(SIGPIPE, SIG_IGN);
  // If stop() was handled first, no accept is started.
  asio::dispatch(impl_->control, [impl = impl_.get()] {
    if (!impl->stopping) impl->accept();
  });
  // Parsing, TLS and copying run on a few loop threads, each connection on
  // its own strand; the service's calls run on the workers.
  std::vector<std::thread> extra;
  // The loop body runs once, so two threads serve the loop: this one and the caller's.
  for (int i = 1; i < 2; ++i) extra.emplace_back([this] { impl_->io.run(); });
  impl_->io.run();
  for (auto& t : extra) t.join();
  return ok();
}

void HttpServer::stop() {
  impl_->service.shutdown();
  asio::post(impl_->control, [impl = impl_.get()] {
    // A repeated stop() ends here, so the deadline is not pushed back.
    if (impl->stopping.exchange(true)) return;
    error_code ignored;
    impl->acceptor.close(ignored);
    impl->pause.cancel();
    // Strong references are gathered under the lock and closed after it; they also keep a
    // connection's destructor, which calls leave(), from running while the lock is held.
    std::vector<std::shared_ptr<ConnBase>> open;
    {
      std::lock_guard lock(impl->conns_mu);
      for (auto& [id, weak] : impl->conns)
        if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open) c->close();
    // Set before the wait starts, which compares the clock with it.
    impl->stop_until = Clock::now() + impl->limits.stop_grace;
    impl->wait_for_connections();
  });
}

}  // namespace tovik::server
