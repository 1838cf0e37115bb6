#include "protocol/skip_json.h"

#include <gtest/gtest.h>

namespace tovik {
namespace {

void expect_skip_refused(std::string_view text, std::string_view message) {
  auto r = skip::from_json(text);
  ASSERT_FALSE(r.ok()) << text;
  EXPECT_TRUE(r.error().message().starts_with(message)) << text << " gave " << r.error().message();
}

TEST(SkipJson, WrittenForms) {
  EXPECT_EQ(skip::to_json(Skip{"a/b", SkipKind::Fifo, std::nullopt}), R"({"path":"a/b","kind":"fifo"})");
  EXPECT_EQ(skip::to_json(Skip{"a/b", SkipKind::Fifo, std::string("x")}),
            R"({"path":"a/b","kind":"fifo","detail":"x"})");
  EXPECT_EQ(skip::to_json(Skip{"d/bad\\xff \"q\"", SkipKind::ReadOnly, std::string()}),
            R"({"path":"d/bad\\xff \"q\"","kind":"read_only","detail":""})");
}

TEST(SkipJson, EveryKindRoundTrips) {
  for (std::size_t i = 0; i < kSkipKinds; ++i) {
    const Skip s{"p", static_cast<SkipKind>(i), std::nullopt};
    const std::string text = skip::to_json(s);
    EXPECT_EQ(text, "{\"path\":\"p\",\"kind\":\"" + std::string(skip::wire_name(s.kind)) + "\"}");
    auto back = skip::from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, s);
  }
}

TEST(SkipJson, Reading) {
  const Skip plain{"a/b", SkipKind::Fifo, std::nullopt};
  for (std::string_view text : {
           R"({"kind":"fifo","path":"a/b","detail":null})",
           R"({"path":"a/b","kind":{"fifo":null},"other":[1,{"x":2}]})",
           R"(["a/b","fifo",null])",
           " {\"path\":\"a/b\",\"kind\":\"fifo\"}\n",
       }) {
    auto r = skip::from_json(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().to_string();
    EXPECT_EQ(*r, plain) << text;
  }
  expect_skip_refused(R"({"path":"a/b","kind":"pipe"})",
                 "unknown variant `pipe`, expected one of `fifo`, `socket`, `char_device`, "
                 "`block_device`, `mount_point`, `permission_denied`, `keeps_changing`, "
                 "`vanished_during_scan`, `cannot_apply`, `cannot_hold_name`, "
                 "`excluded_in_the_way`, `read_error`, `unsupported`, `same_name_on_server`, "
                 "`read_only`");
  expect_skip_refused(R"({"kind":"fifo"})", "missing field `path`");
  expect_skip_refused(R"({"path":"a","kind":"fifo","path":"b"})", "duplicate field `path`");
  expect_skip_refused(R"({"path":"a/b","kind":"fifo"} x)", "trailing characters");
  expect_skip_refused(R"(["a/b","fifo"])", "invalid length 2, expected struct Skip with 3 elements");
}

}  // namespace
}  // namespace tovik
