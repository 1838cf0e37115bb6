/*
 * Checks entry names as byte strings: which are valid, how they are shown and ordered, and how
 * conflict_name builds a new name from an old one. Name::check gives the first broken rule, and
 * Name::make fails with the matching message. A valid name may have up to 1024 bytes, but
 * conflict_name cuts the old name so that the result fits in 255. With oversized device texts the
 * result is longer than that but still valid.
 */
#include "protocol/name.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace tovik {
namespace {

// Dereferences the result without a check, so it may only be given a valid name.
Name name_of(std::string_view s) { return *Name::make(s); }

TEST(Name, ValidityChecksInOrder) {
  struct Case {
    std::string bytes;
    std::optional<NameError> error;
  };
  std::string with_slash(2000, 'a');
  // At 2000 bytes this name is too long as well, so getting Separator shows that the separator
  // rule is applied before the length.
  with_slash[1500] = '/';
  const std::vector<Case> cases = {
      {"", NameError::Empty},
      {".", NameError::Dot},
      {"..", NameError::Dot},
      {"...", std::nullopt},
      {".a", std::nullopt},
      {std::string(1, '\0'), NameError::Separator},
      {"a/b", NameError::Separator},
      {with_slash, NameError::Separator},
      {std::string(1024, 'x'), std::nullopt},
      {std::string(1025, 'x'), NameError::TooLong},
      {"\xc3\x28", std::nullopt},
      {".tovik", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 20));
    EXPECT_EQ(Name::check(c.bytes), c.error);
    auto made = Name::make(c.bytes);
    EXPECT_EQ(made.ok(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(made.error().message(), message(*c.error));
    }
  }
}

TEST(Name, ErrorMessages) {
  EXPECT_EQ(message(NameError::Empty), "empty name");
  EXPECT_EQ(message(NameError::Dot), "`.` and `..` are not entry names");
  EXPECT_EQ(message(NameError::Separator), "name contains `/` or NUL");
  EXPECT_EQ(message(NameError::TooLong), "name longer than 1024 bytes");
}

TEST(Name, DisplayBytesEscapesOnlyInvalidUtf8) {
  struct Case {
    std::string bytes, shown;
  };
  // Each byte that is not part of valid UTF-8 becomes its own \xNN. A backslash is left as it is,
  // so the shown text cannot always be turned back into the bytes. "\xe2\x82" and "A" are separate
  // literals because A would otherwise be read as another hex digit.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"f\xff" "o", "f\\xffo"},
      {"\xc3\x28", "\\xc3("},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"tab\there\\", "tab\there\\"},
      {"\x80", "\\x80"},                    // stray continuation byte
      {"\xe2\x82" "A", "\\xe2\\x82A"},      // incomplete sequence
      {"\xc0\xaf", "\\xc0\\xaf"},           // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(name::display_bytes(c.bytes), c.shown) << c.shown;
  EXPECT_EQ(name_of("\xc3\x28").display(), "\\xc3(");
}

TEST(Name, PathsOrderNameByNameWithPrefixFirst) {
  // Comparing joined text would put "a-b" before "a/b", since '-' is 0x2d and '/' is 0x2f.
  // Comparing name by name gives the opposite.
  const Path a_b = {name_of("a"), name_of("b")};
  const Path a_dash_b = {name_of("a-b")};
  const Path a = {name_of("a")};
  EXPECT_LT(a_b, a_dash_b);  // "a" is a prefix of "a-b"
  EXPECT_LT(a, a_b);
  EXPECT_LT(Path{}, a);
  EXPECT_LT(name_of("a"), name_of("\xff"));  // bytes compare unsigned
  EXPECT_LT(name_of("ab"), name_of("abc"));
  EXPECT_EQ(name::display_path(a_b), "a/b");
}

