/*
 * Checks the progress counters that work code updates through free functions and that others read
 * as snapshots. The free functions act on the handle installed for the current thread and do
 * nothing without one, so code can report progress without knowing whether anyone listens.
 * Installing returns a guard, and the end of its scope brings back the handle that was there
 * before.
 */
#include "engine/fs/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "protocol/clock.h"

namespace tovik::progress {
namespace {

using local::Phase;

TEST(Progress, StartsLoadingWithZeroCounters) {
  const std::int64_t before = clock::now_seconds();
  auto p = Progress::create();
  const local::Progress s = p->snapshot(17);
  EXPECT_GE(s.started, before);
  EXPECT_LE(s.started, clock::now_seconds());
  EXPECT_EQ(s.phase_since, s.started);
  // Comparing whole structs also catches a counter that does not start at its default. The moved
  // value is not counted by the handle: it is the number passed to snapshot().
  local::Progress want;
  want.started = s.started;
  want.phase_since = s.started;
  want.moved = 17;
  EXPECT_EQ(s, want);
  EXPECT_EQ(p->change_count(), 0u);
}

TEST(Progress, NothingHappensWithoutAHandle) {
  ASSERT_EQ(current(), nullptr);
  phase(Phase::Scanning);
  total(5);
  set_done(2);
  done(1);
  reading("a/b", 10);
  read_done();
  EXPECT_EQ(current(), nullptr);
}

TEST(Progress, CountingFunctionsActOnTheInstalledHandle) {
  auto p = Progress::create();
  auto guard = install(p);
  ASSERT_EQ(current(), p.get());

  total(10);
  // set_done replaces the count and done adds to it, so the result is 4 + 3 = 7. Each of the three
  // calls counts as one change.
  set_done(4);
  done(3);
  EXPECT_EQ(p->total.load(), 10u);
  EXPECT_EQ(p->done.load(), 7u);
  EXPECT_EQ(p->change_count(), 3u);

  reading("docs/a.txt", 1234);
  EXPECT_EQ(p->files_read.load(), 1u);
  EXPECT_EQ(p->change_count(), 4u);
  local::Progress s = p->snapshot(0);
  EXPECT_EQ(s.reading, "docs/a.txt");
  EXPECT_EQ(s.reading_size, 1234u);

  read_done();  // clears the file without counting a change
  EXPECT_EQ(p->change_count(), 4u);
  s = p->snapshot(0);
  EXPECT_EQ(s.reading, std::nullopt);
  EXPECT_EQ(s.reading_size, 0u);  // whatever size was recorded last

  p->add(p->bytes_read, 4096);
  EXPECT_EQ(p->snapshot(0).bytes_read, 4096u);
  EXPECT_EQ(p->change_count(), 5u);
}

TEST(Progress, PhaseChangesResetOnlyThePhaseFields) {
  auto p = Progress::create();
  auto guard = install(p);
  phase(Phase::Scanning);
  p->entries.store(40);
  p->entries_known.store(50);
  p->add(p->bytes_read, 100);
  p->add(p->downloaded, 7);
  p->add(p->uploaded, 8);
  p->add(p->to_upload, 9);
  p->add(p->to_download, 10);
  p->round.store(2);
  total(9);
  done(4);
  reading("x", 3);
  const std::uint64_t before = p->change_count();

  // The same phase again: nothing reset, one change counted.
  const local::Progress same_before = p->snapshot(0);
  phase(Phase::Scanning);
  EXPECT_EQ(p->snapshot(0), same_before);
  EXPECT_EQ(p->change_count(), before + 1);

  // Done (4), total (9) and the current file are cleared, while running totals such as bytes_read
  // stay. The phase change adds one to the change count, however many fields it resets.
  phase(Phase::Deciding);
  const local::Progress s = p->snapshot(0);
  EXPECT_EQ(s.phase, Phase::Deciding);
  EXPECT_EQ(s.done, 0u);
  EXPECT_EQ(s.total, 0u);
  EXPECT_EQ(s.reading, std::nullopt);
  // Both phases can start within the same second, so the times may be equal.
  EXPECT_GE(s.phase_since, same_before.phase_since);
  EXPECT_EQ(s.entries, 40u);
  EXPECT_EQ(s.entries_known, 50u);
  EXPECT_EQ(s.files_read, 1u);
  EXPECT_EQ(s.bytes_read, 100u);
  EXPECT_EQ(s.downloaded, 7u);
  EXPECT_EQ(s.uploaded, 8u);
  EXPECT_EQ(s.to_upload, 9u);
  EXPECT_EQ(s.to_download, 10u);
  EXPECT_EQ(s.round, 2u);
  EXPECT_EQ(p->change_count(), before + 2);
}

TEST(Progress, InstallationsNestAndAreThreadLocal) {
  auto outer = Progress::create();
  auto inner = Progress::create();
  {
    auto g1 = install(outer);
    {
      auto g2 = install(inner);
      EXPECT_EQ(current(), inner.get());
      done(1);
      // Another thread has no handle: its counting does nothing.
      std::thread([] {
        EXPECT_EQ(current(), nullptr);
        done(100);
      }).join();
    }
    EXPECT_EQ(current(), outer.get());
    done(2);
  }
  EXPECT_EQ(current(), nullptr);
  EXPECT_EQ(inner->done.load(), 1u);
  EXPECT_EQ(outer->done.load(), 2u);
  // The slot let go of both handles.
  EXPECT_EQ(outer.use_count(), 1);
  // A count of one means that only this test's pointer is left; a slot that kept a copy would keep
  // the handle alive after its guard.
  EXPECT_EQ(inner.use_count(), 1);
}

TEST(Progress, SnapshotsFromAnotherThreadWhileCounting) {
  auto p = Progress::create();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::uint64_t last = 0;
    while (!stop.load()) {
      const local::Progress s = p->snapshot(0);
      EXPECT_GE(s.bytes_read, last);  // counters only grow within a phase
      last = s.bytes_read;
    }
  });
  {
    auto guard = install(p);
    for (int i = 0; i < 20000; ++i) {
      p->add(p->bytes_read, 1);
      // This holds for i = 0, 1000, up to 19000, which makes the 20 files expected at the end.
      if (i % 1000 == 0) reading("file " + std::to_string(i), static_cast<std::uint64_t>(i));
      if (i % 1000 == 500) read_done();
    }
  }
  // The flag must be set before the join, or the reader would loop for good.
  stop.store(true);
  reader.join();
  EXPECT_EQ(p->bytes_read.load(), 20000u);
  EXPECT_EQ(p->files_read.load(), 20u);
}

}  // namespace
}  // namespace tovik::progress
