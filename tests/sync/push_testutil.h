// Fixtures of the journal and push tests: a tovik-server in this process
// (with a proxy in front that records every request and can drop an
// answer), a client of either, and a root folder on disk with its state and
// current nodes, whose files the push reads back. (server_testutil.h
// names the server binary under TOVIK_BINARY_DIR.)
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/script_server.h"
#include "engine/apply/current.h"
#include "engine/client/client.h"
#include "engine/fs/chunker.h"
#include "engine/fs/fsops.h"
#include "engine/state/state.h"
#include "engine/sync/activity.h"
#include "fs/fsops_testutil.h"
#include "protocol/manifest.h"
#include "protocol/tree.h"
#include "protocol/wire.h"
#include "protocol/wire_api.h"
#include "server/server_testutil.h"

namespace tovik::push_test {

using server::testing::LiveServer;
using RecordedRequest = tovik::testing::Recorded;
using tovik::testing::Reply;
using tovik::testing::ScriptServer;

// A client that never retries, so that a fault shows at once.
inline client::Client client_of(const std::string& url, const std::string& token,
                                std::string ns = "photos") {
  auto c = client::Client::configure(client::Settings{url, std::move(ns), token, false},
                                     client::RetryMode::Never);
  if (!c.ok()) ADD_FAILURE() << c.error().to_string();
  return std::move(c).take();
}

// A live server with its folder and users, and a proxy in front of it.
class Served {
 public:
  explicit Served(server::Options options = {}) : live_(std::move(options)) {
    live_.populate();
    proxy_.handle([this](const RecordedRequest& r, std::size_t) { return forward(r); });
  }

  LiveServer& live() { return live_; }
  ScriptServer& proxy() { return proxy_; }
  std::string direct_url() const { return "http://127.0.0.1:" + std::to_string(live_.port()); }
  // Bob may write to "photos".
  client::Client direct() { return client_of(direct_url(), live_.token("bob")); }
  client::Client proxied() { return client_of(proxy_.url(), live_.token("bob")); }

  // Requests for which this says true reach the server, but their answer
  // is lost: the connection is reset.
  std::function<bool(const RecordedRequest&)> lose_answer;

  // The proxied requests to one path under the folder ("/chunks/upload").
  std::vector<RecordedRequest> requests_to(std::string_view tail) const {
    std::vector<RecordedRequest> out;
    for (RecordedRequest& r : proxy_.requests())
      if (r.path.ends_with(tail)) out.push_back(std::move(r));
    return out;
  }

  // The folder's journal as the server holds it now.
  ChangesResponse journal() {
    auto c = direct();
    auto page = c.changes(0);
    if (!page.ok()) ADD_FAILURE() << page.error().to_string();
    return page.ok() ? std::move(page).take() : ChangesResponse{};
  }

 private:
  Reply forward(const RecordedRequest& r) {
    httplib::Client c("127.0.0.1", live_.port());
    c.set_read_timeout(60);
    httplib::Headers headers;
    if (auto auth = r.header("Authorization")) headers.emplace("Authorization", *auth);
    httplib::Result res =
        r.method == "GET"
            ? c.Get(r.target, headers)
            : c.Post(r.target, headers, r.body,
                     r.header("Content-Type").value_or("application/octet-stream"));
    if (!res) return Reply::status_of(502, "the server did not answer");
    if (lose_answer && lose_answer(r)) return Reply::raw_bytes("", Reply::End::Reset);
    Reply out = Reply::status_of(res->status, res->body);
    out.headers.emplace_back("Content-Type", res->get_header_value("Content-Type"));
    return out;
  }

  LiveServer live_;
  ScriptServer proxy_;
};

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A manifest of fixed-size chunks (the last one shorter), for tests that
// need many chunks or chunks of a chosen size.
inline Manifest fixed_manifest(std::string_view bytes, std::size_t chunk) {
  Manifest m;
  m.size = bytes.size();
  Segment seg;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const auto part = bytes.substr(at, chunk);
    seg.chunks.push_back(ChunkRef{Hash::of(part), static_cast<std::uint32_t>(part.size())});
  }
  if (!seg.chunks.empty()) m.segments.push_back(std::move(seg));
  return m;
}

// A root folder on disk, the state beside it, and the current nodes of what
// the test put there.
class Disk {
 public:
  Disk() {
    auto d = fsops::Dir::open(dir_.path());
    if (!d.ok()) ADD_FAILURE() << d.error().to_string();
    root_ = std::make_unique<fsops::Dir>(std::move(d).take());
    auto s = state::State::open(state_dir_ / "state.sqlite");
    if (!s.ok()) ADD_FAILURE() << s.error().to_string();
    state_ = std::make_unique<state::State>(std::move(s).take());
  }

  const fsops::Dir& root() const { return *root_; }
  state::State& state() { return *state_; }
  apply::CurNodes& current() { return current_; }
  MergedTree& target() { return target_; }
  std::string path(const std::string& name) const { return dir_ / name; }

  // Writes a file at the top of the root, stores its manifest (FastCDC
  // chunks, or fixed ones when `chunk` is given) and gives it a current
  // node; returns the operation that creates it on the server.
  Op add_file(const ObjectId& id, const std::string& name, const std::string& bytes,
              std::size_t chunk = 0) {
    testutil::write_file(path(name), bytes);
    Manifest m;
    if (chunk) {
      m = fixed_manifest(bytes, chunk);
    } else {
      auto f = root_->open_read(name);
      EXPECT_TRUE(f.ok());
      auto made = chunker::file_manifest(std::move(f).take(), bytes.size());
      EXPECT_TRUE(made.ok()) << made.error().to_string();
      m = std::move(made).take();
    }
    return add_object(id, name, m);
  }

  // The same for a file already on disk with a manifest the test made.
  Op add_object(const ObjectId& id, const std::string& name, const Manifest& m) {
    const std::string text = m.encode();
    EXPECT_TRUE(state_->put_manifests({{m.hash(), text}}).ok());
    RevisionBody body{Content::file(m.size, m.hash()), Metadata{}};
    body.metadata.mode = 0644;
    const Link link(kRootId, Name::trusted(name));
    apply::CurNode cur;
    cur.metadata = body.metadata;
    cur.content = body.content;
    cur.fingerprint = Fingerprint{1, static_cast<std::uint64_t>(current_.size() + 100), m.size, {}, {}, {}};
    cur.links = {link};
    current_[id] = std::move(cur);
    target_[id] = TNode{{link}, body, std::nullopt};
    return Op::Create{id, RevisionId::random(), std::move(body), link, std::nullopt};
  }

 private:
  testutil::TempDir dir_;
  testutil::TempDir state_dir_;
  std::unique_ptr<fsops::Dir> root_;
  std::unique_ptr<state::State> state_;
  apply::CurNodes current_;
  MergedTree target_;
};

}  // namespace tovik::push_test
