// What asking a daemon for its status costs: control::ask("status") against
// a served Hub (connect, peer check, timeouts, one request line, the reply
// line read and parsed), beside a bare Unix-socket echo of the same line
// (connect, write, read back to the line feed, in a server that accepts,
// reads and writes in one thread).
//
//   bench_local_api_status [ROUNDS]      (default 5,000)
//
// Prints figures; never fails a build.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_util.h"
#include "engine/daemon/api_server.h"
#include "engine/daemon/control_client.h"
#include "platform/unix_socket.h"

using namespace tovik;

namespace {

constexpr const char* kId = "00112233445566778899aabbccddeeff";

DaemonStatus typical_status() {
  DaemonStatus s;
  s.pid = 4242;
  s.state = "synced";
  s.root = "/home/someone/Documents";
  s.root_id = kId;
  s.server = "https://sync.example";
  s.version = "0.1.21";
  s.last_sync = s.last_synced = 1700000000;
  s.head = 123456;
  s.syncs = 42;
  s.watched = 5000;
  for (int i = 0; i < 10; ++i)
    s.recent.push_back({1700000000 + i, local::Direction::Up, local::ActivityChange::Changed,
                        "documents/report " + std::to_string(i) + ".txt", std::nullopt});
  return s;
}

// Reads up to the line feed; false at the end of the stream first.
bool read_line(int fd, std::string& into) {
  into.clear();
  char buf[8192];
  while (into.find('\n') == std::string::npos) {
    const ssize_t n = platform::receive(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovik-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  ::setenv("TOVIK_USER_DIR", tmpl.c_str(), 1);

  auto hub = std::make_shared<control::Hub>(typical_status(), [] {});
  Result<fsops::File> listener = control::listen(kId);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().to_string().c_str());
    return 1;
  }
  Result<control::Serving> serving =
      control::serve(std::move(listener).take(), hub, [](const Request&) { return Reply::error("none"); });
  if (!serving) return 1;
  const std::string line = *hub->latest();

  // The echo: one thread that accepts, reads the request line and writes
  // the status line back.
  const std::string echo_path = tmpl + "/echo.sock";
  fsops::File echo_listener(platform::unix_stream_socket());
  if (platform::bind_unix(echo_listener.fd(), echo_path) != 0 || ::listen(echo_listener.fd(), SOMAXCONN) != 0)
    return 1;
  std::thread echo([&] {
    std::string request;
    while (true) {
      fsops::File conn(platform::accept_unix(echo_listener.fd()));
      if (!conn.valid()) return;
      if (read_line(conn.fd(), request)) platform::send_all(conn.fd(), line.data(), line.size());
    }
  });
  const std::string request = local::write_request(Request::of(Request::Op::Status));

  // The two loops take turns, so that the load of a shared machine falls
  // on both alike.
  double ours = 0, bare = 0;
  std::string answer;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = bench::Clock::now();
    Result<Reply> reply = control::ask(kId, Request::of(Request::Op::Status), std::chrono::seconds(5));
    ours += bench::seconds_since(t0);
    if (!reply || !std::holds_alternative<DaemonStatus>(reply->value)) {
      std::fprintf(stderr, "status failed: %s\n", reply ? "not a status" : reply.error().to_string().c_str());
      return 1;
    }

    const auto t1 = bench::Clock::now();
    {
      fsops::File conn(platform::unix_stream_socket());
      if (platform::connect_unix(conn.fd(), echo_path) != 0 ||
          platform::send_all(conn.fd(), request.data(), request.size()) != 0 || !read_line(conn.fd(), answer))
        return 1;
    }
    bare += bench::seconds_since(t1);
  }
  ::shutdown(echo_listener.fd(), SHUT_RDWR);
  echo.join();
  serving->stop();

  std::printf("local API status line of %zu bytes, %d requests\n", line.size(), rounds);
  std::printf("  control::ask(status)       %8.1f us each\n", ours / rounds * 1e6);
  std::printf("  bare Unix-socket echo      %8.1f us each\n", bare / rounds * 1e6);
  std::printf("  ratio ours / echo          %8.2f (target <= 1.5)\n", ours / bare);
  std::filesystem::remove_all(tmpl);
  return 0;
}
