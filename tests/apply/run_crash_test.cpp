// The applier's run stopped dead at every point of its work: whatever the
// moment, the state holds the arrival record of every object whose new
// version has reached the disk (the intent before the change), and no row
// claims an entry the disk does not hold yet (the row after it).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "apply/run_testutil.h"
#include "engine/apply/crash_point.h"
#include "engine/state/record.h"

namespace tovik::apply {
namespace {

using namespace testing;

struct Scenario {
  RunRoot r;
  CurNodes cur;
  std::map<ObjectId, std::string> bytes;  // the decided bytes of each file

  Scenario() {
    std::filesystem::create_directories(r.path("sub"));
    write_file(r.path("old.txt"), "old version");
    write_file(r.path("mv.txt"), "moving");
    write_file(r.path("rm.txt"), "removed");
    r.scanned(cur, id(1), "sub", {at(kRootId, "sub")});
    r.scanned(cur, id(2), "old.txt", {at(kRootId, "old.txt")}, r.content_of("old version", false));
    r.scanned(cur, id(3), "mv.txt", {at(kRootId, "mv.txt")}, r.content_of("moving", false));
    r.scanned(cur, id(4), "rm.txt", {at(kRootId, "rm.txt")}, r.content_of("removed", false));
    for (std::uint8_t n : {3, 4}) {
      Row row;
      row.fp = *cur.at(id(n)).fingerprint;
      row.content = cur.at(id(n)).content;
      Synced s;
      s.body.content = row.content;
      s.links = cur.at(id(n)).links;
      row.synced = s;
      r.rows[id(n)] = row;
    }
    as_here(1, {at(kRootId, "sub")});
    file(2, {at(kRootId, "old.txt")}, "new version, longer");
    as_here(3, {at(id(1), "mv.txt")});
    bytes[id(3)] = "moving";
    file(5, {at(kRootId, "n1.txt")}, "one");
    file(6, {at(kRootId, "n2.txt")}, "two");
    file(7, {at(kRootId, "n3.txt")}, "three");
    file(8, {at(id(1), "n4.txt")}, "four");
    r.decide(id(9), {at(kRootId, "newdir")}, RunRoot::folder());
    file(10, {at(id(9), "n5.txt")}, "five");
  }
  void as_here(std::uint8_t n, std::set<Link> links) {
    RevisionBody b;
    b.content = cur.at(id(n)).content;
    b.metadata = cur.at(id(n)).metadata;
    r.decide(id(n), std::move(links), b);
  }
  void file(std::uint8_t n, std::set<Link> links, const std::string& b) {
    r.decide(id(n), std::move(links), r.file(b));
    bytes[id(n)] = b;
  }
  std::string at_place(const ObjectId& o) const {
    const Link& first = *r.decided.at(o).links.begin();
    auto p = r.server.path_of_link(first);
    std::string rel;
    for (const Name& n : *p) rel += (rel.empty() ? "" : "/") + n.bytes();
    return r.path(rel);
  }
};

// Runs the applier in a child that dies at the n-th point; true when the
// child got that far, false when the run finished first.
bool run_until(Scenario& s, std::uint64_t n) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto db = state::State::open(s.r.tmp / ".tovik/state.sqlite");
    if (!db.ok()) ::_exit(4);
    Applier a(ApplyRoot{&s.r.root, &s.r.state_dir, s.r.prefix, &*db}, s.cur,
              ApplyInputs{nullptr, {}, {}, &s.r.rows, nullptr, &s.r.server});
    crash::kill_at(n);
    auto done = std::move(a).run(s.r.decisions());
    ::_exit(done.ok() ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run failed";
    return false;
  }
  EXPECT_TRUE(WIFSIGNALED(status));
  return true;
}

void check_after_stop(Scenario& s, std::uint64_t n) {
  auto db = state::State::open(s.r.tmp / ".tovik/state.sqlite").take();
  auto rows = db.load_rows().take();
  std::set<ObjectId> arriving;
  for (auto& [key, record] : db.load_intents<Arriving>("arriving/").take()) arriving.insert(record.object);
  for (const auto& [object, want] : s.bytes) {
    const std::string p = s.at_place(object);
    const bool landed = std::filesystem::exists(p) && read_file(p) == want;
    auto row = rows.find(object);
    const bool row_agrees = row != rows.end() && row->second.synced &&
                            row->second.synced->body.content == s.r.decided.at(object).body.content &&
                            row->second.synced->links == s.r.decided.at(object).links;
    if (landed) {
      EXPECT_TRUE(arriving.contains(object) || row_agrees)
          << "stopped at point " << n << ": " << p << " arrived with neither its record nor its row";
    }
    if (row_agrees) {
      EXPECT_TRUE(landed) << "stopped at point " << n << ": the row of " << p << " runs ahead of the disk";
    }
  }
  // The row that names the removed file is stored before the file goes.
  if (!std::filesystem::exists(s.r.path("rm.txt"))) {
    EXPECT_TRUE(rows.contains(id(4))) << n;
  }
}

// Roots on a memory file system where there is one: a root per point.
struct OnMemory {
  std::optional<std::string> was;
  OnMemory() {
    if (const char* t = std::getenv("TMPDIR")) was = t;
    if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  }
  ~OnMemory() {
    if (was) ::setenv("TMPDIR", was->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
};

TEST(ApplierRunStopped, EveryPointLeavesTheIntentBeforeAndTheRowAfter) {
  OnMemory memory;
  std::uint64_t points = 0;
  for (std::uint64_t n = 1; n < 500; ++n) {
    auto s = std::make_unique<Scenario>();
    if (!run_until(*s, n)) {
      // The run finished: everything arrived and nothing is left to settle.
      check_after_stop(*s, n);
      for (const auto& [object, want] : s->bytes) EXPECT_EQ(read_file(s->at_place(object)), want);
      EXPECT_TRUE(s->r.intents().empty());
      break;
    }
    ++points;
    check_after_stop(*s, n);
  }
  // Every step and every record of the run was a place to stop.
  EXPECT_GT(points, 20u);
  std::printf("stopped at %llu points\n", static_cast<unsigned long long>(points));
}

}  // namespace
}  // namespace tovik::apply
