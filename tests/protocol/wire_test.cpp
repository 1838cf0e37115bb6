/*
 * Checks which folder names are accepted, and that access levels convert to text and back, compare
 * in order of power and refuse inexact spellings.
 */
#include "protocol/wire.h"

#include <vector>

#include <gtest/gtest.h>

namespace tovik {
namespace {

TEST(FolderName, Validity) {
  std::string two_byte_64;
  // Each é takes two bytes, so this name is 128 bytes but 64 characters; accepting it shows the
  // limit counts characters.
  for (int i = 0; i < 64; ++i) two_byte_64 += "\xc3\xa9";
  struct Case {
    std::string text;
    bool valid;
  };
  // Unicode spaces are refused at either end but allowed inside; control characters and malformed
  // UTF-8 are refused.
  const std::vector<Case> cases = {
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {two_byte_64, true},
      {"", false},
      {" ", false},
      {" lead", false},
      {"trail ", false},
      {"two words", true},
      {"nbsp\xc2\xa0", false},
      {"\xc2\xa0nbsp", false},
      {"in\xc2\xa0side", true},
      {"ideographic\xe3\x80\x80", false},
      {"tab\there", false},
      {"del\x7f", false},
      {"nel\xc2\x85x", false},
      {"bad\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::valid_folder_name(c.text), c.valid) << c.text;
}

TEST(Access, TextsAndRefusals) {
  for (Access a : {Access::Read, Access::Write, Access::Manage}) {
    auto back = parse_access(access_text(a));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, a);
  }
  EXPECT_EQ(access_text(Access::Manage), "manage");
  EXPECT_LT(Access::Read, Access::Write);
  EXPECT_LT(Access::Write, Access::Manage);

  auto capital = parse_access("Read");
  ASSERT_FALSE(capital.ok());
  EXPECT_EQ(capital.error().message(), "Read is not an access level: read, write or manage");
  auto spaced = parse_access("read ");
  ASSERT_FALSE(spaced.ok());
  // The input is quoted untrimmed, hence the two spaces.
  EXPECT_EQ(spaced.error().message(), "read  is not an access level: read, write or manage");
}

}  // namespace
}  // namespace tovik
