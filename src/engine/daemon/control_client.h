// The client side of the local API: one conversation with a root's daemon
// over its Unix-domain socket. The daemon must run as this same user; each
// read and write waits as long as the caller chose.
//
// Errors keep the system's error number, by which callers choose their
// message: ENOENT (no socket file), ECONNREFUSED (no daemon behind it),
// EAGAIN (the wait ran out), EINVAL (a socket path of 104 bytes or more, a
// zero wait). The client's own: "the socket of this root's daemon belongs to
// another user" (ErrorKind::Os, EACCES); "no local API on this platform"
// (ErrorKind::Other) without a user directory; a line that is not a reply
// (ErrorKind::Decode, the JSON reader's error); and from ask, "the daemon
// closed without answering" (ErrorKind::Other).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "engine/fs/fsops.h"
#include "protocol/error.h"
#include "protocol/local.h"

namespace tovik::control {

// How long a read or write may wait; none waits for ever.
using Wait = std::optional<std::chrono::nanoseconds>;

inline constexpr std::string_view kOtherUser = "the socket of this root's daemon belongs to another user";
inline constexpr std::string_view kClosedUnanswered = "the daemon closed without answering";

// Sets the receive and the send timeout of a socket together: none is no
// timeout; a wait is applied in whole microseconds, at least one; a zero
// wait is refused with "cannot set a 0 duration timeout".
Result<void> set_timeouts(int fd, Wait wait);

class Client {
 public:
  // Connects to the socket of the root's daemon and checks that the daemon
  // runs as this process's effective user.
  static Result<Client> connect(std::string_view root_id);

  // Sets both timeouts to the wait; no system call when it is the wait
  // already set.
  Result<void> set_wait(Wait wait);
  // Writes the request as one line; a first send without any wait set
  // sets 5 s.
  Result<void> send(const Request& request);
  // The next reply, waiting as `wait` says; none at the end of the stream
  // (bytes after the last line feed are never handed out). There is no
  // limit on a line's length.
  Result<std::optional<Reply>> next(Wait wait);

 private:
  explicit Client(fsops::File socket) : socket_(std::move(socket)) {}

  fsops::File socket_;
  std::string buffer_;            // bytes received after the last line handed out
  std::optional<Wait> wait_set_;  // none until a wait was first set
};

// One request and its one reply over a new connection, with the wait for
// both; an "error" reply is a reply, not a failure.
Result<Reply> ask(std::string_view root_id, const Request& request, Wait wait);

}  // namespace tovik::control
