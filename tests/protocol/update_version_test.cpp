/*
 * Checks how version texts are parsed and ordered. Both tests walk a table: the first compares the
 * parsed numbers and pre-release, or expects a refusal, and the second parses two texts and
 * compares them in both directions. The ordering cases rely on parsing, so a parser fault can show
 * up in both tests.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/update.h"

namespace tovik::protocol::update {
namespace {

TEST(Version, Parse) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint64_t>> numbers;  // none: not a version
    std::optional<std::string> pre;
  };
  // White space around the text is dropped, Unicode spaces such as U+3000 and U+00A0 included, but
  // not inside the numbers. Leading lower-case v letters are dropped too. The first hyphen starts
  // the pre-release, so 1.2-rc.1-x gives rc.1-x, and an empty pre-release is refused. A number may
  // have one plus sign. The largest is 2^64 - 1; the next integer is refused and does not wrap.
  const std::vector<Case> cases = {
      {"1.2.3", std::vector<std::uint64_t>{1, 2, 3}, std::nullopt},
      {" v1.2 ", std::vector<std::uint64_t>{1, 2}, std::nullopt},
      {"\t\u3000v1.2\u00a0\n", std::vector<std::uint64_t>{1, 2}, std::nullopt},
      {"vv1.2", std::vector<std::uint64_t>{1, 2}, std::nullopt},
      {"V1.2", std::nullopt, std::nullopt},
      {"1.2-", std::nullopt, std::nullopt},
      {"1.2-rc.1-x", std::vector<std::uint64_t>{1, 2}, "rc.1-x"},
      {"1..2", std::nullopt, std::nullopt},
      {"1.2.", std::nullopt, std::nullopt},
      {".1", std::nullopt, std::nullopt},
      {"1.+2", std::vector<std::uint64_t>{1, 2}, std::nullopt},
      {"1.++2", std::nullopt, std::nullopt},
      {"1.+", std::nullopt, std::nullopt},
      {"1.-2", std::nullopt, std::nullopt},
      {"-rc1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"v", std::nullopt, std::nullopt},
      {"1 .2", std::nullopt, std::nullopt},
      {"1.2 -rc", std::nullopt, std::nullopt},
      {"1.2-rc 1", std::vector<std::uint64_t>{1, 2}, "rc 1"},
      {"18446744073709551615", std::vector<std::uint64_t>{18446744073709551615ULL}, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"007", std::vector<std::uint64_t>{7}, std::nullopt},
      {"1.2\xff", std::nullopt, std::nullopt},
      {"1.2-\xff", std::vector<std::uint64_t>{1, 2}, "\xff"},
  };
  for (const Case& c : cases) {
    auto v = Version::parse(c.text);
    // Stops the test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(v.has_value(), c.numbers.has_value()) << "[" << c.text << "]";
    if (!v) continue;
    EXPECT_EQ(v->numbers, *c.numbers) << c.text;
    EXPECT_EQ(v->pre_release, c.pre) << c.text;
  }
}

TEST(Version, Order) {
  struct Case {
    std::string a, b;
    std::weak_ordering order;
  };
  // Numbers are compared first, and missing ones count as zero: 1.2 equals 1.2.0 but is below
  // 1.2.0.0.1. With equal numbers, a pre-release is below the plain version. Two pre-releases
  // compare as text and not as numbers, so rc10 is below rc9 because 1 sorts before 9.
  const std::vector<Case> cases = {
      {"1.2", "1.2.0", std::weak_ordering::equivalent},
      {"1.2", "1.10", std::weak_ordering::less},
      {"1.0-beta", "1.0", std::weak_ordering::less},
      {"1.0-rc10", "1.0-rc9", std::weak_ordering::less},
      {"2", "1.99.99", std::weak_ordering::greater},
      {"1.2.0.0.1", "1.2", std::weak_ordering::greater},
      {"1.0-rc", "1.0-rc.1", std::weak_ordering::less},
      {"1.0-rc", "1.0.0-rc", std::weak_ordering::equivalent},
      {"1.1-alpha", "1.0", std::weak_ordering::greater},
      {"18446744073709551615", "1", std::weak_ordering::greater},
      {"1.0-\xc3\xa9", "1.0-z", std::weak_ordering::greater},  // bytes compare unsigned
  };
  for (const Case& c : cases) {
    auto a = Version::parse(c.a), b = Version::parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(Version::partial_cmp(*a, *b), c.order) << c.a << " vs " << c.b;
    // The order is antisymmetric.
    const std::weak_ordering reversed = c.order < 0   ? std::weak_ordering::greater
                                        : c.order > 0 ? std::weak_ordering::less
                                                      : std::weak_ordering::equivalent;
    EXPECT_EQ(Version::partial_cmp(*b, *a), reversed) << c.b << " vs " << c.a;
  }
  // The operators must agree with partial_cmp: equality means the same rank, not the same text.
  EXPECT_TRUE(*Version::parse("1.2") == *Version::parse("v1.2.0"));
  EXPECT_TRUE(*Version::parse("1.2") < *Version::parse("1.3-rc1"));
}

}  // namespace
}  // namespace tovik::protocol::update
