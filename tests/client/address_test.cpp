// The server address check and what configure refuses before any request.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "client_testutil.h"

namespace tovik {
namespace {

using client::check_server;
using client::Client;
using client::RetryMode;
using client::Settings;

// These tests hold the client's rules for which server addresses it accepts, which two addresses
// count as one server, and how settings become a request base. Tables of addresses go straight to
// the check functions, and exact refusal texts are compared because users read them. The later
// tests build clients with `configure` or `of_server` and look at what they expose before a call
// is made. A scripted server is used where the sent path and token matter. The constant here is
// the tail of the plain HTTP refusal, which follows the address as it was given.
const char* const kPlain =
    " is plain HTTP beyond loopback, which sends the token in the clear: use https://, or set "
    "allow_http";

TEST(ServerAddress, LoopbackPlainHttpIsAcceptedAndOtherHostsAreNot) {
  struct Case {
    const char* server;
    bool accepted_without_allow_http;
  };
  const Case cases[] = {
      {"http://localhost:8080", true},
      {"http://127.0.0.1/x", true},
      {"http://[::1]:8080", true},
      {"http://127.255.0.9", true},
      {"http://localhost", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://LOCALHOST", false},
      {"http://127.0.0.01", false},
      {"http://127.1", false},
      {"http://localhost.localdomain", false},
      {"http://localhost.", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://[::1%25lo]", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.256", false},
      {"http://example.com", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://127.0.0.1?.example.com/", false},
      {"http://127.0.0.1#.example.com/", false},
      {"http://127.0.0.1\\.example.com/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const auto strict = check_server(c.server, false);
    EXPECT_EQ(strict.ok(), c.accepted_without_allow_http);
    if (!strict.ok()) {
      // The whole text is compared, so the address must be repeated unchanged, with no trimming or
      // rewriting.
      EXPECT_EQ(strict.error().to_string(), std::string(c.server) + kPlain);
    }
    // With `allow_http` set each row passes, which shows that the strict refusals above come from
    // the plain HTTP rule and not from the form of the address.
    EXPECT_TRUE(check_server(c.server, true).ok());
  }
}

TEST(ServerAddress, SchemesOtherThanHttpAndHttpsAreRefused) {
  for (const char* s : {"HTTP://localhost", "Https://example.com", "ftp://example.com",
                        "example.com", "", "http:/localhost", "file:///etc/passwd"}) {
    SCOPED_TRACE(s);
    // `allow_http` lifts the loopback rule alone; an unknown scheme gets the same refusal with it
    // and without it.
    for (const bool allow : {false, true}) {
      const auto r = check_server(s, allow);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), std::string(s) + " is not an http:// or https:// URL");
    }
  }
  EXPECT_TRUE(check_server("https://", false).ok());
  EXPECT_TRUE(check_server("https://sync.example.com:8443/base", false).ok());
}

// A user part hides the real host ("127.0.0.1:x" is a user name and
// password, "evil" the host) and would be sent along; it is refused in
// every form, with allow_http too, and the address is not repeated since it
// may hold a password.
TEST(ServerAddress, AUserPartIsRefusedWhateverTheSchemeAndWithoutEchoingIt) {
  for (const char* s : {"http://127.0.0.1:x@evil/", "http://localhost@evil.example/",
                        "http://user@127.0.0.1/", "https://user:pw@sync.example.com/",
                        "http://[::1]@evil/"}) {
    SCOPED_TRACE(s);
    for (const bool allow : {false, true}) {
      const auto r = check_server(s, allow);
      ASSERT_FALSE(r.ok());
      // The search is for the complete address, so the message may not quote it whole, unlike the
      // other refusals, which begin with it.
      EXPECT_EQ(r.error().to_string().find(s), std::string::npos);
      EXPECT_NE(r.error().to_string().find("names a user before its host"), std::string::npos);
    }
  }
}

// A malformed address passes the check and fails at its first request,
// without reaching anything.
TEST(ServerAddress, AMalformedLoopbackAddressFailsAtItsFirstRequest) {
  // The port is beyond 65535, yet the check passes it: it looks at the scheme and host here, not
  // at whether the port can be used.
  ASSERT_TRUE(check_server("http://localhost:99999999/", false).ok());
  auto c = Client::configure(Settings{"http://localhost:99999999", "d", "t", false},
                             RetryMode::Short);
  ASSERT_TRUE(c.ok());
  auto r = c->info();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().to_string().starts_with("server info: cannot reach the server: "))
      << r.error().to_string();
  // Short mode may retry, but an address that cannot work is given up at once, so the count stays
  // at 0.
  EXPECT_EQ(c->retries(), 0u);
}

TEST(ServerAddress, OneServerIsOneSchemeHostAndPort) {
  struct Case {
    const char *a, *b;
    bool same;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", true},
           {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1", true},
           {"http://127.0.0.1:8080", "http://localhost:8080", true},
           {"http://LOCALHOST:8080", "http://[::1]:8080/", true},
           {"https://sync.example.com", "https://sync.example.com:443/x", true},
           {"https://Sync.Example.com", "https://sync.example.com", true},
           {"http://127.0.0.1:8080", "http://127.0.0.1:8081", false},
           {"http://127.0.0.1:8080", "https://127.0.0.1:8080", false},
           {"http://127.0.0.1:8080", "http://127.0.0.2:8080", false},
           {"https://sync.example.com", "https://sync.example.com.evil", false},
           {"https://sync.example.com", "https://u@sync.example.com", false},
           {"https://sync.example.com", "not a url", false},
       }) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + c.b);
    EXPECT_EQ(client::same_origin(c.a, c.b), c.same);
    // The answer must not depend on which address comes first, so each pair is asked both ways
    // round.
    EXPECT_EQ(client::same_origin(c.b, c.a), c.same);
  }
}

TEST(ServerAddress, APageAddressIsShownOnlyOnTheServersOrigin) {
  using client::check_on_server;
  // The sign-in ticket sits after the `#`, which is no part of the origin, so these addresses
  // match a server given without any path.
  EXPECT_TRUE(check_on_server("https://s.example/#/signin/t", "https://s.example", false).ok());
  EXPECT_TRUE(check_on_server("http://127.0.0.1:9/#/signin/t", "http://127.0.0.1:9", false).ok());
  EXPECT_TRUE(check_on_server("http://s.example/#/signin/t", "http://s.example", true).ok());
  // Plain HTTP beyond loopback only where the root allows it, and nothing
  // on another origin; the refusal never repeats the address.
  for (const auto& [address, server, allow] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"http://s.example/#/signin/secret", "http://s.example", false},
           {"https://evil.example/#/signin/secret", "https://s.example", true},
           {"https://s.example:444/#/signin/secret", "https://s.example", true},
           {"https://x@s.example/#/signin/secret", "https://s.example", true},
       }) {
    SCOPED_TRACE(address);
    const auto r = check_on_server(address, server, allow);
    ASSERT_FALSE(r.ok());
    // The word stands in for the ticket in the fragment; a refusal that quoted the address would
    // put it on screen or in a log.
    EXPECT_EQ(r.error().to_string().find("secret"), std::string::npos) << r.error().to_string();
  }
  // Both origins are written with their port, so the server's implied 443 appears, while the path
  // and the fragment with the ticket are left out.
  EXPECT_EQ(check_on_server("https://evil.example:8443/#/signin/t", "https://s.example", false).error().to_string(),
            "the server gave a page address on https://evil.example:8443, not on its own https://s.example:443, "
            "so it is neither opened nor shown");
}

