// The transport: the header timeout, answer size limits, redirects and
// proxies, the name cache, the classification of failures and calls from
// several threads at once.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "client_testutil.h"
#include "engine/client/resolver.h"
#include "engine/client/transport.h"

namespace tovik {
namespace {

using client::Client;
using client::Clock;
using client::Hooks;
using client::RetryMode;
using client::TransportError;
using testing::Notices;
using testing::Reply;
using testing::ScriptServer;
using testing::TestTime;
using namespace std::chrono_literals;

using testing::kInfo;
using testing::kPage;

// An answer slower than the header timeout fails and is not retried.
TEST(HeaderTimeout, ASlowAnswerFailsWithoutRetry) {
  ScriptServer server;
  Reply slow = Reply::ok(kInfo);
  slow.delay = 2500ms;
  server.script({slow}, Reply::ok(kInfo));
  Notices notices;
  Hooks h;
  h.response_timeout = 200ms;
  h.notices = [&](const std::string& l) { notices.lines.push_back(l); };
  Client c = testing::client_of(server, RetryMode::Long, h);
  const auto start = std::chrono::steady_clock::now();
  auto r = c.info();
  ASSERT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2400ms);
  EXPECT_EQ(r.error().to_string(),
            "server info: cannot reach the server: no status line and headers within 0.2 s");
  EXPECT_EQ(c.retries(), 0u);
  EXPECT_TRUE(notices.lines.empty());
}

// A long poll allows its wait and 15 s for the headers; measured on the
// test clock, which the scripted server moves before it answers.
TEST(HeaderTimeout, TheLongPollAllowsItsWaitAndFifteenSeconds) {
  for (const auto& [taken, ok] :
       std::vector<std::pair<Clock::duration, bool>>{{39s, true}, {41s, false}}) {
    SCOPED_TRACE(ok);
    ScriptServer server;
    TestTime time;
    Notices notices;
    Reply answer = Reply::ok(kPage);
    answer.before = [&time, taken = taken] { time.advance(taken); };
    // Long enough for the transfer's once-a-second check to look at the
    // clock before anything arrives.
    answer.delay = 1300ms;
    server.script({answer});
    Client c = testing::client_of(server, RetryMode::Long, testing::test_hooks(time, notices));
    auto r = c.wait_for_head(41, 25s);
    EXPECT_EQ(r.ok(), ok);
    if (!ok) {
      EXPECT_EQ(r.error().to_string(),
                "waiting for changes: cannot reach the server: no status line and headers "
                "within 40 s");
      EXPECT_EQ(server.request_count(), 1u);
    }
  }
}

// The header timeout starts once the request is out: a slow upload of a
// body is not an answer that is late.
TEST(HeaderTimeout, CountsFromTheEndOfTheRequest) {
  ScriptServer server;
  Reply answer = Reply::ok("");
  answer.delay = 100ms;
  server.script({answer});
  Hooks h;
  h.response_timeout = 5s;
  Client c = testing::client_of(server, RetryMode::Never, h);
  const std::string body(8 << 20, 'x');
  auto r = c.post_json("uploading chunks", "/chunks/upload", "application/octet-stream", body);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(server.requests()[0].body.size(), body.size());
}

TEST(AnswerSize, AnAnswerOverItsLimitIsRefusedWhileRead) {
  for (const bool declared : {true, false}) {
    SCOPED_TRACE(declared);
    ScriptServer server;
    Reply big;
    if (declared) {
      big = Reply::ok(std::string(5000, ' ') + kInfo);
    } else {
      // No length: the body runs until the server closes.
      big = Reply::raw_bytes(
          "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(5000, ' ') + kInfo,
          Reply::End::Close);
    }
    server.script({big}, Reply::ok(kInfo));
    Hooks h;
    h.max_answer = 4096;
    Client c = testing::client_of(server, RetryMode::Short, h);
    auto r = c.info();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "server info: reading the response: the answer is larger than 4096 bytes, the "
              "most this answer may hold");
    EXPECT_EQ(server.request_count(), 1u);
  }
}

TEST(AnswerSize, AHugeDeclaredLengthFailsAtOnce) {
  ScriptServer server;
  const Reply liar = Reply::raw_bytes(
      "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\n{}", Reply::End::Hold);
  server.script({liar});
  Client c = testing::client_of(server, RetryMode::Never, {});
  auto r = c.info();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("the answer is larger than"), std::string::npos);
}

