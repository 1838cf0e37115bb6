// One connection of the HTTP server, over a plain or a TLS stream: the
// request's header read within its caps and deadline, judged before its
// body, the body read at its least speed, the service's call made on the
// workers, a long poll waiting on a timer, and the answer written.
#pragma once

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cstdint>
#include <string>
#include <type_traits>

#include "server/http_server.h"

namespace tovik::server::http_detail {

namespace beast = boost::beast;
namespace bhttp = beast::http;

// A request body read into a string by appending what arrives: Beast's own
// string body grows the string with zeros first and then copies over
// them, one needless pass over every byte of an upload.
struct AppendedBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.max_size()) {
        ec = bhttp::error::buffer_overflow;
        return;
      }
      body_.reserve(static_cast<std::size_t>(*length));
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        const boost::asio::const_buffer b = *it;
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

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
  std::optional<bhttp::request_parser<AppendedBody>> parser_;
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

}  // namespace tovik::server::http_detail
