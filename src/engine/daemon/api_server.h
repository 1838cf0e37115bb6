// The server side of the local API: a Unix-domain stream socket in the
// user directory, named after the root's id, on which the command line and
// the tray ask a running daemon.
//
// Every message is one compact JSON object and a line feed. A connection
// carries one request line; the server answers it with one reply line and
// closes, except for "subscribe", which streams status lines until either
// side stops. Peers of another user are closed without a word, and so is
// any connection beyond kMaxConnections open ones; each connection has a
// thread of its own, with receive and send timeouts, so a slow client holds
// neither the daemon's loop nor a thread for long.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/daemon/hub.h"
#include "engine/fs/fsops.h"
#include "protocol/error.h"
#include "protocol/local.h"

namespace tovik::control {

// Answers one request (anything but "status" and "subscribe", which the
// connection answers itself from the Hub). Called from several connection
// threads at once.
using Handler = std::function<Reply(const Request&)>;

// The bytes read from a connection at a time, and the most a request may
// hold before its line feed.
inline constexpr std::size_t kReadPiece = 1024;
inline constexpr std::size_t kMaxRequest = 65536;

// The server's waits; tests shorten them.
struct Timing {
  // The receive and the send timeout of every accepted connection.
  std::chrono::milliseconds io{5000};
  // The silence after which a subscriber gets the latest line again.
  std::chrono::milliseconds resend{30000};
  // The pause before accepting again after a transient accept failure.
  std::chrono::milliseconds accept_retry{100};
};

// The listening socket of the root's API, at local::control_address of
// the root id (an id that is not 32 hex digits is refused; without a user
// directory: "no directory for the daemon's socket: HOME is not set"): whatever is at its path is
// removed first (the socket of an earlier daemon), the new one is bound
// there (close-on-exec, a path of 104 bytes or more refused), listens with
// the system's largest backlog, and its file gets mode 0600.
Result<fsops::File> listen(std::string_view root_id);

// What the daemon logs when listen fails, and runs on without the API.
std::string cannot_serve(const Error& error);

// The running server. The API is served until the process ends, or until
// accept fails for good (the note "the local API stopped, ..." is then left
// on the Hub); dropping this handle changes nothing.
class Serving {
 public:
  struct State;
  explicit Serving(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Stops accepting and waits until no thread accepts any more (for a
  // daemon that ends cleanly, and for tests). Open connections go on.
  void stop();

 private:
  std::shared_ptr<State> state_;
};

// Starts serving on the listening socket and returns at once. The server's
// threads own the socket and share the Hub and the handler; they take turns
// at accepting, and each open connection has a thread of its own. Fails
// only when no thread can be started.
Result<Serving> serve(fsops::File listener, std::shared_ptr<Hub> hub, Handler handler, Timing timing = {});

}  // namespace tovik::control
