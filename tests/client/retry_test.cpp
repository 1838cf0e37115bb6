// The request procedure: the mapping of statuses to errors, the retry
// tables, the 180 s bound and the notices, against a scripted server and a
// test clock.
#include <gtest/gtest.h>

#include "client_testutil.h"

namespace tovik {
namespace {

using client::Client;
using client::Clock;
using client::Hooks;
using client::RetryMode;
using testing::Notices;
using testing::Reply;
using testing::ScriptServer;
using testing::TestTime;
using namespace std::chrono_literals;

using testing::kInfo;

// Each test points a client at a ScriptServer loaded with replies, makes a call and compares the
// outcome with the number of requests the server recorded. Time comes from a TestTime, which
// records the waits, so the expected sleeps and durations are exact. Where notices are checked,
// they are collected per client, taken from standard error, or sent to the process-wide sink. The
// last test installs that sink, so the test that reads standard error has to run before it.
TEST(StatusMapping, EachStatusGivesItsErrorAndOnlyGatewayFailuresAreRetried) {
  struct Case {
    int status;
    std::string body;
    // Expected text in full. The 507 text stands alone, without the "server info: " prefix that
    // the others carry, and an empty 403 body leaves the prefix with nothing after it.
    std::string text;
    ErrorKind kind;
    // Whether the short mode tries this status again; in this table that holds for 502, 503 and
    // 504 but not for 500.
    bool retried;
  };
  const Case cases[] = {
      {401, "no", "server info: the server refused the access token", ErrorKind::Refused, false},
      {403, "not yours", "server info: not yours", ErrorKind::Forbidden, false},
      {403, "", "server info: ", ErrorKind::Forbidden, false},
      {507, "x",
       "the server's disk is full: nothing was lost; free space on the server and sync again",
       ErrorKind::ServerFull, false},
      {404, "nope", "server info: server answered 404: nope", ErrorKind::Other, false},
      {500, "boom", "server info: server answered 500: boom", ErrorKind::Other, false},
      {301, "", "server info: server answered 301: ", ErrorKind::Other, false},
      {502, "gw", "server info: server answered 502: gw", ErrorKind::Other, true},
      {503, "busy", "server info: server answered 503: busy", ErrorKind::Other, true},
      {504, "slow", "server info: server answered 504: slow", ErrorKind::Other, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptServer server;
    // The queue is empty, so the fallback reply answers every request, however many tries the two
    // clients below make.
    server.script({}, Reply::status_of(c.status, c.body));
    TestTime time;
    Notices notices;
    // Never: the error comes back as it is, retried or not.
    Client never = testing::client_of(server, RetryMode::Never, testing::test_hooks(time, notices));
    auto r = never.info();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_TRUE(r.error().has(c.kind));
    // Checked in both directions: the two 403 rows must be recognised as forbidden and all the
    // other rows must not.
    EXPECT_EQ(client::is_forbidden(r.error()), c.kind == ErrorKind::Forbidden);
    // Short: a refusal that is not temporary is never retried.
    Client short_mode = testing::client_of(server, RetryMode::Short, testing::test_hooks(time, notices));
    // The first client has already used this server, so only the difference from this count
    // belongs to the short mode.
    const std::size_t before = server.request_count();
    auto again = short_mode.info();
    ASSERT_FALSE(again.ok());
    // Four requests are the first try plus the three retries of the short mode, which is why
    // retries() below gives 3 and not 4.
    EXPECT_EQ(server.request_count() - before, c.retried ? 4u : 1u);
    EXPECT_EQ(short_mode.retries(), c.retried ? 3u : 0u);
    if (!c.retried) {
      EXPECT_EQ(again.error().to_string(), c.text);
    } else {
      // The count of tries is appended to the error only when retries were used up; the rest of
      // the text stays the same as in the Never mode.
      EXPECT_EQ(again.error().to_string(), c.text + "; tried 4 times");
    }
  }
}

TEST(StatusMapping, SuccessIsAnyTwoHundred) {
  // 299 is the upper edge of the range. The body is the same valid information each time, so only
  // the status varies.
  for (int status : {200, 201, 202, 299}) {
    ScriptServer server;
    server.script({Reply::status_of(status, kInfo)});
    TestTime time;
    Notices notices;
    auto info = testing::client_of(server, RetryMode::Never, testing::test_hooks(time, notices)).info();
    EXPECT_TRUE(info.ok()) << status;
  }
}

TEST(StatusMapping, ForbiddenIsFoundUnderAnyNumberOfContexts) {
  Error e(ErrorKind::Forbidden, "committing: no");
  EXPECT_TRUE(client::is_forbidden(e));
  // Each context goes in front of the earlier ones, so the last one added, "sync", comes first in
  // the text.
  e.context("push the queued commit").context("sync");
  EXPECT_TRUE(client::is_forbidden(e));
  EXPECT_EQ(e.to_string(), "sync: push the queued commit: committing: no");
  // The kind decides, not the wording: an error of another kind stays not forbidden even though
  // its text mentions 403.
  EXPECT_FALSE(client::is_forbidden(Error::other("committing: server answered 403: no")));
}

// Refusal bodies stand in messages cut short, with control characters
// escaped and bad UTF-8 replaced, so a server cannot flood or forge lines.
TEST(StatusMapping, RefusalBodiesAreEscapedAndCut) {
  ScriptServer server;
  // The body mixes a newline, a carriage return, an escape character, the byte 0xff (never valid
  // in UTF-8), a tab and a valid two-byte letter. Only the letter may come through unchanged; 0xff
  // becomes U+FFFD and the rest become visible escapes.
  server.script({Reply::status_of(500, "line\nnext\r\x1b[31m\xff\t\u00e9"),
                 Reply::status_of(500, std::string(100000, 'a'))});
  TestTime time;
  Notices notices;
  Client c = testing::client_of(server, RetryMode::Never, testing::test_hooks(time, notices));
  auto r = c.info();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "server info: server answered 500: line\\nnext\\r\\u{1b}[31m\uFFFD\\t\u00e9");
  auto big = c.info();
  ASSERT_FALSE(big.ok());
  const std::string text = big.error().to_string();
  // The limit applies to the whole message, prefix included, while the note checked below still
  // gives the full size of the body.
  EXPECT_LT(text.size(), 1200u);
  EXPECT_NE(text.find("(100000 bytes in all)"), std::string::npos);
}

TEST(Retry, TwoFailuresThenSuccessGivesTwoNoticesAndTheTryItAnsweredOn) {
  ScriptServer server;
  server.script({Reply::status_of(503, "busy"), Reply::status_of(503, "busy"), Reply::ok(kInfo)});
  TestTime time;
  Notices notices;
  Client c = testing::client_of(server, RetryMode::Short, testing::test_hooks(time, notices));
  auto info = c.info();
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  EXPECT_EQ(info->head, 5u);
  EXPECT_EQ(c.retries(), 2u);
  // The two waits add up to 1.5 s, the time the last notice reports; answering takes no time on
  // the test clock.
  EXPECT_EQ(time.sleeps(), (std::vector<Clock::duration>{500ms, 1000ms}));
  EXPECT_EQ(notices.take(),
            (std::vector<std::string>{
                "server info: server answered 503: busy; trying again in 0.5 s, 1 of 3",
                "server info: server answered 503: busy; trying again in 1 s, 2 of 3",
                "server info: answered on try 3 after 1.5 s"}));
}

TEST(Retry, UnderASinkOnlyTheFirstRetryIsAnnounced) {
  ScriptServer server;
  server.script({Reply::status_of(503, "busy"), Reply::status_of(503, "busy"), Reply::ok(kInfo)});
  TestTime time;
  Notices notices;
  // The last argument selects the form used under a sink: one general line at the first retry,
  // silence for the later ones, and the closing line as usual.
  Client c = testing::client_of(server, RetryMode::Short, testing::test_hooks(time, notices, true));
  ASSERT_TRUE(c.info().ok());
  EXPECT_EQ(notices.take(),
            (std::vector<std::string>{
                "server info: server answered 503: busy; trying again for up to a few seconds",
                "server info: answered on try 3 after 1.5 s"}));
  // The arguments are the error, the wait, the number of the retry, the mode and whether the sink
  // form is wanted. In the sink form the wait does not appear; the mode sets the phrase.
  EXPECT_EQ(*client::retry_notice(Error::other("x"), 500ms, 1, RetryMode::Long, true),
            "x; trying again for up to about a minute");
  // An empty result means that nothing is to be announced, here because this is already the second
  // retry.
  EXPECT_FALSE(client::retry_notice(Error::other("x"), 1s, 2, RetryMode::Long, true));
  EXPECT_EQ(*client::retry_notice(Error::other("x"), 30s, 7, RetryMode::Long, false),
            "x; trying again in 30 s, 7 of 7");
}

TEST(Retry, LongModeGivesUpAfterEightTries) {
  ScriptServer server;
  server.script({}, Reply::status_of(503, "busy"));
  TestTime time;
  Notices notices;
  Client c = testing::client_of(server, RetryMode::Long, testing::test_hooks(time, notices));
  auto r = c.info();
  ASSERT_FALSE(r.ok());
  // Eight requests are the first try and the seven retries of the long table.
  EXPECT_EQ(server.request_count(), 8u);
  EXPECT_EQ(c.retries(), 7u);
  EXPECT_EQ(r.error().to_string(), "server info: server answered 503: busy; tried 8 times");
  // The count of tries extends the existing text and does not become a context frame of its own.
  EXPECT_EQ(r.error().frames().size(), 1u);
  // The waits double from 0.5 s to 16 s and end with 30 s, not 32 s. Their sum, 0.5 + 1 + 2 + 4 +
  // 8 + 16 + 30, is the 61.5 s named in the last notice.
  EXPECT_EQ(time.sleeps(),
            (std::vector<Clock::duration>{500ms, 1s, 2s, 4s, 8s, 16s, 30s}));
  const auto lines = notices.take();
  // One line for each of the seven retries and one for giving up. The assertion stops the test
  // before the indexing below could run past the end.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[6], "server info: server answered 503: busy; trying again in 30 s, 7 of 7");
  EXPECT_EQ(lines[7], "server info: gave up on try 8 after 61.5 s");
}

// After retries, a last failure that is not temporary keeps its own error
// (and its kind), with only the notice.
TEST(Retry, ALastFailureThatIsNotTemporaryIsReturnedAsItIs) {
  ScriptServer server;
  // The 502 leads to a retry after 0.5 s, and the 403 then ends the call on try 2 although the
  // short mode has two retries left.
  server.script({Reply::status_of(502, "gw"), Reply::status_of(403, "no")});
  TestTime time;
  Notices notices;
  Client c = testing::client_of(server, RetryMode::Short, testing::test_hooks(time, notices));
  auto r = c.info();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(client::is_forbidden(r.error()));
  // No "; tried 2 times" here, unlike a call whose last failure was still temporary.
  EXPECT_EQ(r.error().to_string(), "server info: no");
  EXPECT_EQ(notices.take().back(), "server info: gave up on try 2 after 0.5 s");
}

// The bound: a retry still starts when the time since the start plus its
// wait is exactly 180 s, not when it is above.
TEST(Retry, TheBoundOfOneHundredEightySecondsIsInclusive) {
  // The first wait is 0.5 s, so 179.5 s + 0.5 s is exactly 180 s and is retried, while 179.6 s +
  // 0.5 s is 180.1 s and is not.
  for (const auto& [took, retried] :
       std::vector<std::pair<Clock::duration, bool>>{{179500ms, true}, {179600ms, false}}) {
    ScriptServer server;
    TestTime time;
    Notices notices;
    Reply slow = Reply::status_of(503, "busy");
    // Runs on the server's thread before the answer is sent, so the client finds the time already
    // passed when it reads the status. The capture copies the duration into the stored function.
    slow.before = [&time, took = took] { time.advance(took); };
    server.script({slow, Reply::ok(kInfo)});
    Client c = testing::client_of(server, RetryMode::Long, testing::test_hooks(time, notices));
    auto r = c.info();
    EXPECT_EQ(r.ok(), retried);
    EXPECT_EQ(server.request_count(), retried ? 2u : 1u);
    if (!retried) {
      // Given up on the first try: no notice, the error unchanged.
      EXPECT_TRUE(notices.take().empty());
      EXPECT_EQ(r.error().to_string(), "server info: server answered 503: busy");
    }
  }
}

TEST(Retry, NeverModeFailsOnARefusedConnectionAtOnce) {
  int port;
  {
    // The server lives only for this block. Its destructor closes the listening socket, so
    // connecting to the remembered port is refused.
    ScriptServer gone;
    port = gone.port();
  }
  TestTime time;
  Notices notices;
  auto c = Client::configure(
      client::Settings{"http://127.0.0.1:" + std::to_string(port), "d", "t", false},
      RetryMode::Never, testing::test_hooks(time, notices));
  ASSERT_TRUE(c.ok());
  auto r = c->info();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().to_string().starts_with("server info: cannot reach the server: "))
      << r.error().to_string();
  // The system's error code has to survive inside the error, not just its text.
  EXPECT_TRUE(r.error().has_code(ECONNREFUSED));
  EXPECT_EQ(r.error().to_string().find("tried"), std::string::npos);
  EXPECT_TRUE(notices.take().empty());

