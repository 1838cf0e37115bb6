// The sync entry's small services and its paused root.
#include "engine/state/config.h"
#include "engine/sync/sync.h"

#include "server/server_testutil.h"
#include "sync/two_roots.h"
#include "protocol/clock.h"

namespace tovik::sync_test {
namespace {

// Checks three separate things: turning seconds into a UTC date, the limits on a device name, and
// a sync of a root whose marker file is gone, which must succeed with a paused outcome and a
// reason.
TEST(UtcDate, CivilDatesAroundTheEpochAndLeapDays) {
  // -1 belongs to the day before the epoch, so days have to be counted by rounding down, not
  // toward zero. 951782400 is day 11016, 59 days after 2000-01-01, hence February 29.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01"},          {-1, "1969-12-31"},         {86399, "1970-01-01"},
      {86400, "1970-01-02"},      {951782400, "2000-02-29"},  {951868800, "2000-03-01"},
      {1798675200, "2026-12-31"}, {-86400 * 365, "1969-01-01"}, {253402300799, "9999-12-31"},
  };
  for (const auto& [secs, want] : cases) EXPECT_EQ(clock::utc_date(secs), want) << secs;
  EXPECT_GT(clock::now_seconds(), 1700000000);
}

TEST(DeviceName, AtMost64BytesAndNoSlash) {
  EXPECT_TRUE(engine::config::ensure_clean_name("").ok());
  EXPECT_TRUE(engine::config::ensure_clean_name(std::string(64, 'x')).ok());
  // At 65 bytes with a slash this name breaks both rules; the message expected below shows that
  // length is reported first.
  auto long_one = engine::config::ensure_clean_name(std::string(64, 'x') + "/");
  ASSERT_FALSE(long_one.ok());
  EXPECT_EQ(long_one.error().to_string(),
            "a device name is at most 64 bytes, since it becomes part of conflict file names");
  auto slash = engine::config::ensure_clean_name("my/mac");
  ASSERT_FALSE(slash.ok());
  EXPECT_EQ(slash.error().to_string(),
            "a device name cannot contain `/`, since it becomes part of conflict file names");
}

class Entry : public TwoRoots {};

TEST_F(Entry, ARootWithoutItsMarkerIsPausedNotAnError) {
  make_a();
  fs::remove(a + "/.tovik/root-id");
  auto got = sync::sync(a, sync::SyncOptions{});
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_TRUE(got->outcome.is_paused());
  EXPECT_FALSE(got->outcome.reason.empty());
}

}  // namespace
}  // namespace tovik::sync_test
