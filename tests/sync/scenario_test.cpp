// Two real roots syncing through a tovik-server on loopback, one scenario a
// row: what is written on A before the roots first agree, what each side
// does afterwards and in which order they sync, and what must hold on both
// roots, in the reports and in the requests the server saw. Unless a row
// ends paused, both roots are then synced until they agree, and must agree
// on everything a user sees, with a last sync of each that does nothing.
#include <sys/stat.h>

#include <functional>

#include "engine/sync/sync.h"
#include "server/server_testutil.h"
#include "sync/scenario.h"
#include "sync/two_roots.h"
#include "protocol/clock.h"

namespace tovik::sync_test {
namespace {

class Scenarios;

struct Row {
  const char* name;
  // Written on A before A's first sync; B then receives it.
  std::function<void(Scenarios&)> start;
  // What the devices do once both roots agree, syncs included.
  std::function<void(Scenarios&)> act;
  // Both roots are synced until they agree after the act.
  bool settles = true;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Scenarios : public TwoRoots, public ::testing::WithParamInterface<Row> {
 public:
  void SetUp() override {
    TwoRoots::SetUp();
    front = std::make_unique<CountingFront>(server.port());
  }

  // Makes `path` a root of "photos" that reaches the server through the front.
  void make(const std::string& path, const std::string& user, const std::string& device) {
    root::InitSettings s = settings(user, device);
    s.server = "http://127.0.0.1:" + std::to_string(front->port());
    auto made = root::init_root(path, s);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
  }

  // One sync of a root; the requests the front saw during it are kept.
  sync::SyncReport sync_of(const std::string& root, sync::SyncOptions options = {}) {
    front->forget();
    sync::EarlyEndCheck check;
    if (compare_early_end) options.compare_early_end = &check;
    auto got = sync::sync(root, options);
    seen = front->requests();
    early_ends_compared += check.compared;
    EXPECT_EQ(check.differences, std::vector<std::string>{}) << "ending early after a push, " << root;
    if (!got.ok()) {
      ADD_FAILURE() << "sync of " << root << ": " << got.error().to_string();
      return {};
    }
    return std::move(got).take();
  }
  sync::SyncReport synced(const std::string& root, sync::SyncOptions options = {}) {
    sync::SyncReport r = sync_of(root, options);
    EXPECT_TRUE(r.outcome.is_synced()) << root << ": " << r.outcome.reason << joined(r.events) << "\n"
                                       << r.passes << " passes, " << r.skips.size() << " skips";
    return r;
  }

  // The row of the test: its start, its act, then the syncs that settle it.
  void run_row();

  // Every sync runs the pass after a push in full and compares what it
  // stores and reports with what ending early would have.
  bool compare_early_end = false;
  std::uint32_t early_ends_compared = 0;

  // The requests of the last sync whose target contains `what`.
  std::size_t requests_to(const std::string& what) const {
    std::size_t n = 0;
    for (const std::string& r : seen) n += r.find(what) != std::string::npos;
    return n;
  }

  // Stops the server, puts the data folder `from` at `to` and starts it
  // again on its data folder.
  void copy_server_data(const std::string& from, const std::string& to) {
    server.stop();
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
    server.start();
    front->retarget(server.port());
  }

  static std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += "\n  " + l;
    return out;
  }
  static ino_t ino(const std::string& root, const std::string& rel) { return lstat_of(root, rel).st_ino; }
  // The conflict copy's name of `stem`+`ext` made on `device` today (or
  // yesterday, when the day turned during the sync).
  static std::vector<std::string> conflict_names(const std::string& stem, const std::string& ext,
                                                 const std::string& device, std::int64_t began) {
    std::vector<std::string> out;
    for (std::int64_t t : {began, clock::now_seconds()})
      out.push_back(stem + " (conflict " + device + " " + clock::utc_date(t) + ")" + ext);
    return out;
  }