TEST(ConflictName, Examples) {
  using name::ConflictForm;
  struct Case {
    ConflictForm form;
    std::string name, first, second;
    std::uint32_t counter;
    std::string result;
  };
  // A counter of 0 adds no number and n adds n + 1, so 4294967295 gives 4294967296, which needs
  // more than 32 bits. Plain splits at the last dot, unless it leads the name, and turns "/" and
  // NUL into "_". Tag appends to the whole name and turns spaces, "/", NUL and non-ASCII bytes
  // into "-" one by one, so the two bytes of "\xc3\xa9" give two dashes.
  const std::vector<Case> cases = {
      {ConflictForm::Plain, "report.txt", "A", "B", 0, "report (conflict A B).txt"},
      {ConflictForm::Plain, "report.txt", "A", "B", 1, "report (conflict A B 2).txt"},
      {ConflictForm::Plain, "a.tar.gz", "A", "B", 0, "a.tar (conflict A B).gz"},
      {ConflictForm::Plain, ".bashrc", "A", "B", 0, ".bashrc (conflict A B)"},
      {ConflictForm::Plain, "a.", "A", "B", 0, "a (conflict A B)."},
      {ConflictForm::Plain, "notes", "My Mac/2", "B", 0, "notes (conflict My Mac_2 B)"},
      {ConflictForm::Tag, "config", "A", "B", 0, "config.conflict-A-B"},
      {ConflictForm::Tag, "config", "A", "B", 2, "config.conflict-A-B-3"},
      {ConflictForm::Tag, "HEAD", "My Mac/2", "B", 0, "HEAD.conflict-My-Mac-2-B"},
      {ConflictForm::Tag, "x", "\xc3\xa9", "B", 0, "x.conflict----B"},
      {ConflictForm::Plain, "n", "A", "B", 4294967295u, "n (conflict A B 4294967296)"},
      // Device names come from other devices: a NUL cannot make a valid name.
      {ConflictForm::Plain, "n.txt", std::string("My\0Mac", 6), "B", 0, "n (conflict My_Mac B).txt"},
      {ConflictForm::Tag, "n", std::string("My\0Mac", 6), "B", 0, "n.conflict-My-Mac-B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(name::conflict_name(name_of(c.name), c.first, c.second, c.counter, c.form).bytes(),
              c.result);
  }
}

TEST(ConflictName, ByteArithmeticAt255) {
  using name::ConflictForm;
  // A 250-byte name with a 10-byte extension and a 20-byte suffix: the
  // extension is kept and the stem is cut to 225 bytes.
  const std::string name250 = std::string(240, 's') + ".ext456789";
  // The sums below rest on this length: 255 - 20 - 10 = 225 with the extension, 255 - 20 = 235
  // without it.
  ASSERT_EQ(std::string(" (conflict 123456 B)").size(), 20u);
  auto kept = name::conflict_name(name_of(name250), "123456", "B", 0, ConflictForm::Plain);
  EXPECT_EQ(kept.size(), 255u);
  EXPECT_EQ(kept.bytes(), std::string(225, 's') + " (conflict 123456 B).ext456789");

  // A 240-byte extension with a 20-byte suffix (260 > 254): the extension is
  // not kept and the whole name is cut to 235 bytes.
  const std::string long_ext = "ab." + std::string(239, 'e');
  auto dropped = name::conflict_name(name_of(long_ext), "123456", "B", 0, ConflictForm::Plain);
  EXPECT_EQ(dropped.bytes(), long_ext.substr(0, 235) + " (conflict 123456 B)");

  // The cut counts bytes: it can fall inside a multi-byte character.
  std::string accents;
  for (int i = 0; i < 120; ++i) accents += "\xc3\xa9";  // 240 bytes
  auto cut = name::conflict_name(name_of(accents), "123456", "B", 0, ConflictForm::Plain);
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_EQ(cut.bytes().substr(0, 235), accents.substr(0, 235));
  // 235 bytes hold 117 whole two-byte characters and the first byte of the next, at index 234.
  EXPECT_EQ(static_cast<unsigned char>(cut.bytes()[234]), 0xc3);

  // The tag form keeps the first 255 - tag bytes of the whole name.
  auto tagged = name::conflict_name(name_of(std::string(300, 'h')), "A", "B", 0, ConflictForm::Tag);
  // The tag ".conflict-A-B" is 9 + 2 + 2 = 13 bytes, which leaves 242 for the name.
  EXPECT_EQ(tagged.bytes(), std::string(255 - 13, 'h') + ".conflict-A-B");
  EXPECT_EQ(tagged.size(), 255u);
}

TEST(ConflictName, OversizedTextsStillGiveAValidName) {
  const std::string huge(3000, 'D');
  for (auto form : {name::ConflictForm::Plain, name::ConflictForm::Tag}) {
    // The device text alone is over the limit here, so cutting the old name is not enough; the
    // result must end at exactly kMaxBytes.
    auto n = name::conflict_name(name_of("file.txt"), huge, "B", 0, form);
    EXPECT_FALSE(Name::check(n.bytes()).has_value());
    EXPECT_EQ(n.size(), Name::kMaxBytes);
  }
}

}  // namespace
}  // namespace tovik
