#include "server/http.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <atomic>
#include <charconv>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace tovik::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding (and '+' as a space in a query); false on a broken escape.
bool url_decode(std::string_view in, bool plus_is_space, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      if (in.size() - i < 3) return false;
      const int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

// The request's path and query from its target; false when they do not
// decode.
bool read_target(std::string_view target, Request& r) {
  const auto q = target.find('?');
  if (!url_decode(target.substr(0, q), false, r.path)) return false;
  if (q == std::string_view::npos) return true;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string key, value;
    if (!url_decode(pair.substr(0, eq), true, key)) return false;
    if (eq != std::string_view::npos && !url_decode(pair.substr(eq + 1), true, value))
      return false;
    r.query.emplace(std::move(key), std::move(value));
  }
  return true;
}

Response plain(int status, std::string body) {
  return Response{status, "text/plain; charset=utf-8", std::move(body), 0, {}};
}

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

}  // namespace

struct HttpServer::Impl {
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
  asio::io_context io;
  std::optional<asio::ssl::context> ssl;
  Strand control{asio::make_strand(io)};  // the acceptor's and the stop's
  tcp::acceptor acceptor{control};
  asio::steady_timer pause{control};
  Clock::time_point stop_until;
  asio::thread_pool workers;

  Impl(Service& s, HttpLimits l, int threads)
      : service(s), limits(l), workers(static_cast<std::size_t>(std::max(threads, 1))) {}
  ~Impl() { workers.join(); }

  // Makes room for one more connection; false when there is none to make.
  bool admit(const std::shared_ptr<ConnBase>& c) {
    std::shared_ptr<ConnBase> drop;
    {
      std::lock_guard lock(conns_mu);
      while (conns.size() >= limits.max_connections) {
        std::optional<decltype(conns)::iterator> victim;
        std::shared_ptr<ConnBase> held;
        for (auto it = conns.begin(); it != conns.end() && !victim; ++it) {
          auto other = it->second.lock();
          if (!other || (!other->known && other->phase != ConnBase::Busy)) {
            victim = it;
            held = std::move(other);
          }
        }
        for (auto it = conns.begin(); it != conns.end() && !victim; ++it) {
          auto other = it->second.lock();
          if (!other || other->phase == ConnBase::Waiting) {
            victim = it;
            held = std::move(other);
          }
        }
        if (!victim) return false;
        conns.erase(*victim);
        if (held) {
          drop = std::move(held);
          break;
        }
      }
      c->id = next_conn++;
      conns.emplace(c->id, c);
    }
    if (drop) drop->close();
    return true;
  }

  void leave(std::uint64_t id) {
    std::lock_guard lock(conns_mu);
    conns.erase(id);
  }

  void accept();
  void wait_for_connections();
};

namespace {

template <class Stream>
class Conn final : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  template <class... A>
  Conn(HttpServer::Impl& srv, Strand strand, A&&... a)
      : srv_(srv), strand_(std::move(strand)), stream_(std::forward<A>(a)...), poll_timer_(strand_),
        read_timer_(strand_) {}
  ~Conn() override { srv_.leave(id); }

  void start() {
    asio::dispatch(strand_, [self = this->shared_from_this()] { self->begin(); });
  }

  void close() override {
    asio::post(strand_, [self = this->shared_from_this()] { self->finish(); });
  }

 private:
  auto& lowest() { return beast::get_lowest_layer(stream_); }
  const HttpLimits& limits() const { return srv_.limits; }

  // Runs `call` on the workers and `then` with its result back on this
  // connection's strand, unless the connection has ended meanwhile.
  template <class Call, class Then>
  void off_loop(Call call, Then then) {
    asio::post(srv_.workers, [self = this->shared_from_this(), call = std::move(call),
                              then = std::move(then)]() mutable {
      auto result = call(*self);
      asio::post(self->strand_, [self, then = std::move(then), result = std::move(result)]() mutable {
        if (!self->ended_) then(*self, std::move(result));
      });
    });
  }

