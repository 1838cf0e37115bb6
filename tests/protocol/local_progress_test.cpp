/*
 * Pins the exact English text that a Progress value turns into, and the names its phases are
 * stored under. Cases fill in a Progress by hand and compare whole strings, so a change in
 * wording, spacing or number format fails here. The current time is passed in as a plain number,
 * which keeps the spans in the text the same on each run.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/local.h"

namespace tovik::local {
namespace {

// Leaves the other fields at their defaults, which the expected texts need: a count that is not
// set must add nothing.
Progress at(Phase phase) {
  Progress p;
  p.phase = phase;
  return p;
}

TEST(ProgressDoing, EveryPhaseAndItsDetail) {
  struct Case {
    Progress p;
    std::string text;
  };
  auto with = [](Phase phase, std::uint64_t done, std::uint64_t total) {
    Progress p = at(phase);
    p.done = done;
    p.total = total;
    return p;
  };
  auto scan = [](std::uint64_t entries, std::uint64_t known) {
    Progress p = at(Phase::Scanning);
    p.entries = entries;
    p.entries_known = known;
    return p;
  };
  // Which counts appear depends on the phase. Journal shows done and ignores total; Applying,
  // Uploading and Committing need a nonzero total; Recording and Other ignore both. Scanning shows
  // the known count only while entries has not passed it: 7 of 7 keeps it, 8 of 7 drops it.
  const std::vector<Case> cases = {
      {at(Phase::Loading), "loading what this device knows"},
      {with(Phase::Journal, 0, 9), "taking the server's journal"},
      {with(Phase::Journal, 1234, 0), "taking the server's journal, 1,234 operations"},
      {scan(0, 0), "looking at the tree, 0 entries"},
      {scan(0, 7), "looking at the tree, 0 of about 7 entries"},
      {scan(7, 7), "looking at the tree, 7 of about 7 entries"},
      {scan(8, 7), "looking at the tree, 8 entries"},
      {scan(1, 0), "looking at the tree, 1 entry"},
      {scan(1234, 5000), "looking at the tree, 1,234 of about 5,000 entries"},
      {at(Phase::Deciding), "working out what to do"},
      {with(Phase::Applying, 5, 0), "applying the server's changes here"},
      {with(Phase::Applying, 5, 1000), "applying the server's changes here, 5 of 1,000 steps"},
      {with(Phase::Uploading, 0, 0), "uploading"},
      {with(Phase::Uploading, 2, 3), "uploading, 2 of 3 chunks"},
      {with(Phase::Committing, 0, 0), "sending commits"},
      {with(Phase::Committing, 1, 2), "sending commits, 1 of 2"},
      {with(Phase::Recording, 1, 2), "recording what it did"},
      {with(Phase::Other, 1, 2), "busy"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.doing(), c.text);
}

TEST(ProgressDescribe, TheWorkedExample) {
  Progress p = at(Phase::Scanning);
  // Spans are now minus the stored time: 200 s reads as 3 min 20 s, and moved equal to now reads
  // as 0 s ago. Sizes divide by 1024, so 1536 gives 1.5 KiB.
  const std::int64_t now = 1'700'000'000;
  p.started = now - 200;
  p.round = 2;
  p.phase_since = now - 12;
  p.entries = 1234;
  p.entries_known = 5000;
  p.files_read = 3;
  p.bytes_read = 1536;
  p.reading = "a/b.txt";
  p.reading_size = 2048;
  p.moved = now;
  EXPECT_EQ(p.describe(now),
            "for 3 min 20 s, round 2: looking at the tree, 1,234 of about 5,000 entries, at it "
            "for 12 s; read 3 file(s), 1.5 KiB, to hash them, now a/b.txt (2.0 KiB); last moved "
            "0 s ago");
}

TEST(ProgressDescribe, Pieces) {
  const std::int64_t now = 10'000;
  Progress base = at(Phase::Deciding);
  base.started = now - 5;
  base.phase_since = now - 2;
  base.moved = now - 1;
  struct Case {
    const char* what;
    Progress p;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", base,
                   "for 5 s: working out what to do, at it for 2 s; last moved 1 s ago"});
  // Rounds 0 and 1 add nothing to the text; the worked example above shows that round 2 does.
  for (std::uint32_t r : {0u, 1u}) {
    Progress p = base;
    p.round = r;
    cases.push_back({"round 0 or 1", p,
                     "for 5 s: working out what to do, at it for 2 s; last moved 1 s ago"});
  }
  {
    // Times later than now count as 0 s, not as negative spans.
    Progress p = base;
    p.started = now + 50;  // a clock that went back
    p.phase_since = now + 1;
    p.moved = now + 1;
    cases.push_back({"future", p,
                     "for 0 s: working out what to do, at it for 0 s; last moved 0 s ago"});
  }
  {
    Progress p = base;
    p.files_read = 2;
    p.bytes_read = 10;
    cases.push_back({"read, none now", p,
                     "for 5 s: working out what to do, at it for 2 s; read 2 file(s), 10 bytes, "
                     "to hash them; last moved 1 s ago"});
  }
  {
    Progress p = base;
    // A name in reading is enough to bring in the read part, even with both counts at 0.
    p.reading = "x";
    cases.push_back({"reading the first", p,
                     "for 5 s: working out what to do, at it for 2 s; read 0 file(s), 0 bytes, "
                     "to hash them, now x (0 bytes); last moved 1 s ago"});
  }
  {
    Progress p = base;
    p.downloaded = 2048;
    p.to_download = 1024;  // below downloaded: downloaded is the second figure
    p.uploaded = 0;
    p.to_upload = 1536;
    cases.push_back({"transfers", p,
                     "for 5 s: working out what to do, at it for 2 s; downloaded 2.0 KiB of 2.0 "
                     "KiB; uploaded 0 bytes of 1.5 KiB; last moved 1 s ago"});
  }
  {
    // now minus the minimum does not fit in an int64, so the span must stop at the maximum,
    // 9223372036854775807 s. That is 2562047788015215 h, 30 min and 7 s, and the text leaves out
    // the seconds. A phase_since at the maximum lies in the future and gives 0 s.
    Progress p = base;
    p.started = std::numeric_limits<std::int64_t>::min();  // as read from a damaged file
    p.phase_since = std::numeric_limits<std::int64_t>::max();
    p.moved = std::numeric_limits<std::int64_t>::min();
    cases.push_back({"extreme times", p,
                     "for 2562047788015215 h 30 min: working out what to do, at it for 0 s; last "
                     "moved 2562047788015215 h 30 min ago"});
  }
  for (const auto& c : cases) EXPECT_EQ(c.p.describe(now), c.text) << c.what;
}

TEST(Phase, NamesAndLenientReading) {
  // Walks the numeric values, so it relies on the phases running from 0 without gaps and on Other
  // being last; a phase placed after Other would not be checked.
  for (int i = 0; i <= static_cast<int>(Phase::Other); ++i) {
    const auto p = static_cast<Phase>(i);
    EXPECT_EQ(phase_of(phase_name(p)), p);
  }
  EXPECT_EQ(phase_name(Phase::Committing), "committing");
  // An unknown name reads as Other, not as an error, and the match is case-sensitive.
  EXPECT_EQ(phase_of("paused"), Phase::Other);
  EXPECT_EQ(phase_of("Journal"), Phase::Other);
  EXPECT_EQ(phase_of(""), Phase::Other);
}

}  // namespace
}  // namespace tovik::local
