/*
 * Wraps an accepted socket in a TLS stream using srv.ssl, which must be set, and starts it once
 * admitted.
 */
#include "server/http_conn.h"

namespace tovik::server::http_detail {

void start_tls(HttpServer::Impl& srv, Strand strand, tcp::socket socket) {
  auto c = std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(
      srv, strand, beast::tcp_stream(std::move(socket)), *srv.ssl);
  if (srv.admit(c)) c->start();
}

}  // namespace tovik::server::http_detail