  // The same refusal is temporary: the short mode tries four times.
  auto s = Client::configure(
      client::Settings{"http://127.0.0.1:" + std::to_string(port), "d", "t", false},
      RetryMode::Short, testing::test_hooks(time, notices));
  auto again = s->info();
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().to_string().ends_with("; tried 4 times"));
  EXPECT_EQ(s->retries(), 3u);
}

// Connections that end early, before or during the answer, are temporary.
TEST(Retry, ConnectionsClosedOrResetAreTriedAgain) {
  struct Case {
    const char* what;
    Reply reply;
    const char* phrase;
  };
  // An empty raw reply sends nothing: the server reads the whole request and then ends the
  // connection.
  const Reply closed = Reply::raw_bytes("", Reply::End::Close);
  const Reply reset = Reply::raw_bytes("", Reply::End::Reset);
  Reply mid_body = Reply::ok(kInfo);
  // The formed status line takes 23 bytes and the Content-Length line with the blank line about as
  // many again, so 60 bytes reach a little way into the body. The declared length is still that of
  // the full body.
  mid_body.cut = 60;
  mid_body.end = Reply::End::Close;
  Reply reset_mid_body = Reply::ok(kInfo);
  reset_mid_body.cut = 60;
  reset_mid_body.end = Reply::End::Reset;
  Reply mid_headers = Reply::ok(kInfo);
  // The status line "HTTP/1.1 200 Scripted" with its line end is 23 bytes long, so 20 bytes stop
  // inside it and no header is complete.
  mid_headers.cut = 20;
  mid_headers.end = Reply::End::Close;
  // The phrase shows how far the answer got: without complete headers the server counts as not
  // reached, and after them the failure is one of reading the response.
  const Case cases[] = {
      {"closed before answering", closed, "server info: cannot reach the server: "},
      {"reset before answering", reset, "server info: cannot reach the server: "},
      {"closed mid-body", mid_body, "server info: reading the response: "},
      {"reset mid-body", reset_mid_body, "server info: reading the response: "},
      {"closed mid-headers", mid_headers, "server info: cannot reach the server: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptServer server;
    server.script({c.reply, Reply::ok(kInfo)});
    TestTime time;
    Notices notices;
    Client cl = testing::client_of(server, RetryMode::Short, testing::test_hooks(time, notices));
    auto r = cl.info();
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(cl.retries(), 1u);
    const auto lines = notices.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(c.phrase)) << lines[0];
    EXPECT_EQ(lines[1], "server info: answered on try 2 after 0.5 s");
  }
}

