// A scripted HTTP/1.1 server on 127.0.0.1 for the client's tests: a raw
// socket server that records every request and answers each with the next
// scripted reply, exactly as written, so that it can misbehave on purpose
// (answer late, stop mid-body, reset the connection, send wrong frames).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tovik::testing {

// Runs a small HTTP server in which one thread accepts connections and gives each its own thread.
// That thread reads a request, records it and picks a reply under the mutex, then runs the reply's
// hook and delay without the lock, writes the bytes and keeps or ends the connection. The script,
// the recorded requests and the lists of sockets and threads are shared under that mutex. A script
// or handler must be set before the requests it is meant for, since until then they are answered
// with 599.
struct Recorded {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Returns the first match and ignores case. The sizes are compared first because std::equal
  // reads as many characters from name as k has.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

struct Reply {
  // Keep takes effect only for an answer sent whole. After a cut one the connection ends too, or
  // the client would take the next answer for the rest of this body.
  enum class End { Keep, Close, Reset, Hold };

  int status = 200;
  std::string body;
  // A large body shared between answers, sent in place of `body`.
  std::shared_ptr<const std::string> shared_body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Exact bytes sent in place of a formed answer (see raw_bytes).
  bool is_raw = false;
  std::string raw;
  // Runs before the delay (for example to move a test clock).
  std::function<void()> before;
  // A real sleep on the connection's thread; it does not move a test clock.
  std::chrono::milliseconds delay{0};
  // Only this many bytes of the answer go out.
  std::size_t cut = std::string::npos;
  // After the answer: keep the connection for the next request, close it,
  // reset it, or hold it open, silent, until the client goes away.
  End end = End::Keep;

  static Reply ok(std::string body) {
    Reply r;
    r.body = std::move(body);
    return r;
  }
  static Reply raw_bytes(std::string bytes, End end) {
    Reply r;
    r.is_raw = true;
    r.raw = std::move(bytes);
    r.end = end;
    return r;
  }
  static Reply status_of(int status, std::string body = {}) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
};

// All connections draw on one queue, so with several clients at once the replies go out in the
// order in which the requests were recorded.
class ScriptServer {
 public:
  using Handler = std::function<Reply(const Recorded&, std::size_t index)>;

  ScriptServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which is read back below, so servers in parallel
    // tests do not collide.
    a.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Started last, because the loop uses the listening socket and the pipe. Clients can connect
    // from the moment of listen(), as the system queues them.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~ScriptServer() { stop(); }

  void stop() {
    // Makes a second call do nothing, so the destructor can follow an explicit stop().
    if (stopped_.exchange(true)) return;
    char c = 0;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    // Only the accept thread adds connection threads, so once it has ended the list no longer
    // changes and can be walked below without the lock.
    accept_thread_.join();
    {
      std::lock_guard lock(mu_);
      // Wakes threads blocked in recv or send. They close their sockets themselves and need the
      // mutex for it, so it has to be released before they are joined.
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conn_threads_) t.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replies in order; once they are used up, `then` answers every request.
  void script(std::vector<Reply> replies, Reply then = Reply::status_of(599, "unscripted")) {
    std::lock_guard lock(mu_);
    queue_.assign(replies.begin(), replies.end());
    then_ = std::move(then);
    // A handler takes precedence over the queue, so an earlier one must be cleared for the script
    // to count.
    handler_ = nullptr;
  }
  void handle(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

  std::vector<Recorded> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // Counts connections accepted so far, including closed ones; a reused connection counts once.
  std::size_t connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    while (true) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      // Looked at before the listening socket, so a stop wins over a connection that is still
      // waiting.
      if (p[1].revents) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connections_.fetch_add(1);
      std::lock_guard lock(mu_);
      // Listed before its thread starts, because serve() erases the entry at its end and relies on
      // finding it.
      open_fds_.push_back(fd);
      conn_threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a client that has left into an error instead of a signal
      // that would end the test program.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one request; false when the connection ended first.
  static bool read_request(int fd, std::string& buffer, Recorded& out) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(fd, buffer)) return false;
    }
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const auto s1 = first.find(' ');
    const auto s2 = first.find(' ', s1 + 1);
    out.method = first.substr(0, s1);
    // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so this takes 6 characters from
    // position 4: "/a?b=1".
    out.target = first.substr(s1 + 1, s2 - s1 - 1);
    const auto q = out.target.find('?');
    out.path = out.target.substr(0, q);
    out.query = q == std::string::npos ? "" : out.target.substr(q + 1);
    std::size_t length = 0;
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      // The head was cut before its final line end, so the last header finds none. The count then
      // runs past the end, substr clamps it, and the loop stops after this line.
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      out.headers.emplace_back(line.substr(0, colon), value);
    }
    if (auto cl = out.header("Content-Length")) length = std::stoull(*cl);
    while (buffer.size() < length) {
      if (!fill(fd, buffer)) return false;
    }
    out.body = buffer.substr(0, length);
    // Bytes beyond this body stay in the buffer as the start of the next request on the same
    // connection.
    buffer.erase(0, length);
    return true;
  }

  static bool fill(int fd, std::string& buffer) {
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // An interrupted call counts as success with nothing added; the callers check the buffer again
    // and come back.
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  Reply next(const Recorded& r) {
    std::lock_guard lock(mu_);
    // The index is taken under the same lock as the push, so it is the request's position in
    // requests().
    const std::size_t index = requests_.size();
    requests_.push_back(r);
    if (handler_) {
      Handler h = handler_;
      // The handler runs without the lock, so it may call requests() and does not hold up other
      // connections. The lock is taken again because the guard releases it on return.
      mu_.unlock();
      Reply out = h(r, index);
      mu_.lock();
      return out;
    }
    if (!queue_.empty()) {
      Reply out = std::move(queue_.front());
      queue_.pop_front();
      return out;
    }
    // Copied and not moved, since it has to answer any number of further requests.
    return then_;
  }

  static std::string form(const Reply& r) {
    if (r.is_raw) return r.raw;
    const std::string& body = r.shared_body ? *r.shared_body : r.body;
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Scripted\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    // A shared body is left out here and sent by serve() straight from the shared string, which
    // spares a copy for each answer.
    if (!r.shared_body) out += body;
    return out;
  }

  void serve(int fd) {
    std::string buffer;
    while (true) {
      Recorded req;
      if (!read_request(fd, buffer, req)) break;
      Reply reply = next(req);
      if (reply.before) reply.before();
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      const std::string bytes = form(reply);
      const std::string_view out = std::string_view(bytes).substr(0, reply.cut);
      if (!send_all(fd, out)) break;
      if (reply.shared_body && !reply.is_raw && !send_all(fd, *reply.shared_body)) break;
      if (reply.end == Reply::End::Keep && reply.cut == std::string::npos) continue;
      if (reply.end == Reply::End::Reset) {
        // Lingering for zero seconds makes close() send a reset instead of an orderly end.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      } else if (reply.end == Reply::End::Hold) {
        char c;
        // Discards what arrives until the client closes or stop() shuts the socket down.
        while (::recv(fd, &c, 1, 0) > 0) {
        }
      }
      break;
    }
    // Erasing and closing under one lock keeps stop() from shutting down a descriptor number that
    // has since been given to something else.
    std::lock_guard lock(mu_);
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
    ::close(fd);
  }

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<int> open_fds_;
  // Finished threads stay here until stop() joins them.
  std::vector<std::thread> conn_threads_;
  std::vector<Recorded> requests_;
  std::deque<Reply> queue_;
  Reply then_ = Reply::status_of(599, "unscripted");
  Handler handler_;
};

}  // namespace tovik::testing