// Once its headers are in, an answer whose body stops moving (fewer than
// 16 bytes a second for a minute, on the test clock, which a thread moves
// 5 s every 100 ms) fails as a temporary error and the call is tried
// again.
TEST(LowSpeed, ABodyThatStopsMovingIsTriedAgain) {
  ScriptServer server;
  const Reply dripping = Reply::raw_bytes(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{\"prot",
      Reply::End::Hold);
  server.script({dripping}, Reply::ok(kInfo));
  TestTime time;
  Notices notices;
  std::atomic<bool> done{false};
  std::thread clock([&] {
    while (!done) {
      std::this_thread::sleep_for(100ms);
      time.advance(5s);
    }
  });
  Client c = testing::client_of(server, RetryMode::Long, testing::test_hooks(time, notices));
  auto r = c.info();
  done = true;
  clock.join();
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(c.retries(), 1u);
  const auto lines = notices.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("server info: reading the response: the answer brought fewer than 16 bytes a "
                                   "second for 60 s; trying again"))
      << lines[0];
  EXPECT_TRUE(client::is_transient(TransportError{TransportError::Kind::Stalled, 0, ""}));
}

// A redirect is an error, and the address it names never sees the token.
TEST(Redirects, AreNeverFollowed) {
  ScriptServer elsewhere;
  elsewhere.script({}, Reply::ok(kInfo));
  for (int status : {301, 302, 307, 308}) {
    ScriptServer server;
    Reply moved = Reply::status_of(status, "moved");
    moved.headers = {{"Location", elsewhere.url() + "/v1/ns/docs/info"}};
    server.script({moved});
    Client c = testing::client_of(server, RetryMode::Long, {});
    auto r = c.info();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "server info: server answered " + std::to_string(status) + ": moved");
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

class ProxyEnvironment : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY",
                          "no_proxy"}) {
      ::unsetenv(v);
    }
  }
};

// A proxy from the environment is never asked to reach this machine, even
// when the environment says nothing exempts it.
TEST_F(ProxyEnvironment, LoopbackNeverGoesThroughAProxy) {
  ScriptServer proxy;
  proxy.script({}, Reply::status_of(502, "proxy"));
  ScriptServer server;
  server.script({}, Reply::ok(kInfo));
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ::setenv("ALL_PROXY", proxy.url().c_str(), 1);
  Client c = testing::client_of(server, RetryMode::Never, {});
  auto r = c.info();
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  auto local = Client::configure(
      client::Settings{"http://localhost:" + std::to_string(server.port()), "docs", "t", false},
      RetryMode::Never);
  ASSERT_TRUE(local.ok());
  EXPECT_TRUE(local->info().ok());
  EXPECT_EQ(proxy.request_count(), 0u);
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(Resolver, KeepsTheLastLookupForSixtySeconds) {
  TestTime time;
  int lookups = 0;
  client::CachedResolver r([&time] { return time.now(); },
                           [&lookups](const std::string&, const std::string&) {
                             ++lookups;
                             return Result<std::vector<std::string>>(
                                 std::vector<std::string>{"127.0.0.1"});
                           });
  ASSERT_TRUE(r.resolve("https://a:1", "a", "1").ok());
  time.advance(59s);
  ASSERT_TRUE(r.resolve("https://a:1", "a", "1").ok());
  EXPECT_EQ(lookups, 1);
  time.advance(1s);
  ASSERT_TRUE(r.resolve("https://a:1", "a", "1").ok());
  EXPECT_EQ(lookups, 2);
  // Another server replaces the one entry.
  ASSERT_TRUE(r.resolve("https://b:1", "b", "1").ok());
  ASSERT_TRUE(r.resolve("https://a:1", "a", "1").ok());
  EXPECT_EQ(lookups, 4);
}

TEST(Resolver, AFailedLookupIsNotKeptAndIsRetried) {
  TestTime time;
  Notices notices;
  int lookups = 0;
  client::CachedResolver r([&time] { return time.now(); },
                           [&lookups](const std::string&, const std::string&) {
                             ++lookups;
                             return Result<std::vector<std::string>>(
                                 Error(ErrorKind::LookupFailed, "cannot look up x"));
                           });
  EXPECT_FALSE(r.resolve("k", "h", "1").ok());
  EXPECT_FALSE(r.resolve("k", "h", "1").ok());
  EXPECT_EQ(lookups, 2);

  // Through a client: the name "localhost" is looked up by the client (the
  // system's resolver) and reaches the scripted server.
  ScriptServer server;
  server.script({}, Reply::ok(kInfo));
  auto c = Client::configure(
      client::Settings{"http://localhost:" + std::to_string(server.port()), "docs", "t", false},
      RetryMode::Short, testing::test_hooks(time, notices));
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->info().ok());
  EXPECT_TRUE(c->info().ok());

  // A name that cannot be found is temporary: the short mode tries it four
  // times, and the text ends with the lookup's own.
  Hooks failing = testing::test_hooks(time, notices);
  failing.lookup = [](const std::string& host, const std::string&) {
    return Result<std::vector<std::string>>(
        Error(ErrorKind::LookupFailed, "cannot look up the server's name (no " + host + ")"));
  };
  auto bad = Client::configure(client::Settings{"https://no-such-host.invalid", "d", "t", false},
                               RetryMode::Short, failing);
  ASSERT_TRUE(bad.ok());
  auto e = bad->info();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string(),
            "server info: cannot reach the server: cannot look up the server's name (no "
            "no-such-host.invalid); tried 4 times");
  EXPECT_EQ(bad->retries(), 3u);
}

