// A tovik-server for tests: a fresh data folder, the service on a loopback
// port in this process, and helpers to build commits and talk HTTP to it.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/manifest.h"
#include "protocol/wire.h"
#include "protocol/wire_api.h"
#include "server/admin.h"
#include "server/http.h"
#include "server/service.h"
#include "testutil/temp_dir.h"

namespace tovik::server::testing {

using tovik::testutil::TempDir;

inline const char* kServerBinary = TOVIK_BINARY_DIR "/tools/server/tovik-server";

// A server on 127.0.0.1 with its own data folder, and the users alice
// (manage), bob (write) and carol (read) on the folder "photos".
class LiveServer {
 public:
  explicit LiveServer(Options options = {}, std::string data = {}, HttpLimits limits = {},
                      int threads = 16)
      : options_(std::move(options)), limits_(limits), threads_(threads) {
    data_ = data.empty() ? dir_.path() + "/data" : std::move(data);
    start();
  }
  ~LiveServer() { stop(); }

  void start() {
    auto d = open_data(data_);
    if (!d) throw std::runtime_error(d.error().to_string());
    store_ = std::move(*d);
    service_ = std::make_unique<Service>(*store_.journal, *store_.chunks, options_);
    auto h = HttpServer::bind(*service_, Listen{"127.0.0.1", 0}, std::nullopt, threads_, limits_);
    if (!h) throw std::runtime_error(h.error().to_string());
    http_ = std::move(*h);
    thread_ = std::thread([this] { (void)http_->run(); });
  }

  void stop() {
    if (!http_) return;
    http_->stop();
    thread_.join();
    http_.reset();
    service_.reset();
    store_ = DataFolder{};
  }

  // Stops and starts again on the same data folder (a new port).
  void restart() {
    stop();
    start();
  }

  // Makes the three users and the folder once; their tokens.
  void populate() {
    ASSERT_TRUE(store_.journal->add_folder("photos"));
    auto folder = **store_.journal->folder("photos");
    for (auto [name, level] : {std::pair{"alice", Access::Manage}, std::pair{"bob", Access::Write},
                               std::pair{"carol", Access::Read}}) {
      std::string token = new_token();
      ASSERT_TRUE(store_.journal->add_user(name, token_digest(token)));
      auto user = **store_.journal->user_by_name(name);
      ASSERT_TRUE(store_.journal->set_access(user.id, folder.id, level));
      tokens_[name] = token;
    }
    std::string token = new_token();
    ASSERT_TRUE(store_.journal->add_user("dave", token_digest(token)));
    tokens_["dave"] = token;  // no access to anything
  }

  std::string token(const std::string& user) { return tokens_.at(user); }
  int port() const { return http_->port(); }
  std::size_t connections() const { return http_->connections(); }
  Service& service() { return *service_; }
  DataFolder& store() { return store_; }
  const std::string& data() const { return data_; }

  std::unique_ptr<httplib::Client> client(const std::string& user) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port());
    if (!user.empty()) c->set_bearer_token_auth(tokens_.at(user).c_str());
    c->set_read_timeout(60);
    return c;
  }

 private:
  TempDir dir_;
  Options options_;
  HttpLimits limits_;
  int threads_ = 16;
  std::string data_;
  DataFolder store_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<HttpServer> http_;
  std::thread thread_;
  std::map<std::string, std::string> tokens_;
};

// A raw connection to a loopback server, for what no well-behaved client
// sends: partial lines, trickles, lies about lengths.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  RawConn(RawConn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

  bool ok() const { return fd_ >= 0; }
  // False once the server has closed its end.
  bool send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void end_writing() { ::shutdown(fd_, SHUT_WR); }
  // What the server sends until it closes, or until `wait` passes (then
  // `closed` stays false).
  std::string receive(std::chrono::milliseconds wait, bool* closed = nullptr) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + wait;
    if (closed) *closed = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A file's content as chunks and its manifest, with the frames that carry
// both to the server.
struct FileData {
  std::vector<std::string> chunks;
  Manifest manifest;
  std::string manifest_text;
  Hash manifest_hash;

  explicit FileData(std::vector<std::string> parts) : chunks(std::move(parts)) {
    Segment seg;
    for (const std::string& c : chunks) {
      seg.chunks.push_back(ChunkRef{Hash::of(c), static_cast<std::uint32_t>(c.size())});
      manifest.size += c.size();
    }
    if (!seg.chunks.empty()) manifest.segments.push_back(seg);
    manifest_text = manifest.encode();
    manifest_hash = Hash::of(manifest_text);
  }

  std::string frames(bool with_manifest = true, bool with_chunks = true) const {
    std::vector<std::uint8_t> out;
    if (with_chunks)
      for (const std::string& c : chunks) wire::write_frame(out, Hash::of(c), bytes_of(c));
    if (with_manifest) wire::write_frame(out, manifest_hash, bytes_of(manifest_text));
    return std::string(out.begin(), out.end());
  }
  Content content() const { return Content::file(manifest.size, manifest_hash); }
};

inline Op create(const ObjectId& id, const ObjectId& parent, std::string_view name,
                 Content content = Content::dir()) {
  Op::Create c;
  c.object = id;
  c.revision = RevisionId::random();
  c.body.content = std::move(content);
  c.link = Link(parent, Name::trusted(name));
  return Op(std::move(c));
}

inline CommitRequest commit_of(std::vector<Op> ops, std::string device_name = "laptop") {
  static const DeviceId device = DeviceId::random();
  return CommitRequest{OpId::random(), device, std::move(device_name), std::move(ops)};
}

}  // namespace tovik::server::testing