TEST(Retry, RequestBodiesAreSentAlikeOnEveryTry) {
  ScriptServer server;
  server.script({Reply::status_of(504, ""), Reply::ok(R"({"result":"committed","seq":9})")});
  TestTime time;
  Notices notices;
  Client c = testing::client_of(server, RetryMode::Short, testing::test_hooks(time, notices));
  // The random ids are drawn once, before the call, so both tries have to carry the same operation
  // id.
  CommitRequest req{OpId::random(), DeviceId::random(), "laptop", {}};
  auto r = c.commit(req);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  // Comparing with the wire form as well rules out two bodies that are alike but both wrong, such
  // as two empty ones.
  EXPECT_EQ(reqs[0].body, wire::to_json(req));
}

// Without a sink or a per-client target, notices go to standard error.
TEST(Notices, GoToStandardErrorWithoutASink) {
  ScriptServer server;
  server.script({Reply::status_of(503, "busy"), Reply::ok(kInfo)});
  TestTime time;
  // These hooks supply the clock but no target for notices, which leaves standard error as the
  // destination.
  Client c = testing::client_of(server, RetryMode::Short, testing::clock_hooks(time));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(c.info().ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "server info: server answered 503: busy; trying again in 0.5 s, 1 of 3\n"
            "server info: answered on try 2 after 0.5 s\n");
}

// Kept last in this file: it sets the process-wide sink for good.
TEST(Notices, TheProcessSinkIsSetOnceAndTakesTheSinkForm) {
  std::vector<std::string> lines;
  std::mutex mu;
  ASSERT_TRUE(client::set_notice_sink([&](const std::string& l) {
    std::lock_guard lock(mu);
    lines.push_back(l);
  }));
  // A second sink is turned down and the first stays in place, as the lines collected below
  // confirm.
  EXPECT_FALSE(client::set_notice_sink([](const std::string&) {}));
  ScriptServer server;
  server.script({Reply::status_of(503, "busy"), Reply::ok(kInfo)});
  TestTime time;
  // The long mode gives the "about a minute" wording, and the sink form applies without being
  // asked for in the hooks.
  Client c = testing::client_of(server, RetryMode::Long, testing::clock_hooks(time));
  ASSERT_TRUE(c.info().ok());
  std::lock_guard lock(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "server info: server answered 503: busy; trying again for up to about a "
                       "minute",
                       "server info: answered on try 2 after 0.5 s"}));
}

}  // namespace
}  // namespace tovik
