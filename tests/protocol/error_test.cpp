/*
 * Tests how errors gather context on their way up and how the TRY macros hand them on. The helpers
 * are nested, parse_positive in doubled in check_both, so a bad number passes through two early
 * returns before a test reads it.
 */
#include "protocol/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tovik {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Error::invalid("not positive");
  return v;
}

Result<int> doubled(int v) {
  const int x = TOVIK_TRY_CTX("read the number", parse_positive(v));
  return 2 * x;
}

Result<void> check_both(int a, int b) {
  TOVIK_TRY(doubled(a));
  TOVIK_TRY(doubled(b));
  return ok();
}

TEST(Error, ChainPrintsOutermostFirst) {
  Error e = Error::os(ENOENT, "open config.json").context("read the configuration");
  EXPECT_EQ(e.kind(), ErrorKind::Os);
  EXPECT_EQ(e.code(), ENOENT);
  EXPECT_EQ(e.to_string(),
            "read the configuration: open config.json: No such file or directory (os error 2)");
  EXPECT_TRUE(e.has_code(ENOENT));
  EXPECT_FALSE(e.has_code(ENOSPC));
}

TEST(Error, WrappedKindsAreFoundAnywhereInTheChain) {
  Error e = Error::os(ENOSPC).wrap(ErrorKind::ServerFull, "the server is full").context("sync");
  EXPECT_TRUE(e.has(ErrorKind::ServerFull));
  EXPECT_TRUE(e.has_code(ENOSPC));
  // kind() still answers with the original error at the bottom of the chain; the wrapped kind is
  // found only through has().
  EXPECT_EQ(e.kind(), ErrorKind::Os);
}

TEST(Result, TryPropagatesValuesAndErrors) {
  EXPECT_EQ(*doubled(4), 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "read the number: not positive");
  EXPECT_TRUE(check_both(1, 2).ok());
  auto failed = check_both(1, 0);
  ASSERT_FALSE(failed.ok());
  // message() leaves out the context "read the number" that to_string() puts in front.
  EXPECT_EQ(failed.error().message(), "not positive");
}

}  // namespace
}  // namespace tovik
