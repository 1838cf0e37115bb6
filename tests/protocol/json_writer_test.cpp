// The compact and pretty writers: layout, escaping, numbers, kept members.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "protocol/json/json.h"
#include "protocol/json/text.h"

namespace tovik::jsonwritertest {
namespace {

struct Inner {
  std::vector<std::uint64_t> list;
  std::optional<std::string> maybe;
};
// list has no skip_if_empty, so an empty one is written as [], while an unset maybe leaves no
// member. A default Inner is therefore {"list":[]} and not {}.
const json::Record<Inner> kInner = json::Record<Inner>("Inner")
                                       .defaulted("list", &Inner::list)
                                       .optional("maybe", &Inner::maybe)
                                       .skip_if_empty();
Result<void> json_read(json::Reader& r, Inner& v) { return kInner.read(r, v); }
void json_write(json::Writer& w, const Inner& v) { kInner.write(w, v); }

struct Outer {
  std::string text;
  Inner inner;
  std::vector<Inner> inners;
  std::string path;
  // Members whose keys kOuter does not name, in the order in which they first came.
  json::Members extra;
};
// inners and path vanish from the output when empty, but inner is written even when default,
// because skip_if_empty covers just the member before it. The rest is written after the named
// members.
const json::Record<Outer> kOuter = json::Record<Outer>("Outer")
                                       .required("text", &Outer::text)
                                       .defaulted("inner", &Outer::inner)
                                       .defaulted("inners", &Outer::inners)
                                       .skip_if_empty()
                                       .defaulted("path", &Outer::path, json::fs_path)
                                       .skip_if_empty()
                                       .rest(&Outer::extra);
Result<void> json_read(json::Reader& r, Outer& v) { return kOuter.read(r, v); }
void json_write(json::Writer& w, const Outer& v) { kOuter.write(w, v); }

TEST(JsonWriter, CompactAndPrettyLayout) {
  Outer o;
  o.text = "t";
  EXPECT_EQ(json::to_compact(o).value(), R"({"text":"t","inner":{"list":[]}})");
  // The pretty style indents by two spaces a level, keeps an empty list as [] on its line and ends
  // without a newline.
  EXPECT_EQ(json::to_pretty(o).value(), "{\n  \"text\": \"t\",\n  \"inner\": {\n    \"list\": []\n  }\n}");

  o.inner.list = {1, 2};
  o.inner.maybe = "m";
  // An empty and a filled list side by side: the first element must still come out as an object
  // with its empty list.
  o.inners = {Inner{}, Inner{{3}, std::nullopt}};
  EXPECT_EQ(json::to_compact(o).value(),
            R"({"text":"t","inner":{"list":[1,2],"maybe":"m"},"inners":[{"list":[]},{"list":[3]}]})");
  EXPECT_EQ(json::to_pretty(o).value(),
            "{\n"
            "  \"text\": \"t\",\n"
            "  \"inner\": {\n"
            "    \"list\": [\n"
            "      1,\n"
            "      2\n"
            "    ],\n"
            "    \"maybe\": \"m\"\n"
            "  },\n"
            "  \"inners\": [\n"
            "    {\n"
            "      \"list\": []\n"
            "    },\n"
            "    {\n"
            "      \"list\": [\n"
            "        3\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");

  // An object with one key whose value is an empty list.
  json::Writer w(json::Writer::Style::Pretty);
  // Drives the writer by hand, without a record: the key goes before its value, and what was begun
  // is ended before finish.
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.end_array();
  w.end_object();
  // finish is called on an rvalue, which gives the writer up, so the next case makes its own.
  EXPECT_EQ(std::move(w).finish().value(), "{\n  \"a\": []\n}");
  json::Writer e(json::Writer::Style::Pretty);
  e.begin_object();
  e.end_object();
  EXPECT_EQ(std::move(e).finish().value(), "{}");
}

TEST(JsonWriter, StringEscapes) {
  std::string all;
  // Appended one character at a time, because a literal starting with the zero byte would be taken
  // as an empty C string.
  for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
  // Of these, the quote and the backslash need an escape; the slash, 0x7F and the two-, three- and
  // four-byte characters are expected to go out unchanged.
  all += "\"\\/\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const std::string expected =
      "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
      "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
      "\\u001e\\u001f\\\"\\\\/\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"";
  EXPECT_EQ(json::to_compact(all).value(), expected);
  EXPECT_EQ(json::read<std::string>(expected).value(), all);
  // Escaped input reads to the same text, surrogate pairs included.
  EXPECT_EQ(json::read<std::string>(R"("\u00e9\u20AC\ud83d\ude00\/")").value(), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80/");
}

TEST(JsonWriter, NumbersAreShortestRoundTrip) {
  // Whole numbers keep a .0 in the plain form. In these rows the plain form runs from 0.00001 up
  // to 1e15, and an exponent is used from 1e16 up and from 0.000001 down.
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {123456789012345680000.0, "1.2345678901234568e20"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(json::to_compact(d).value(), text);
    const double back = json::read<double>(text).value();
    // Compares bits, since -0.0 == 0.0 would let a lost sign pass.
    EXPECT_EQ(std::memcmp(&d, &back, sizeof d), 0) << text;
  }
  // JSON has no spelling for NaN, so null stands in for it.
  EXPECT_EQ(json::to_compact(std::numeric_limits<double>::quiet_NaN()).value(), "null");
  // Spelled as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
  EXPECT_EQ(json::to_compact(std::int64_t{-9223372036854775807 - 1}).value(), "-9223372036854775808");
  EXPECT_EQ(json::to_compact(std::uint64_t{18446744073709551615u}).value(), "18446744073709551615");

  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bits, not random numbers, spread over the whole exponent range. Patterns that are
    // infinities or NaN are passed over below, as they have no number to read back.
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string text = json::to_compact(d).value();
    const double back = json::read<double>(text).value();
    ASSERT_EQ(std::memcmp(&d, &back, sizeof d), 0) << text;
  }
}

TEST(JsonWriter, KeptMembersAreWrittenBack) {
  const std::string text =
      R"({"zeta":{"n":[1,-2,2.5,true,null,"s"]},"text":"t","alpha":1,"inner":{"list":[]},"zeta":0})";
  auto o = json::read<Outer>(text);
  ASSERT_TRUE(o.ok()) << o.error().to_string();
  ASSERT_EQ(o->extra.size(), 2u);
  EXPECT_EQ(o->extra[0].key, "zeta");  // a later duplicate replaces the value in its place
  EXPECT_EQ(o->extra[0].value, json::Value::u64(0));
  // The named members come first, in kOuter's order, then the kept ones: zeta with its later
  // value, ahead of alpha.
  EXPECT_EQ(json::to_compact(*o).value(), R"({"text":"t","inner":{"list":[]},"zeta":0,"alpha":1})");

  // Too large is refused and too small is not: 1e400 fails at column 20, where it ends, while
  // 1e-400 further down reads as 0.0.
  auto v = json::read<json::Value>(R"({"n":[1,-2,2.5,1e400,true,null,"s",{}]})");
  EXPECT_EQ(v.error().to_string(), "number out of range at line 1 column 20");
  v = json::read<json::Value>(R"({"n":[1,-2,2.5,1e-400,true,null,"s",{}],"m":[]})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json::to_compact(*v).value(), R"({"n":[1,-2,2.5,0.0,true,null,"s",{}],"m":[]})");
  EXPECT_EQ(json::to_pretty(*v).value(),
            "{\n  \"n\": [\n    1,\n    -2,\n    2.5,\n    0.0,\n    true,\n    null,\n    \"s\",\n    {}\n  ],\n"
            "  \"m\": []\n}");
}

TEST(JsonWriter, WideObjectsKeepTheLastOfEachKeyInPlace) {
  // 100,000 members, every tenth key given again near the end: the later
  // value stands in the first one's place (a peer may send any width, so
  // this must not take a pairwise search).
  constexpr int kWide = 100000;
  std::string text = "{";
  for (int i = 0; i < kWide; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Gives k0, k10, k20 and so on again, 10,000 keys. They must add no members, so the size
  // expected below is kWide plus one for "last".
  for (int i = 0; i < kWide; i += 10) text += "\"k" + std::to_string(i) + "\":\"again\",";
  text += "\"last\":true}";
  // The same text goes through both ways of collecting open members: a plain Value and the rest of
  // a record.
  for (const bool as_rest : {false, true}) {
    json::Members members;
    if (as_rest) {
      // Replaces the closing brace with one more member, because Outer requires text.
      auto o = json::read<Outer>(text.substr(0, text.size() - 1) + ",\"text\":\"t\"}");
      ASSERT_TRUE(o.ok()) << o.error().to_string();
      members = std::move(o->extra);
    } else {
      auto v = json::read<json::Value>(text);
      ASSERT_TRUE(v.ok()) << v.error().to_string();
      members = std::move(v->members());
    }
    ASSERT_EQ(members.size(), std::size_t{kWide} + 1);
    for (int i = 0; i < kWide; ++i) {
      ASSERT_EQ(members[i].key, "k" + std::to_string(i));
      // i % 10 is 0 for the repeated keys: k20 holds "again", k21 holds 21.
      ASSERT_EQ(members[i].value, i % 10 ? json::Value::u64(i) : json::Value::string("again")) << i;
    }
    EXPECT_EQ(members.back().key, "last");
  }
}

TEST(JsonWriter, PathsThatAreNotUtf8CannotBeWritten) {
  Outer o;
  o.text = "t";
  o.path = "/tmp/caf\xC3\xA9";
  EXPECT_EQ(json::to_compact(o).value(), "{\"text\":\"t\",\"inner\":{\"list\":[]},\"path\":\"/tmp/caf\xC3\xA9\"}");
  // 0xE9 opens a three-byte UTF-8 sequence, and the two bytes that should follow are not there.
  o.path = "/tmp/caf\xE9";
  auto res = json::to_pretty(o);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().to_string(), "path contains invalid UTF-8 characters");
  // Plain text is held to the same rule, so that no written document is
  // one the reader refuses.
  o.path.clear();
  // With the path emptied first, the error can come from text alone, and its message says text
  // instead of path.
  o.text = "caf\xE9";
  res = json::to_compact(o);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().to_string(), "text contains invalid UTF-8 characters");
}

TEST(JsonWriter, MessagesQuoteStringsAsDebugText) {
  EXPECT_EQ(json::debug_string("a\"b\\c\nd\te\x01\xC3\xA9"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\xC3\xA9\"");
  // The message escapes the decoded string anew, while column 7 counts the raw input up to its
  // closing quote.
  EXPECT_EQ(json::read<std::uint64_t>(R"("a\"\n")").error().to_string(),
            "invalid type: string \"a\\\"\\n\", expected u64 at line 1 column 7");
}

}  // namespace
}  // namespace tovik::jsonwritertest
