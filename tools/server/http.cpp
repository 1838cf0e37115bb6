#include "server/http.h"

#include <httplib.h>

#include <charconv>

namespace tovik::server {

struct HttpServer::Impl {
  Service& service;
  std::unique_ptr<httplib::Server> server;
  std::string host;
  int port = 0;
  bool tls = false;
};

Result<Listen> parse_listen(std::string_view text) {
  Listen out;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return Error::invalid(std::string(text) + " is not HOST:PORT");
    out.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
      return Error::invalid(std::string(text) + " is not HOST:PORT");
    out.host = std::string(text.substr(0, colon));
    if (out.host.find(':') != std::string::npos)
      return Error::invalid(std::string(text) + " is not HOST:PORT: write an IPv6 address in brackets");
    port = text.substr(colon + 1);
  }
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 0 ||
      out.port > 65535)
    return Error::invalid(std::string(text) + " has no port number from 0 to 65535");
  return out;
}

namespace {

Request head_of(const httplib::Request& req) {
  Request r;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [k, v] : req.params) r.query.emplace(k, v);
  r.authorization = req.get_header_value("Authorization");
  return r;
}

void answer(httplib::Response& res, Response&& r) {
  res.status = r.status;
  if (r.stream) {
    // Pieces go out as they come, through one buffer; the library asks for
    // more until the told length is sent.
    struct Source {
      std::function<bool(std::string&)> next;
      std::string piece;
    };
    auto source = std::make_shared<Source>(Source{std::move(r.stream), {}});
    res.set_content_provider(
        static_cast<size_t>(r.stream_length), r.content_type,
        [source](size_t, size_t left, httplib::DataSink& sink) {
          if (!source->next(source->piece) || source->piece.size() > left) return false;
          return sink.write(source->piece.data(), source->piece.size());
        });
    return;
  }
  res.body = std::move(r.body);
  res.set_header("Content-Type", r.content_type);
}

}  // namespace

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::bind(Service& service, const Listen& where,
                                                     const std::optional<TlsFiles>& tls,
                                                     int threads) {
  auto impl = std::unique_ptr<Impl>(new Impl{service, nullptr, where.host, 0, tls.has_value()});
  if (tls) {
    auto s = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
    if (!s->is_valid())
      return Error::invalid("cannot use the certificate " + tls->cert + " with the key " +
                            tls->key);
    impl->server = std::move(s);
  } else {
    impl->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& srv = *impl->server;
  srv.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  srv.set_keep_alive_max_count(1000);
  // Headers and body go out in separate writes: without this, Nagle and the
  // peer's delayed ACK hold every answer up.
  srv.set_tcp_nodelay(true);
  srv.set_keep_alive_timeout(5);
  srv.set_read_timeout(60);
  srv.set_write_timeout(60);
  srv.set_payload_max_length(static_cast<size_t>(
      std::max(Options{}.max_upload_bytes, Options{}.max_json_bytes)));

  Service* svc = &service;
  const auto plain = [svc](const httplib::Request& req, httplib::Response& res) {
    answer(res, svc->handle(head_of(req)));
  };
  const auto with_body = [svc](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& content) {
    Request r = head_of(req);
    std::optional<std::uint64_t> length;
    if (req.has_header("Content-Length")) {
      std::uint64_t n = 0;
      const std::string v = req.get_header_value("Content-Length");
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && end == v.data() + v.size()) length = n;
    }
    if (auto refusal = svc->precheck(r, length)) {
      // The body is left unread: the connection cannot carry another request.
      res.set_header("Connection", "close");
      answer(res, std::move(*refusal));
      return;
    }
    const std::uint64_t limit = svc->body_limit(r);
    if (length) r.body.reserve(static_cast<std::size_t>(*length));
    bool too_big = false;
    content([&](const char* data, size_t n) {
      if (r.body.size() + n > limit) {
        too_big = true;
        return false;
      }
      r.body.append(data, n);
      return true;
    });
    if (too_big) {
      res.set_header("Connection", "close");
      answer(res, Response{413, "text/plain; charset=utf-8",
                           "the body exceeds " + std::to_string(limit) + " bytes", 0, {}});
      return;
    }
    answer(res, svc->handle(r));
  };
  srv.Get(".*", plain);
  srv.Post(".*", with_body);
  srv.Put(".*", with_body);
  srv.Delete(".*", with_body);
  srv.Patch(".*", with_body);

  if (where.port == 0) {
    impl->port = srv.bind_to_any_port(where.host);
    if (impl->port < 0) return Error::invalid("cannot listen on " + where.host + ": the address is not usable here");
  } else {
    if (!srv.bind_to_port(where.host, where.port))
      return Error::invalid("cannot listen on " + where.host + ":" + std::to_string(where.port) +
                            ": the address is in use or not usable here");
    impl->port = where.port;
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::url() const {
  const std::string host =
      impl_->host.find(':') != std::string::npos ? "[" + impl_->host + "]" : impl_->host;
  return std::string(impl_->tls ? "https://" : "http://") + host + ":" + std::to_string(impl_->port);
}

Result<void> HttpServer::run() {
  if (!impl_->server->listen_after_bind()) {
    return Error::other("the server stopped accepting connections");
  }
  return ok();
}

void HttpServer::stop() {
  impl_->service.shutdown();
  impl_->server->stop();
}

}  // namespace tovik::server