TEST(ClientConfigure, BaseJoinsServerAndEncodedFolder) {
  auto c = Client::configure(Settings{"http://127.0.0.1:9", "docs", "t", false}, RetryMode::Short);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->server(), "http://127.0.0.1:9");
  EXPECT_EQ(c->base(), "http://127.0.0.1:9/v1/ns/docs");
  // `configure` sends no request, so whatever the server's information would tell is still unset:
  // no folder name, no access and no note groups.
  EXPECT_FALSE(c->folder().has_value());
  EXPECT_FALSE(c->access().has_value());
  EXPECT_FALSE(c->note_groups());
  EXPECT_EQ(c->retries(), 0u);

  // A folder can only ever be one path segment.
  auto odd = Client::configure(Settings{"http://127.0.0.1:9", "../a b/?x#", "t", false},
                               RetryMode::Short);
  ASSERT_TRUE(odd.ok());
  // The slashes become %2F, the space %20, `?` %3F and `#` %23. The two dots stay, but without a
  // bare slash after them they cannot climb out of `/v1/ns/`.
  EXPECT_EQ(odd->base(), "http://127.0.0.1:9/v1/ns/..%2Fa%20b%2F%3Fx%23");
}

TEST(ClientConfigure, ControlCharactersInTokenOrFolderAreRefusedUnquoted) {
  // A line break inside the token would end the Authorization header and let the rest pass as a
  // header of its own.
  const Settings bad_token{"http://127.0.0.1:9", "docs", "abc\r\nX-Evil: 1", false};
  auto r = Client::configure(bad_token, RetryMode::Short);
  ASSERT_FALSE(r.ok());
  // The message names the access token but must not show any of its text, since it is a secret.
  EXPECT_EQ(r.error().to_string().find("abc"), std::string::npos);
  EXPECT_NE(r.error().to_string().find("access token"), std::string::npos);

  // The length 3 is needed for the middle string: built from the literal alone it would stop at
  // the NUL and be a plain "a". The last one ends in 0x7f, the control character that lies outside
  // the range below 0x20.
  for (const std::string& ns : {std::string("do\ncs"), std::string("a\0b", 3), std::string("x\x7f")}) {
    auto f = Client::configure(Settings{"http://127.0.0.1:9", ns, "t", false}, RetryMode::Short);
    ASSERT_FALSE(f.ok());
    EXPECT_NE(f.error().to_string().find("server folder"), std::string::npos);
  }
  auto nul_token =
      Client::configure(Settings{"http://127.0.0.1:9", "d", std::string("a\0b", 3), false},
                        RetryMode::Short);
  EXPECT_FALSE(nul_token.ok());
}