TEST(Transient, FailuresByKind) {
  using K = TransportError::Kind;
  struct Case {
    int code;
    int os_error;
    K kind;
    bool transient;
  };
  const Case cases[] = {
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, K::Io, true},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, K::Io, true},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, K::Io, true},
      {CURLE_COULDNT_CONNECT, ENETDOWN, K::Io, true},
      {CURLE_COULDNT_CONNECT, ENOBUFS, K::Io, true},
      {CURLE_COULDNT_CONNECT, EACCES, K::Io, false},
      {CURLE_COULDNT_CONNECT, 0, K::Other, false},
      {CURLE_SEND_ERROR, EPIPE, K::Io, true},
      {CURLE_RECV_ERROR, ECONNRESET, K::Io, true},
      {CURLE_RECV_ERROR, ECONNABORTED, K::Io, true},
      {CURLE_RECV_ERROR, ETIMEDOUT, K::Io, true},
      {CURLE_RECV_ERROR, 0, K::UnexpectedEof, true},
      {CURLE_GOT_NOTHING, 0, K::UnexpectedEof, true},
      {CURLE_PARTIAL_FILE, 0, K::UnexpectedEof, true},
      {CURLE_OPERATION_TIMEDOUT, 0, K::ConnectTimeout, true},
      {CURLE_COULDNT_RESOLVE_HOST, 0, K::HostNotFound, true},
      {CURLE_OUT_OF_MEMORY, 0, K::OutOfMemory, true},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, K::Other, false},
      {CURLE_SSL_CONNECT_ERROR, 0, K::Other, false},
      {CURLE_PEER_FAILED_VERIFICATION, 0, K::Other, false},
      {CURLE_URL_MALFORMAT, 0, K::Other, false},
      {CURLE_WEIRD_SERVER_REPLY, 0, K::Other, false},
      {CURLE_TOO_MANY_REDIRECTS, 0, K::Other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const TransportError e = client::classify(c.code, c.os_error, "x");
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(client::is_transient(e), c.transient);
  }
  EXPECT_FALSE(client::is_transient(TransportError{K::HeaderTimeout, 0, ""}));
  EXPECT_FALSE(client::is_transient(TransportError{K::TooLarge, 0, ""}));
  EXPECT_TRUE(client::is_transient(TransportError{K::LookupFailed, 0, ""}));
}

// One client shared by threads: every call gets its own answer, and
// connections are reused rather than opened per request.
TEST(Threads, OneClientServesSeveralThreadsAtOnce) {
  ScriptServer server;
  server.handle([](const testing::Recorded& r, std::size_t) {
    const auto at = r.query.find("after=");
    const std::uint64_t after = std::stoull(r.query.substr(at + 6));
    return Reply::ok(wire::to_json(ChangesResponse{{}, after + 1}));
  });
  Client c = testing::client_of(server, RetryMode::Short, {});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::uint64_t after = static_cast<std::uint64_t>(t * 1000 + i);
        auto h = c.wait_for_head(after, 1s);
        if (!h.ok() || *h != after + 1) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server.request_count(), 200u);
  EXPECT_LE(server.connections(), 8u);
}

}  // namespace
}  // namespace tovik
