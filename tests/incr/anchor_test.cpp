/*
 * Checks how an Anchor is written as JSON and read back. One test fixes the exact text, then
 * parses that same text and expects an equal Anchor, which ties writer and reader together. The
 * other gives the reader handwritten texts: it must accept an object or an array, and refuse
 * missing, repeated or malformed parts.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/incr/anchor.h"
#include "incr/incr_testutil.h"

namespace tovik::incr {
namespace {

// All bytes are equal, so the expected hex is one pair repeated 32 times.
Hash inputs_of(std::uint8_t b) {
  Hash h;
  h.bytes().fill(b);
  return h;
}

TEST(Anchor, WritesCompactJsonInKeyOrder) {
  Anchor a;
  a.inputs = inputs_of(0xab);
  // Given as 2/b, 1/z, 2/a, the links are written by parent and then name: 1/z, 2/a, 2/b.
  a.reserved = {test::link(test::id(2), "b"), test::link(test::id(1), "z"), test::link(test::id(2), "a")};
  std::string want = R"({"format":2,"inputs":")";
  for (int i = 0; i < 32; ++i) want += "ab";
  want += R"(","reserved":[{"parent":"00000000000000000000000000000001","name":"eg=="},)"
          R"({"parent":"00000000000000000000000000000002","name":"YQ=="},)"
          R"({"parent":"00000000000000000000000000000002","name":"Yg=="}]})";
  auto text = a.to_json();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), want);
  auto back = Anchor::parse(want);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back.value(), a);
}

TEST(Anchor, ReadsBothFormsAndRefusesDefects) {
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "cd";
  Anchor want;
  want.inputs = inputs_of(0xcd);
  const std::string h = "\"" + hex + "\"";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::uint32_t format = 2;
  } cases[] = {
      {"object form", R"({"format":2,"inputs":)" + h + R"(,"reserved":[]})", true},
      {"keys in another order, white space around",
       " \n{\"reserved\":[], \"inputs\":" + h + ", \"format\":2}\t", true},
      {"another key skipped", R"({"format":2,"x":[1,{"y":2}],"inputs":)" + h + R"(,"reserved":[]})", true},
      {"array form", "[2," + h + ",[]]", true},
      {"format 3 read as it stands", "[3," + h + ",[]]", true, 3},
      {"text after the object", R"({"format":2,"inputs":)" + h + R"(,"reserved":[]} x)", false},
      {"a key repeated", R"({"format":2,"format":2,"inputs":)" + h + R"(,"reserved":[]})", false},
      {"a key missing", R"({"format":2,"inputs":)" + h + "}", false},
      {"inputs too short", R"({"format":2,"inputs":"abcd","reserved":[]})", false},
      {"array too short", "[2," + h + "]", false},
      {"a reserved name that is not a name", "[2," + h + R"(,[{"parent":"00000000000000000000000000000001","name":"Lg=="}]])", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = Anchor::parse(c.text);
    ASSERT_EQ(a.ok(), c.ok);
    if (!c.ok) continue;
    Anchor w = want;
    // Format 3 must come back as 3, not be turned into the 2 that is written.
    w.format = c.format;
    EXPECT_EQ(a.value(), w);
  }
}

}  // namespace
}  // namespace tovik::incr