  void begin() {
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      phase = Reading;
      lowest().expires_after(limits().header_deadline);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](error_code ec) {
                                if (self->ended_) return;
                                if (ec) return self->finish();
                                self->next_request();
                              });
    } else {
      next_request();
    }
  }

  // --- The header: awaited for the idle time, then read whole by its
  // deadline and within its caps, line by line as it comes.

  void next_request() {
    phase = Waiting;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits().max_header));
    // The body's limit is the call's, set once the header is judged; no
    // byte of the body is parsed before that.
    parser_->body_limit(boost::none);
    parser_->eager(false);
    req_ = Request{};
    answer_ = Response{};
    scanned_ = line_ = lines_ = 0;
    header_end_ = false;
    header_taken_ = 0;
    started_ = buf_.size() > 0;
    deadline_ = Clock::now() + (started_ ? limits().header_deadline : limits().idle);
    if (started_) phase = Reading;
    read_header();
  }

  void read_header() {
    // What came so far, up to the blank line that ends the header: every
    // line within its cap, the whole within its.
    const auto* data = static_cast<const char*>(buf_.data().data());
    for (; scanned_ < buf_.size() && !header_end_; ++scanned_) {
      if (data[scanned_] == '\n') {
        if (lines_ > 0 && (line_ == 0 || (line_ == 1 && data[scanned_ - 1] == '\r')))
          header_end_ = true;
        ++lines_;
        line_ = 0;
      } else if (++line_ > limits().max_line) {
        const std::string cap = std::to_string(limits().max_line);
        if (lines_ == 0) return refuse(414, "the request line is longer than " + cap + " bytes");
        return refuse(431, "a header line is longer than " + cap + " bytes");
      }
    }
    if (buf_.size() > 0) {
      error_code ec;
      const std::size_t used = parser_->put(buf_.data(), ec);
      if (ec == bhttp::error::header_limit)
        return refuse(431, "the header is larger than " + std::to_string(limits().max_header) + " bytes");
      if (ec && ec != bhttp::error::need_more)
        return refuse(400, "the request does not read: " + ec.message());
      // The parser takes whole lines as it goes: what it took was scanned.
      buf_.consume(used);
      scanned_ -= std::min(used, scanned_);
      header_taken_ += used;
      if (parser_->is_header_done()) return header_done();
    }
    if (header_taken_ + buf_.size() > limits().max_header)
      return refuse(431, "the header is larger than " + std::to_string(limits().max_header) + " bytes");
    const std::uint64_t read = arm_read(deadline_);
    stream_.async_read_some(buf_.prepare(16 << 10), [self = this->shared_from_this(), read](
                                                         error_code ec, std::size_t n) {
      if (self->ended_) return;
      const bool late = self->read_done(read);
      if (ec) {
        if (late && self->started_)
          return self->refuse(408, "the request's header did not come whole within " +
                                       std::to_string(self->limits().header_deadline.count() / 1000) +
                                       " s");
        return self->finish();
      }
      self->buf_.commit(n);
      if (!self->started_) {
        self->started_ = true;
        self->deadline_ = Clock::now() + self->limits().header_deadline;
        self->phase = Reading;
      }
      self->read_header();
    });
  }

  // Method, path, token, access and announced size are judged before a byte
  // of the body is read; a refused body is never read, so the connection
  // closes.
  void header_done() {
    auto& head = parser_->get();
    req_.method = std::string(head.method_string());
    if (!read_target(head.target(), req_)) return refuse(400, "the request's path does not decode");
    req_.authorization = std::string(head[bhttp::field::authorization]);
    has_body_ = !parser_->is_done();
    length_.reset();
    if (auto announced = parser_->content_length()) length_ = *announced;
    phase = Busy;
    off_loop([](Conn& c) { return c.srv_.service.precheck(c.req_, c.length_); },
             [](Conn& c, std::optional<Response> refusal) { c.prechecked(std::move(refusal)); });
  }

  void prechecked(std::optional<Response> refusal) {
    if (refusal) {
      if (refusal->status == 403) known = true;
      answer_ = std::move(*refusal);
      return send(!has_body_ && parser_->keep_alive());
    }
    known = true;
    if (!has_body_) return long_poll();
    limit_ = srv_.service.body_limit(req_);
    if (length_ && *length_ > limit_)
      return refuse(413, "the body exceeds " + std::to_string(limit_) + " bytes");
    parser_->body_limit(limit_);
    parser_->eager(true);
    window_bytes_ = 0;
    window_end_ = Clock::now() + limits().body_window;
    if (beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      set_write_deadline(0);
      return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                               [self = this->shared_from_this()](error_code ec, std::size_t) {
                                 if (self->ended_) return;
                                 if (ec) return self->finish();
                                 self->read_body();
                               });
    }
    read_body();
  }

  // --- The body: at least min_body_bytes in every window.

  void read_body() {
    if (buf_.size() > 0) {
      error_code ec;
      const std::size_t used = parser_->put(buf_.data(), ec);
      if (ec == bhttp::error::body_limit)
        return refuse(413, "the body exceeds " + std::to_string(limit_) + " bytes");
      if (ec && ec != bhttp::error::need_more)
        return refuse(400, "the body does not read: " + ec.message());
      buf_.consume(used);
      if (parser_->is_done()) {
        req_.body = std::move(parser_->get().body());
        return call();
      }
      if (!ec && used > 0) return read_body();
    }
    const std::uint64_t read = arm_read(window_end_);
    stream_.async_read_some(buf_.prepare(64 << 10), [self = this->shared_from_this(), read](
                                                         error_code ec, std::size_t n) {
      if (self->ended_) return;
      if (self->read_done(read))
        return self->refuse(408, "the body came slower than " +
                                     std::to_string(self->limits().min_body_bytes) + " bytes in " +
                                     std::to_string(self->limits().body_window.count() / 1000) + " s");
      if (ec) return self->refuse(400, "the body ended before its end");
      self->buf_.commit(n);
      self->window_bytes_ += n;
      if (self->window_bytes_ >= self->limits().min_body_bytes) {
        self->window_bytes_ = 0;
        self->window_end_ = Clock::now() + self->limits().body_window;
      }
      self->read_body();
    });
  }

  // --- A long poll waits on a timer, woken by a commit or the stop; the
  // answer is then made like any other (access checked anew).

  void long_poll() {
    woken_ = false;
    std::weak_ptr<Conn> weak = this->shared_from_this();
    off_loop(
        [weak](Conn& c) {
          return c.srv_.service.long_poll(c.req_, [weak, strand = c.strand_] {
            asio::post(strand, [weak] {
              if (auto c = weak.lock(); c && !c->ended_) {
                c->woken_ = true;
                c->poll_timer_.cancel();
              }
            });
          });
        },
        [](Conn& c, std::unique_ptr<Service::Watch> watch) {
          if (!watch) return c.call();
          c.watch_ = std::move(watch);
          if (c.woken_ || c.srv_.stopping) return c.woke();
          c.poll_timer_.expires_after(c.watch_->wait);
          c.poll_timer_.async_wait([self = c.shared_from_this()](error_code) {
            if (!self->ended_) self->woke();
          });
        });
  }

  void woke() {
    watch_.reset();
    if (srv_.stopping) return finish();
    call();
  }

  // --- The answer.

  void call() {
    off_loop([](Conn& c) { return c.srv_.service.handle(c.req_); },
             [](Conn& c, Response r) {
               c.answer_ = std::move(r);
               c.send(c.parser_->keep_alive() && !c.srv_.stopping);
             });
  }

  // Reads wait until a deadline of their own (the stream's timeouts would
  // close the socket, leaving no way to answer 408): past it, the read is
  // cancelled and its handler learns it came late.
  std::uint64_t arm_read(Clock::time_point until) {
    lowest().expires_never();
    const std::uint64_t read = ++reads_;
    read_timer_.expires_at(until);
    read_timer_.async_wait([self = this->shared_from_this(), read](error_code ec) {
      if (ec || self->ended_ || self->reads_ != read) return;
      self->late_ = true;
      error_code ignored;
      self->lowest().socket().cancel(ignored);
    });
    return read;
  }
  // Whether the read ended by its deadline.
  bool read_done(std::uint64_t read) {
    read_timer_.cancel();
    const bool late = late_ && reads_ == read;
    late_ = false;
    ++reads_;
    return late;
  }

  // After an answer that ends the connection, what the peer still sends is
  // taken and dropped (never parsed) for a short while, so that closing with
  // unread bytes does not reset the connection before the answer is read.
  void linger() {
    phase = Reading;
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (lingered_ == 0) linger_until_ = Clock::now() + std::chrono::seconds(2);
    if (lingered_ > (8u << 20)) return finish();
    const std::uint64_t read = arm_read(linger_until_);
    buf_.clear();
    lowest().socket().async_read_some(buf_.prepare(64 << 10), [self = this->shared_from_this(), read](
                                                                 error_code ec, std::size_t n) {
      if (self->ended_) return;
      const bool late = self->read_done(read);
      if (ec || late) return self->finish();
      self->lingered_ += n + 1;
      self->linger();
    });
  }

  // An answer that ends the connection.
  void refuse(int status, std::string why) {
    answer_ = plain(status, std::move(why));
    send(false);
  }

  // An answer must go out at the bodies' least speed.
  void set_write_deadline(std::size_t bytes) {
    const auto windows =
        std::min<std::size_t>(1 + bytes / std::max<std::size_t>(limits().min_body_bytes, 1), 1 << 16);
    lowest().expires_after(limits().body_window * static_cast<long>(windows));
  }

  void send(bool keep) {
    phase = Busy;
    keep_ = keep;
    Response& r = answer_;
    if (r.status >= 400 && r.body.find('\0') != std::string::npos) {
      // An error names what it was given; never a raw NUL.
      std::string clean;
      for (char c : r.body) {
        if (c == '\0') clean += "\\0";
        else clean += c;
      }
      r.body = std::move(clean);
    }
    if (r.stream) {
      head_.emplace(static_cast<bhttp::status>(r.status), 11);
      head_->set(bhttp::field::content_type, r.content_type);
      head_->content_length(r.stream_length);
      head_->keep_alive(keep);
      head_writer_.emplace(*head_);
      left_ = r.stream_length;
      set_write_deadline(0);
      return bhttp::async_write_header(stream_, *head_writer_,
                                       [self = this->shared_from_this()](error_code ec, std::size_t) {
                                         if (self->ended_) return;
                                         if (ec) return self->finish();
                                         self->next_piece();
                                       });
    }
    whole_.emplace(static_cast<bhttp::status>(r.status), 11);
    whole_->set(bhttp::field::content_type, r.content_type);
    whole_->body() = std::move(r.body);
    whole_->keep_alive(keep);
    whole_->prepare_payload();
    set_write_deadline(whole_->body().size());
    bhttp::async_write(stream_, *whole_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (self->ended_) return;
      self->whole_.reset();
      self->sent(!ec);
    });
  }

  // A streamed answer: each piece made on the workers, then written.
  void next_piece() {
    if (left_ == 0) return sent(true);
    off_loop([](Conn& c) { return c.answer_.stream(c.piece_); },
             [](Conn& c, bool more) {
               if (!more || c.piece_.empty() || c.piece_.size() > c.left_) return c.finish();
               c.set_write_deadline(c.piece_.size());
               asio::async_write(c.stream_, asio::buffer(c.piece_),
                                 [self = c.shared_from_this()](error_code ec, std::size_t) {
                                   if (self->ended_) return;
                                   if (ec) return self->finish();
                                   self->left_ -= self->piece_.size();
                                   self->next_piece();
                                 });
             });
  }

  void sent(bool ok) {
    head_writer_.reset();
    head_.reset();
    answer_ = Response{};
    if (ok && !keep_ && !srv_.stopping) return linger();
    if (!ok || !keep_ || srv_.stopping) return finish();
    next_request();
  }

  // Ends the connection: its timers and socket are closed, and it goes once
  // the last handler holding it has run.
  void finish() {
    if (ended_) return;
    ended_ = true;
    watch_.reset();
    poll_timer_.cancel();
    read_timer_.cancel();
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
  }

  HttpServer::Impl& srv_;
  Strand strand_;
  Stream stream_;
  asio::steady_timer poll_timer_;
  asio::steady_timer read_timer_;
  std::uint64_t reads_ = 0;
  bool late_ = false;
  bool ended_ = false;
  std::size_t lingered_ = 0;
  Clock::time_point linger_until_;

  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::size_t scanned_ = 0, line_ = 0, lines_ = 0;
  bool header_end_ = false;
  std::size_t header_taken_ = 0;
  bool started_ = false;
  Clock::time_point deadline_;

  Request req_;
  bool has_body_ = false;
  std::optional<std::uint64_t> length_;
  std::uint64_t limit_ = 0;
  std::size_t window_bytes_ = 0;
  Clock::time_point window_end_;

  std::unique_ptr<Service::Watch> watch_;
  bool woken_ = false;

  Response answer_;
  bool keep_ = false;
  std::optional<bhttp::response<bhttp::string_body>> whole_;
  std::optional<bhttp::response<bhttp::empty_body>> head_;
  std::optional<bhttp::response_serializer<bhttp::empty_body>> head_writer_;
  std::string piece_;
  std::uint64_t left_ = 0;
};

}  // namespace