  std::unique_ptr<CountingFront> front;
  std::vector<std::string> seen;
};

// A few entries both roots hold before a row's act.
void small_tree(Scenarios& f) {
  TwoRoots::write(f.a, "notes.txt", "the notes as they were");
  TwoRoots::write(f.a, "pics/one.jpg", std::string(5000, '1'));
  TwoRoots::write(f.a, "pics/two.jpg", std::string(3000, '2'));
  TwoRoots::write(f.a, "docs/report.txt", "a report");
}

// Everything a root can hold: modes, times, user attributes, symbolic
// links (one dangling), two names of one file, folders empty and nested.
void rich_tree(Scenarios& f) {
  const std::string& a = f.a;
  TwoRoots::write(a, "notes.txt", "hello");
  TwoRoots::write(a, "pics/one.jpg", std::string(200'000, 'x') + "end");
  TwoRoots::write(a, "bin/run.sh", "#!/bin/sh\necho hi\n");
  TwoRoots::write(a, "private/key.txt", "secret");
  ASSERT_EQ(::chmod((a + "/bin/run.sh").c_str(), 0751), 0);
  ASSERT_EQ(::chmod((a + "/private/key.txt").c_str(), 0600), 0);
  ASSERT_EQ(::link((a + "/pics/one.jpg").c_str(), (a + "/pics/same.jpg").c_str()), 0);
  ASSERT_EQ(::symlink("one.jpg", (a + "/pics/link.jpg").c_str()), 0);
  ASSERT_EQ(::symlink("../nowhere", (a + "/pics/dangling").c_str()), 0);
  fs::create_directories(a + "/empty/deeper");
  set_xattr(a + "/notes.txt", "user.color", "blue");
  set_xattr(a + "/pics", "user.album", "summer");
  set_mtime(a + "/notes.txt", 1'600'000'000, 123'456'789);
  set_mtime(a + "/pics/one.jpg", 1'500'000'000, 1);
  set_mtime(a + "/pics/link.jpg", 1'400'000'000, 500);
  set_mtime(a + "/empty/deeper", 1'300'000'000, 0);
  set_mtime(a + "/empty", 1'300'000'001, 0);
  set_mtime(a + "/pics", 1'300'000'002, 0);
  ASSERT_EQ(::chmod((a + "/private").c_str(), 0700), 0);
}

// Thirteen synced entries, twelve of them in one folder.
void many_tree(Scenarios& f) {
  TwoRoots::write(f.a, "notes.txt", "kept");
  for (int i = 0; i < 11; ++i) TwoRoots::write(f.a, "many/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
}

const std::string kMassDelete =
    "12 of 13 synced entries have vanished from this folder. If a disk is not mounted, mount it. If you "
    "did delete them, run `tovik sync --allow-mass-delete`. Sync is paused and nothing was changed.";

std::string history_lost(std::uint64_t seq, std::uint64_t head) {
  return "the server no longer has the history this device last saw (sequence " + std::to_string(seq) +
         "; it is at " + std::to_string(head) +
         "): was it restored from a backup? Sync is paused and nothing was changed. Files only here are safe. "
         "To rejoin, remove this root's .tovik folder and run `tovik init` again: the next sync merges by name "
         "and content, keeps every difference as a conflict copy, and sends the server what it lost.";
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

const Row kRows[] = {
    {"FirstSyncBringsEverything", rich_tree,
     [](Scenarios& f) {
       // The generic comparison says B equals A; here B must really hold
       // what A holds, not merely lack the same things.
       const Picture b = picture_of(f.b);
       ASSERT_TRUE(b.contains("pics/same.jpg"));
       EXPECT_EQ(b.at("pics/same.jpg").same_inode, std::set<std::string>{"pics/one.jpg"});
       EXPECT_EQ(b.at("pics/one.jpg").size, 200'003);
       EXPECT_EQ(b.at("bin/run.sh").mode, 0751u);
       EXPECT_EQ(b.at("private/key.txt").mode, 0600u);
       EXPECT_EQ(b.at("private").mode, 0700u);
       EXPECT_EQ(b.at("pics/link.jpg").target, "one.jpg");
       EXPECT_EQ(b.at("pics/dangling").target, "../nowhere");
       EXPECT_EQ(b.at("notes.txt").xattrs, (std::map<std::string, std::string>{{"user.color", "blue"}}));
       EXPECT_EQ(b.at("pics").xattrs, (std::map<std::string, std::string>{{"user.album", "summer"}}));
       EXPECT_EQ(b.at("notes.txt").mtime_sec, 1'600'000'000);
       EXPECT_EQ(b.at("notes.txt").nsec, 123'456'789);
       EXPECT_EQ(b.at("pics/link.jpg").mtime_sec, 1'400'000'000);
       EXPECT_EQ(b.at("empty/deeper").kind, 'd');
       EXPECT_EQ(b.at("empty").mtime_sec, 1'300'000'001);
     }},

    {"EditsOnBothSidesKeepBothVersions", small_tree,
     [](Scenarios& f) {
       TwoRoots::write(f.a, "notes.txt", "A's edit");
       f.synced(f.a);
       TwoRoots::write(f.b, "notes.txt", "B's edit, a longer one");
       const std::int64_t began = clock::now_seconds();
       const sync::SyncReport r = f.synced(f.b);
       EXPECT_EQ(r.conflicts, 1u);
       EXPECT_EQ(TwoRoots::read(f.b, "notes.txt"), "A's edit");
       bool found = false;
       for (const std::string& name : Scenarios::conflict_names("notes", ".txt", "desktop", began)) {
         if (!TwoRoots::exists(f.b, name)) continue;
         found = true;
         EXPECT_EQ(TwoRoots::read(f.b, name), "B's edit, a longer one");
         EXPECT_TRUE(has_line(r.events, name + ": edited on two devices; both versions kept"))
             << Scenarios::joined(r.events);
       }
       EXPECT_TRUE(found) << "no conflict copy on B";
     }},

    {"AnEditThereSurvivesADeletionHere", small_tree,
     [](Scenarios& f) {
       TwoRoots::write(f.a, "notes.txt", "edited on A");
       f.synced(f.a);
       fs::remove(f.b + "/notes.txt");
       const sync::SyncReport r = f.synced(f.b);
       EXPECT_EQ(TwoRoots::read(f.b, "notes.txt"), "edited on A");
       EXPECT_TRUE(
           has_line(r.events, "notes.txt: deleted here but changed on another device; the change is back here"))
           << Scenarios::joined(r.events);
     }},

    {"AnEditHereSurvivesADeletionThere", small_tree,
     [](Scenarios& f) {
       fs::remove(f.a + "/notes.txt");
       f.synced(f.a);
       TwoRoots::write(f.b, "notes.txt", "edited on B");
       const sync::SyncReport r = f.synced(f.b);
       EXPECT_EQ(TwoRoots::read(f.b, "notes.txt"), "edited on B");
       EXPECT_TRUE(has_line(r.events, "notes.txt: changed here but deleted on another device; the change stays"))
           << Scenarios::joined(r.events);
       f.synced(f.a);
       EXPECT_EQ(TwoRoots::read(f.a, "notes.txt"), "edited on B");
     }},

    {"RenamesAndMovesCarryNoContent", small_tree,
     [](Scenarios& f) {
       const ino_t one = Scenarios::ino(f.b, "pics/one.jpg");
       const ino_t notes = Scenarios::ino(f.b, "notes.txt");
       const ino_t docs = Scenarios::ino(f.b, "docs");
       fs::create_directory(f.a + "/archive");
       fs::rename(f.a + "/pics/one.jpg", f.a + "/archive/one.jpg");
       fs::rename(f.a + "/notes.txt", f.a + "/notes-old.txt");
       fs::rename(f.a + "/docs", f.a + "/papers");
       const sync::SyncReport up = f.synced(f.a);
       EXPECT_EQ(up.chunks_uploaded, 0u);
       EXPECT_EQ(up.bytes_uploaded, 0u);
       EXPECT_EQ(f.requests_to("/chunks/upload"), 0u) << Scenarios::joined(f.seen);
       f.synced(f.b);
       EXPECT_EQ(f.requests_to("/chunks/download"), 0u) << Scenarios::joined(f.seen);
       EXPECT_FALSE(TwoRoots::exists(f.b, "pics/one.jpg"));
       EXPECT_EQ(Scenarios::ino(f.b, "archive/one.jpg"), one);
       EXPECT_EQ(Scenarios::ino(f.b, "notes-old.txt"), notes);
       EXPECT_EQ(Scenarios::ino(f.b, "papers"), docs);
       EXPECT_EQ(TwoRoots::read(f.b, "papers/report.txt"), "a report");
     }},

    {"ASwapThroughAThirdName", small_tree,
     [](Scenarios& f) {
       const ino_t one = Scenarios::ino(f.b, "pics/one.jpg");
       const ino_t two = Scenarios::ino(f.b, "pics/two.jpg");
       fs::rename(f.a + "/pics/one.jpg", f.a + "/pics/swap");
       fs::rename(f.a + "/pics/two.jpg", f.a + "/pics/one.jpg");
       fs::rename(f.a + "/pics/swap", f.a + "/pics/two.jpg");
       const sync::SyncReport up = f.synced(f.a);
       EXPECT_EQ(up.chunks_uploaded, 0u);
       f.synced(f.b);
       EXPECT_EQ(f.requests_to("/chunks/download"), 0u) << Scenarios::joined(f.seen);
       EXPECT_EQ(TwoRoots::read(f.b, "pics/one.jpg"), std::string(3000, '2'));
       EXPECT_EQ(TwoRoots::read(f.b, "pics/two.jpg"), std::string(5000, '1'));
       EXPECT_EQ(Scenarios::ino(f.b, "pics/one.jpg"), two);
       EXPECT_EQ(Scenarios::ino(f.b, "pics/two.jpg"), one);
       EXPECT_FALSE(TwoRoots::exists(f.b, "pics/swap"));
     }},

    {"AServerRestoredFromABackupPausesTheSync", small_tree,
     [](Scenarios& f) {
       const std::string backup = f.tmp.path() + "/backup";
       const std::uint64_t kept = f.synced(f.b).sequence;
       f.copy_server_data(f.server.data(), backup);
       TwoRoots::write(f.a, "later.txt", "written after the backup");
       const std::uint64_t seen_by_a = f.synced(f.a).sequence;
       ASSERT_GT(seen_by_a, kept);
       f.copy_server_data(backup, f.server.data());

       // The server's journal ends before A's cursor.
       sync::SyncReport r = f.sync_of(f.a);
       EXPECT_TRUE(r.outcome.is_paused());
       EXPECT_EQ(r.outcome.reason, history_lost(seen_by_a, kept));
       EXPECT_EQ(f.requests_to("/commit"), 0u);
       EXPECT_EQ(TwoRoots::read(f.a, "later.txt"), "written after the backup");

       // B goes on with the restored server until its journal passes A's
       // cursor again, with other operations at that sequence.
       std::uint64_t head = kept;
       for (int i = 0; head < seen_by_a && i < 10; ++i) {
         TwoRoots::write(f.b, "from-b-" + std::to_string(i) + ".txt", "b");
         head = f.synced(f.b).sequence;
       }
       ASSERT_GE(head, seen_by_a);
       r = f.sync_of(f.a);
       EXPECT_TRUE(r.outcome.is_paused());
       EXPECT_EQ(r.outcome.reason, history_lost(seen_by_a, head));
       EXPECT_FALSE(TwoRoots::exists(f.a, "from-b-0.txt"));
       EXPECT_EQ(f.requests_to("/commit"), 0u);
     },
     false},

    {"AnUnchangedRootAsksTheServerTwice", small_tree,
     [](Scenarios& f) {
       // Each root's first sync with nothing to do records the steady
       // state; the next one takes the fast path.
       f.synced(f.a);
       f.synced(f.b);
       for (const std::string& root : {f.a, f.b}) {
         const sync::SyncReport r = f.synced(root);
         const std::vector<std::string> want = {
             "GET /v1/ns/photos/info",
             "GET /v1/ns/photos/changes?after=" + std::to_string(r.sequence - 1) + "&limit=1&ops=false"};
         EXPECT_EQ(f.seen, want) << root;
         EXPECT_EQ(r.steps_applied, 0u) << root;
       }
     }},

    {"AReadOnlyDeviceKeepsItsConflictCopyHere", small_tree,
     [](Scenarios& f) {
       const std::string c = f.tmp.path() + "/c";
       fs::create_directory(c);
       f.make(c, "carol", "tablet");
       ASSERT_TRUE(f.synced(c).read_only);
       TwoRoots::write(c, "notes.txt", "carol's edit");
       fs::rename(c + "/docs/report.txt", c + "/docs/renamed.txt");
       TwoRoots::write(f.a, "notes.txt", "A's edit");
       f.synced(f.a);

       // The server's edit comes down; carol's goes beside it, and since it
       // cannot go up it is told as kept here, once.
       const std::int64_t began = clock::now_seconds();
       const sync::SyncReport r = f.synced(c);
       EXPECT_EQ(r.commits_pushed, 0u);
       EXPECT_EQ(f.requests_to("/commit"), 0u) << Scenarios::joined(f.seen);
       EXPECT_LE(r.passes, 3u);
       // The rename is held back in every pass, and told once.
       EXPECT_GE(r.passes, 2u);
       EXPECT_EQ(std::count(r.skips.begin(), r.skips.end(),
                            Skip{"docs/renamed.txt", SkipKind::ReadOnly, "moved or renamed here"}),
                 1)
           << r.skips.size() << " skips";
       EXPECT_EQ(TwoRoots::read(c, "notes.txt"), "A's edit");
       std::string copy;
       for (const std::string& name : Scenarios::conflict_names("notes", ".txt", "tablet", began))
         if (TwoRoots::exists(c, name)) copy = name;
       ASSERT_FALSE(copy.empty()) << "no conflict copy on C";
       EXPECT_EQ(TwoRoots::read(c, copy), "carol's edit");
       std::vector<local::Activity> kept;
       for (const local::Activity& a : r.activity)
         if (a.path.ends_with(" here")) kept.push_back(a);
       ASSERT_EQ(kept.size(), 1u);
       EXPECT_EQ(kept[0].direction, local::Direction::Up);
       EXPECT_EQ(kept[0].change, local::ActivityChange::Conflict);
       EXPECT_EQ(kept[0].path, copy + " here");
       EXPECT_EQ(kept[0].to, std::nullopt);

       // Afterwards the copy is only held back, sync after sync.
       const sync::SyncReport again = f.synced(c);
       EXPECT_TRUE(again.activity.empty());
       EXPECT_EQ(std::count_if(again.skips.begin(), again.skips.end(),
                               [&](const Skip& s) { return s.path == copy && s.kind == SkipKind::ReadOnly; }),
                 1);
       EXPECT_EQ(TwoRoots::read(c, copy), "carol's edit");
       EXPECT_EQ(TwoRoots::read(c, "docs/renamed.txt"), "a report");
       EXPECT_FALSE(TwoRoots::exists(f.a, copy));
       EXPECT_FALSE(TwoRoots::exists(f.a, "docs/renamed.txt"));
     }},

    {"AMassDeletionPauses", many_tree,
     [](Scenarios& f) {
       fs::remove_all(f.a + "/many");
       const sync::SyncReport r = f.sync_of(f.a);
       EXPECT_TRUE(r.outcome.is_paused());
       EXPECT_EQ(r.outcome.reason, kMassDelete);
       EXPECT_EQ(f.requests_to("/commit"), 0u);
       f.synced(f.b);
       EXPECT_EQ(TwoRoots::read(f.b, "many/f10.txt"), "file 10");
       EXPECT_EQ(picture_of(f.b).size(), 13u);
     },
     false},

    {"AMassDeletionGoesThroughWhenAllowed", many_tree,
     [](Scenarios& f) {
       fs::remove_all(f.a + "/many");
       sync::SyncOptions allow;
       allow.allow_mass_delete = true;
       const sync::SyncReport r = f.synced(f.a, allow);
       EXPECT_GE(r.commits_pushed, 1u);
       f.synced(f.b);
       EXPECT_FALSE(TwoRoots::exists(f.b, "many"));
       EXPECT_EQ(TwoRoots::read(f.b, "notes.txt"), "kept");
     }},
};

void Scenarios::run_row() {
  const Row& row = GetParam();
  make(a, "alice", "laptop");
  ASSERT_NO_FATAL_FAILURE(row.start(*this));
  const sync::SyncReport first = synced(a);
  EXPECT_GE(first.commits_pushed, 1u);
  EXPECT_GE(first.chunks_uploaded, 1u);
  // B's folder is made well after A's: the two roots differ in birth time,
  // which no sync can set here.
  fs::remove(b);
  fs::create_directory(b);
  make(b, "bob", "desktop");
  synced(b);
  ASSERT_EQ(differences(picture_of(a), picture_of(b)), std::vector<std::string>{}) << "after the first syncs";

  ASSERT_NO_FATAL_FAILURE(row.act(*this));
  if (!row.settles) return;

  for (const std::string& root : {a, b, a, b}) synced(root);
  EXPECT_EQ(differences(picture_of(a), picture_of(b)), std::vector<std::string>{});
  for (const std::string& root : {a, b}) {
    const sync::SyncReport r = synced(root);
    EXPECT_EQ(r.steps_applied, 0u) << root;
    EXPECT_EQ(r.commits_pushed, 0u) << root;
  }
}

TEST_P(Scenarios, Run) { run_row(); }

// A round that ends right after a push the server took stores and reports
// just what a last pass over the whole tree would: every row runs with
// both, and the first sync of A pushes the whole tree and ends early.
TEST_P(Scenarios, EndingEarlyAfterAPushIsWhatTheFullPassGives) {
  compare_early_end = true;
  run_row();
  EXPECT_GE(early_ends_compared, 1u);
}

INSTANTIATE_TEST_SUITE_P(TwoRoots, Scenarios, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovik::sync_test
