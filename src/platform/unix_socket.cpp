/*
 * Wraps the Unix-domain socket calls and keeps no state between them. bind_unix and connect_unix
 * build their address through address_of, so both apply the same path rule. Once connected, either
 * end can use set_timeouts, send_all and receive on the descriptor, which the caller owns and must
 * close.
 */
#include "platform/unix_socket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace tovik::platform {
namespace {

// Fills the address, or refuses a path that does not fit every system.
bool address_of(std::string_view path, sockaddr_un* address) {
  if (path.size() >= kSocketPathLimit || path.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return false;
  }
  static_assert(sizeof(sockaddr_un::sun_path) >= kSocketPathLimit);
  // The zero fill supplies the NUL that ends the path, as the copy below brings only the path's
  // own bytes; the longest accepted path is 103 bytes.
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

int unix_stream_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int bind_unix(int fd, std::string_view path) {
  sockaddr_un address;
  if (!address_of(path, &address)) return -1;
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int connect_unix(int fd, std::string_view path) {
  sockaddr_un address;
  if (!address_of(path, &address)) return -1;
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int accept_unix(int fd) {
  while (true) {
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0 || errno != EINTR) return conn;
  }
}

int peer_uid(int fd, uid_t* uid) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return -1;
  // A shorter answer could leave the uid at its initial 0, which is root, so it counts as a
  // failure.
  if (size != sizeof cred) {
    errno = EINVAL;
    return -1;
  }
  *uid = cred.uid;
  return 0;
}

int set_timeouts(int fd, std::optional<std::chrono::nanoseconds> wait) {
  timeval tv{};
  if (wait) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(*wait).count();
    // A zero timeval means no timeout, so 500 ns, which truncates to 0, is raised to 1. A wait of
    // 1.5 s splits into 1 and 500000 below.
    if (us < 1) us = 1;
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return -1;
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int send_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Earlier rounds may already have sent part of the data, and the caller is not told how much.
    if (n < 0) return -1;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

ssize_t receive(int fd, char* into, std::size_t size) {
  while (true) {
    const ssize_t n = ::recv(fd, into, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace tovik::platform
