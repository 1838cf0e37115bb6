#include "engine/daemon/control_client.h"

#include <unistd.h>

#include <cerrno>

#include "platform/unix_socket.h"

namespace tovik::control {

Result<void> set_timeouts(int fd, Wait wait) {
  if (wait && wait->count() == 0) return Error(ErrorKind::Os, "cannot set a 0 duration timeout", EINVAL);
  if (platform::set_timeouts(fd, wait) != 0) return Error::os(errno);
  return ok();
}

Result<Client> Client::connect(std::string_view root_id) {
  const std::optional<std::string> path = TOVIK_TRY(local::control_address(root_id));
  if (!path) return Error::other("no local API on this platform");
  fsops::File socket(platform::unix_stream_socket());
  if (!socket.valid()) return Error::os(errno);
  if (platform::connect_unix(socket.fd(), *path) != 0) return Error::os(errno);
  uid_t peer = 0;
  if (platform::peer_uid(socket.fd(), &peer) != 0) return Error::os(errno);
  if (peer != ::geteuid()) return Error(ErrorKind::Os, std::string(kOtherUser), EACCES);
  return Client(std::move(socket));
}

Result<void> Client::set_wait(Wait wait) {
  if (wait_set_ && *wait_set_ == wait) return ok();
  TOVIK_TRY(set_timeouts(socket_.fd(), wait));
  wait_set_ = wait;
  return ok();
}

Result<void> Client::send(const Request& request) {
  if (!wait_set_) TOVIK_TRY(set_wait(std::chrono::seconds(5)));
  const std::string line = local::write_request(request);
  if (platform::send_all(socket_.fd(), line.data(), line.size()) != 0) return Error::os(errno);
  return ok();
}

Result<std::optional<Reply>> Client::next(Wait wait) {
  TOVIK_TRY(set_wait(wait));
  std::size_t feed = buffer_.find('\n');
  std::size_t searched = 0;
  while (feed == std::string::npos) {
    searched = buffer_.size();
    char piece[8192];
    const ssize_t n = platform::receive(socket_.fd(), piece, sizeof piece);
    if (n < 0) return Error::os(errno);
    if (n == 0) return std::optional<Reply>();
    buffer_.append(piece, static_cast<std::size_t>(n));
    feed = buffer_.find('\n', searched);
  }
  Result<Reply> reply = local::read_reply(std::string_view(buffer_).substr(0, feed));
  buffer_.erase(0, feed + 1);
  if (!reply) return Error::decode(reply.error().to_string());
  return std::optional<Reply>(std::move(reply).take());
}

Result<Reply> ask(std::string_view root_id, const Request& request, Wait wait) {
  Client client = TOVIK_TRY(Client::connect(root_id));
  TOVIK_TRY(client.set_wait(wait));
  TOVIK_TRY(client.send(request));
  std::optional<Reply> reply = TOVIK_TRY(client.next(wait));
  if (!reply) return Error::other(std::string(kClosedUnanswered));
  return std::move(*reply);
}

}  // namespace tovik::control