TEST(ClientConfigure, OfServerTrimsSlashesAndTokenSpace) {
  testing::ScriptServer server;
  server.script({testing::Reply::ok(R"({"user":"ann","folders":[]})")});
  auto c = Client::of_server(server.url() + "///", "  tok\n", false);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->server(), server.url());
  // A client made for a server alone has no folder, so its base ends after `/v1/ns/`; it serves
  // calls such as `me`, whose path is outside any folder.
  EXPECT_EQ(c->base(), server.url() + "/v1/ns/");
  EXPECT_EQ(c->retry_mode(), RetryMode::Short);
  auto me = c->me();
  ASSERT_TRUE(me.ok()) << me.error().to_string();
  EXPECT_EQ(me->user, "ann");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/me");
  // The spaces and the line break around the token are trimmed before the control character check
  // could refuse them, so "  tok\n" is sent as "tok".
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");

  // `of_server` applies the same plain HTTP rule as `configure`, with its third argument as
  // `allow_http`.
  EXPECT_FALSE(Client::of_server("http://example.com/", "t", false).ok());
  EXPECT_TRUE(Client::of_server("http://example.com/", "t", true).ok());
}

// Any type with the configuration's four members makes a client.
TEST(ClientConfigure, TakesAnythingShapedLikeAConfiguration) {
  // The type has no relation to `Settings`; `configure` reads the members by name, so their
  // defaults and the extra member do no harm.
  struct Shaped {
    std::string server = "https://sync.example.com";
    std::string ns = "f";
    std::string token = "t";
    bool allow_http = false;
    int unrelated = 7;
  };
  auto c = Client::configure(Shaped{}, RetryMode::Long);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->base(), "https://sync.example.com/v1/ns/f");
  EXPECT_EQ(c->retry_mode(), RetryMode::Long);
}

}  // namespace
}  // namespace tovik
