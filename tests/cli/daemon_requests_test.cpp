// `ask`'s reading of its argument and its waits, and the sorted-key JSON
// of `status --json`.
#include <gtest/gtest.h>

#include "cli/daemon_requests.h"
#include "protocol/json/json.h"

namespace tovik::cli {
namespace {

using namespace std::chrono_literals;

TEST(AskRequest, WordsAndJsonBecomeRequestsOrTheirRefusal) {
  struct Case {
    std::string argument;
    std::optional<Request> request;
    // Only the start is compared, as the JSON reader's own reason may follow. Empty for arguments
    // that are accepted.
    std::string refusal_begins;
  };
  // The refusal for an argument that is not a JSON object. A quoted "status" gets this list too,
  // while the cases that open with a brace get the JSON reader's reason instead.
  const std::string words =
      " is not a request: status, subscribe, sync_now, pause, resume, conflicts, deleted, update_now or "
      "sign_in_link, or one as JSON";
  // Words are spelled with hyphens where the JSON names have underscores. A bare `deleted` leaves
  // the days unset, but a bare `undelete` is refused because it needs ids. Spaces before the JSON
  // are allowed, and a field the request does not use, such as days on status, is ignored.
  const std::vector<Case> cases = {
      {"status", Request::of(Request::Op::Status), ""},
      {"sync-now", Request::of(Request::Op::SyncNow), ""},
      {"sign-in-link", Request::of(Request::Op::SignInLink), ""},
      {"deleted", Request::deleted(std::nullopt), ""},
      {R"(  {"op":"deleted","days":7})", Request::deleted(7), ""},
      {R"({"op":"undelete","ids":["a","b"]})", Request::undelete({"a", "b"}), ""},
      {R"({"op":"status","days":3})", Request::of(Request::Op::Status), ""},
      {"undelete", std::nullopt, "undelete" + words},
      {"bogus", std::nullopt, "bogus" + words},
      {"\"status\"", std::nullopt, "\"status\"" + words},
      {"", std::nullopt, words},
      {R"({"op":"undelete"})", std::nullopt, R"({"op":"undelete"} is not a request: missing field `ids`)"},
      {R"({"op":"status"} x)", std::nullopt, R"({"op":"status"} x is not a request: )"},
  };
  for (const Case& c : cases) {
    const Result<Request> got = ask_request(c.argument);
    if (c.request) {
      ASSERT_TRUE(got) << c.argument << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.request) << c.argument;
    } else {
      ASSERT_FALSE(got) << c.argument;
      // rfind from position 0 can match only at the start, so this is a test for the prefix.
      EXPECT_EQ(got.error().to_string().rfind(c.refusal_begins, 0), 0u)
          << c.argument << ": " << got.error().to_string();
    }
  }
}

TEST(AskRequest, EachKindWaitsAsLongAsItsRepliesMayTake) {
  // Subscribe yields no duration at all, unlike the others here, which get 5, 60 or 600 seconds.
  EXPECT_EQ(ask_wait(Request::Op::Subscribe), std::nullopt);
  EXPECT_EQ(ask_wait(Request::Op::Status), control::Wait(5s));
  EXPECT_EQ(ask_wait(Request::Op::UpdateNow), control::Wait(5s));
  EXPECT_EQ(ask_wait(Request::Op::Conflicts), control::Wait(600s));
  EXPECT_EQ(ask_wait(Request::Op::Undelete), control::Wait(600s));
  EXPECT_EQ(ask_wait(Request::Op::SignInLink), control::Wait(60s));
}

TEST(SortKeys, EveryObjectAtEveryDepthInByteOrder) {
  // Objects are nested in an array and in each other, so a sort that stopped at the top level or
  // skipped arrays would fail.
  json::Value v = json::read<json::Value>(R"({"b":[{"z":1,"a":{"y":2,"x":3}}],"a":null,"\u00e9":1,"Z":0})").take();
  json::sort_keys(v);
  // Byte order puts "Z" (0x5A) before "a" (0x61), and "é" last because its UTF-8 form starts with
  // 0xC3. The escape in the input is written out as the character itself.
  EXPECT_EQ(json::to_compact(v).take(), "{\"Z\":0,\"a\":null,\"b\":[{\"a\":{\"x\":3,\"y\":2},\"z\":1}],\"\u00e9\":1}");
}

}  // namespace
}  // namespace tovik::cli
