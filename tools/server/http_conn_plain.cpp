/*
 * Wraps an accepted socket in a plain TCP connection and starts it only once admitted.
 */
#include "server/http_conn.h"

namespace tovik::server::http_detail {

void start_plain(HttpServer::Impl& srv, Strand strand, tcp::socket socket) {
  auto c = std::make_shared<Conn<beast::tcp_stream>>(srv, strand, std::move(socket));
  if (srv.admit(c)) c->start();
}

}  // namespace tovik::server::http_detail
