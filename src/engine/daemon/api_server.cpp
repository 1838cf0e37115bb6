#include "engine/daemon/api_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/unix_socket.h"

namespace tovik::control {

namespace {

bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

bool send_line(int fd, const std::string& line) { return platform::send_all(fd, line.data(), line.size()) == 0; }

// The request line: everything before the first line feed (the rest of
// that piece dropped), or all the bytes when the peer ends its side after
// some. None closes the connection without a reply: nothing received, a
// receive error (the timeout included), or more than kMaxRequest bytes
// without a line feed.
std::optional<std::string> read_request_line(int fd) {
  std::string line;
  char piece[kReadPiece];
  while (true) {
    const ssize_t n = platform::receive(fd, piece, sizeof piece);
    if (n < 0) return std::nullopt;
    if (n == 0) return line.empty() ? std::nullopt : std::optional<std::string>(std::move(line));
    const std::string_view got(piece, static_cast<std::size_t>(n));
    const std::size_t feed = got.find('\n');
    if (feed != std::string_view::npos) {
      line.append(got.substr(0, feed));
      return line;
    }
    line.append(got);
    if (line.size() > kMaxRequest) return std::nullopt;
  }
}

// Writes a subscriber's lines until a write fails or the Hub lets it go.
void stream(int fd, Hub& hub, const Timing& timing) {
  Subscribed subscribed = hub.subscribe();
  Line line = subscribed.first();
  while (true) {
    if (!send_line(fd, *line)) {
      // One note per subscriber: a publish that dropped it has noted it.
      if (would_block(errno) && !subscribed.queue().let_go()) hub.note(std::string(kSubscriberDropped));
      return;
    }
    bool ended = false;
    std::optional<Line> next = subscribed.queue().next(timing.resend, ended);
    if (ended) return;
    line = next ? std::move(*next) : hub.latest();
  }
}

void answer(int fd, Hub& hub, const Handler& handler, const Timing& timing) {
  if (platform::set_timeouts(fd, timing.io) != 0) return;
  const std::optional<std::string> line = read_request_line(fd);
  if (!line) return;
  Result<Request> request = local::read_request(*line);
  if (!request) {
    send_line(fd, local::write_reply(Reply::error(local::not_a_request(request.error().to_string()))));
    return;
  }
  switch (request->op) {
    case Request::Op::Status:
      send_line(fd, *hub.latest());
      return;
    case Request::Op::Subscribe:
      stream(fd, hub, timing);
      return;
    default:
      send_line(fd, local::write_reply(handler(*request)));
      return;
  }
}

void connection(fsops::File conn, Hub& hub, const Handler& handler, const Timing& timing) {
  try {
    answer(conn.fd(), hub, handler, timing);
  } catch (const std::exception&) {
    // Out of memory while answering: this connection ends, the daemon goes on.
  }
  conn = fsops::File();  // closed before the count goes down
  hub.leave();
}

bool transient(int code) { return code == ECONNABORTED || code == ENOMEM || code == ENFILE || code == EMFILE; }

}  // namespace

// The server's threads. They take turns at accepting: one waits in accept,
// and when a connection comes it hands that turn to a waiting thread (or a
// new one) and answers the connection itself, so each open connection has a
// thread of its own and a request never waits for a thread to start. A
// thread whose connection has ended waits a while for its next turn before
// it ends.
struct Serving::State : std::enable_shared_from_this<Serving::State> {
  State(fsops::File listener, std::shared_ptr<Hub> hub, Handler handler, Timing timing)
      : listener(std::move(listener)), hub(std::move(hub)), handler(std::move(handler)), timing(timing) {}

  // A thread's life: accept when its turn comes, answer, wait again.
  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      ++waiting;
      const bool turn = turn_free.wait_for(lock, kLinger, [&] { return ended || !accepting; });
      --waiting;
      if (ended || !turn) return;
      accepting = true;
      lock.unlock();
      std::optional<fsops::File> conn = accept_one();
      lock.lock();
      accepting = false;
      if (!conn) {
        end();
        return;
      }
      const bool handed = waiting > 0;
      if (!handed && !start_thread()) {
        hub->leave();  // no thread to take the turn: this one keeps it, the connection goes unanswered
        continue;
      }
      lock.unlock();
      if (handed) turn_free.notify_one();
      connection(std::move(*conn), *hub, handler, timing);
      lock.lock();
    }
  }

  // The next connection of this user's, counted in; none when accepting
  // has failed for good (or the server was stopped).
  std::optional<fsops::File> accept_one() {
    while (true) {
      const int fd = platform::accept_unix(listener.fd());
      if (fd < 0) {
        const int code = errno;
        if (stopping.load()) return std::nullopt;
        if (transient(code)) {
          std::this_thread::sleep_for(timing.accept_retry);
          continue;
        }
        hub->note("the local API stopped, so `tovik status` reads this daemon's file and the tray does not see "
                  "it: " +
                  Error::os(code).to_string());
        return std::nullopt;
      }
      fsops::File conn(fd);
      uid_t peer = 0;
      if (platform::peer_uid(fd, &peer) != 0 || peer != self) continue;
      if (!hub->enter()) continue;
      return conn;
    }
  }

  // Under the mutex.
  bool start_thread() {
    try {
      std::thread(&State::run, shared_from_this()).detach();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Under the mutex: the listening socket closed, every waiting thread told.
  void end() {
    listener = fsops::File();
    ended = true;
    turn_free.notify_all();
  }

  static constexpr std::chrono::seconds kLinger{10};

  fsops::File listener;
  const std::shared_ptr<Hub> hub;
  const Handler handler;
  const Timing timing;
  const uid_t self = ::geteuid();
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable turn_free;
  bool accepting = false;   // a thread holds the turn to accept
  std::size_t waiting = 0;  // threads waiting for their turn
  bool ended = false;
};

Result<fsops::File> listen(std::string_view root_id) {
  const std::optional<std::string> path = TOVIK_TRY(local::control_address(root_id));
  if (!path) return Error::other("no directory for the daemon's socket: HOME is not set");
  (void)::unlink(path->c_str());  // an earlier daemon's socket; a failure shows at bind
  fsops::File socket(platform::unix_stream_socket());
  if (!socket.valid()) return Error::os(errno, "make a socket");
  if (platform::bind_unix(socket.fd(), *path) != 0) return Error::os(errno, "bind " + *path);
  if (::listen(socket.fd(), SOMAXCONN) != 0) return Error::os(errno, "listen on " + *path);
  if (::chmod(path->c_str(), 0600) != 0) return Error::os(errno, "make " + *path + " private");
  return socket;
}

std::string cannot_serve(const Error& error) {
  return "cannot serve the local API, so `tovik status` reads this daemon's file and the tray does not see it: " +
         error.to_string();
}

void Serving::stop() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->ended) return;
  state_->stopping.store(true);
  ::shutdown(state_->listener.fd(), SHUT_RDWR);  // accept returns at once
  state_->turn_free.wait(lock, [&] { return state_->ended; });
}

Result<Serving> serve(fsops::File listener, std::shared_ptr<Hub> hub, Handler handler, Timing timing) {
  auto state = std::make_shared<Serving::State>(std::move(listener), std::move(hub), std::move(handler), timing);
  std::lock_guard<std::mutex> lock(state->mutex);
  if (!state->start_thread()) return Error::other("cannot start the local API's thread");
  return Serving(std::move(state));
}

}  // namespace tovik::control
