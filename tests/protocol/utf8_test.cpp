#include "protocol/utf8.h"

#include <gtest/gtest.h>

namespace tovik::utf8 {
namespace {

TEST(Utf8Lossy, OneReplacementPerBadPart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string_view in;
    std::string out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", ""},
           {"caf\xc3\xa9", "caf\xc3\xa9"},
           {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
           // A stray byte, a byte that never occurs, a lone continuation.
           {"a\xff" "b", "a" + r + "b"},
           {"\x80\x80", r + r},
           // A sequence cut short: one replacement for the whole start.
           {"a\xe2\x82", "a" + r},
           {"\xf0\x9f\x98-", r + "-"},
           {"\xe2\x82\xe2\x82\xac", r + "\xe2\x82\xac"},
           // Overlong and surrogate starts stop at the first byte that no
           // valid character could have.
           {"\xe0\x80\x80", r + r + r},
           {"\xed\xa0\x80", r + r + r},
           {"\xf4\x90\x80\x80", r + r + r + r},
           {"\xc0\xaf", r + r},
       }) {
    EXPECT_EQ(lossy(c.in), c.out) << ::testing::PrintToString(std::string(c.in));
    EXPECT_TRUE(is_valid(lossy(c.in)));
  }
}

}  // namespace
}  // namespace tovik::utf8
