// Unix-domain stream sockets for the local API: close-on-exec sockets,
// addresses kept short enough for every system's address field, the peer's
// user, timeouts, and sends that never raise the broken-pipe signal.
//
// Each call returns what the system call does (-1 with errno set on a
// failure); EINTR repeats the call where that is safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tovik::platform {

// A socket path must be shorter than this many bytes: the path field of a
// Unix socket address is no longer on some systems, so one rule serves all.
inline constexpr std::size_t kSocketPathLimit = 104;

// A new Unix-domain stream socket, close-on-exec.
int unix_stream_socket();

// Binds or connects the socket to the path. A path holding a NUL byte, or of
// kSocketPathLimit bytes or more, is refused with EINVAL before any call.
int bind_unix(int fd, std::string_view path);
int connect_unix(int fd, std::string_view path);

// Accepts one connection, close-on-exec; EINTR repeats.
int accept_unix(int fd);

// The effective user id of the process at the other end, as the system
// recorded it when the connection was made (SO_PEERCRED).
int peer_uid(int fd, uid_t* uid);

// Sets the receive and the send timeout together: none is no timeout; a
// wait is applied in whole microseconds, at least one.
int set_timeouts(int fd, std::optional<std::chrono::nanoseconds> wait);

// Sends every byte, resumed after a signal; a peer that has gone gives
// EPIPE, never the signal (MSG_NOSIGNAL on every send). A timeout gives
// EAGAIN.
int send_all(int fd, const char* bytes, std::size_t size);

// Reads up to `size` bytes: their number, 0 at the end of the stream; EINTR
// repeats.
ssize_t receive(int fd, char* into, std::size_t size);

}  // namespace tovik::platform