void HttpServer::Impl::accept() {
  auto strand = asio::make_strand(io);
  acceptor.async_accept(strand, [this, strand](error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
      // Out of files, most likely: wait for connections to close.
      pause.expires_after(std::chrono::milliseconds(50));
      pause.async_wait([this](error_code) {
        if (!stopping) accept();
      });
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<ConnBase> conn;
    if (ssl) {
      auto c = std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(
          *this, strand, beast::tcp_stream(std::move(socket)), *ssl);
      if (admit(c)) c->start();
    } else {
      auto c = std::make_shared<Conn<beast::tcp_stream>>(*this, strand, std::move(socket));
      if (admit(c)) c->start();
    }
    accept();
  });
}

// Until every connection has gone or the grace has passed; then the loop
// stops.
void HttpServer::Impl::wait_for_connections() {
  {
    std::lock_guard lock(conns_mu);
    if (conns.empty() || Clock::now() >= stop_until) {
      io.stop();
      return;
    }
  }
  pause.expires_after(std::chrono::milliseconds(10));
  pause.async_wait([this](error_code) { wait_for_connections(); });
}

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


HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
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
    if (!ec) ctx.use_certificate_chain_file(tls->cert, ec);
    if (!ec) ctx.use_private_key_file(tls->key, asio::ssl::context::pem, ec);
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
  asio::dispatch(impl_->control, [impl = impl_.get()] {
    if (!impl->stopping) impl->accept();
  });
  // Parsing, TLS and copying run on a few loop threads, each connection on
  // its own strand; the service's calls run on the workers.
  std::vector<std::thread> extra;
  for (int i = 1; i < 2; ++i) extra.emplace_back([this] { impl_->io.run(); });
  impl_->io.run();
  for (auto& t : extra) t.join();
  return ok();
}

void HttpServer::stop() {
  impl_->service.shutdown();
  asio::post(impl_->control, [impl = impl_.get()] {
    if (impl->stopping.exchange(true)) return;
    error_code ignored;
    impl->acceptor.close(ignored);
    impl->pause.cancel();
    std::vector<std::shared_ptr<ConnBase>> open;
    {
      std::lock_guard lock(impl->conns_mu);
      for (auto& [id, weak] : impl->conns)
        if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open) c->close();
    impl->stop_until = Clock::now() + impl->limits.stop_grace;
    impl->wait_for_connections();
  });
}

}  // namespace tovik::server
