#include <functional>
#include <map>
#include <set>

#include "engine/detect/scan.h"
#include "scan_testutil.h"

namespace tovik::scantest {
namespace {

// Takes the first 16 bytes of the hash of the displayed path, so the same path gives the same id
// wherever a test asks. The root has a fixed id of its own.
ObjectId id_of(const Path& path) {
  if (path.empty()) return kRootId;
  ObjectId id;
  const Hash h = Hash::of(name::display_path(path));
  std::copy_n(h.bytes().begin(), 16, id.bytes().begin());
  return id;
}

// A vouch that knows what a whole scan saw, as a ledger would.
class LedgerVouch : public scan::Vouch {
 public:
  // Indexes each entry under its first path, so other names of a hard-linked file are not known
  // here. The path must not be empty, since its last name is split off: a/b/g is stored as the
  // name g under the id of a/b. The parent's id comes from its path, so the entries may come in
  // any order.
  explicit LedgerVouch(const scan::ScanResult& whole) {
    for (const auto& e : whole.entries) {
      const Path& p = e->paths.front();
      const ObjectId id = id_of(p);
      records[id] = *e;
      const ObjectId parent = id_of(Path(p.begin(), p.end() - 1));
      at[{parent, p.back()}] = id;
      kids[parent].push_back(id);
    }
  }
  // A known name counts only while the device and inode are those recorded; another object put at
  // the same name is reported as unknown.
  std::optional<ObjectId> object_at(const ObjectId& parent, const Name& name, const fsops::Stat& st) override {
    auto it = at.find({parent, name});
    if (it == at.end()) return std::nullopt;
    const auto& r = records[it->second];
    if (r.fp.dev != st.dev || r.fp.ino != st.ino) return std::nullopt;
    return it->second;
  }
  // A folder is quiet when its whole fingerprint equals the recorded one. The calls are counted so
  // that a test can prove none was made.
  bool quiet(const ObjectId& folder, scan::Scanned& record) override {
    ++quiet_asks;
    const auto& r = records[folder];
    if (r.fp != record.fp) return false;
    // These two values come from the earlier scan and are handed back through the record the
    // caller passed in.
    record.holds_excluded = r.holds_excluded;
    record.only_excluded = r.only_excluded;
    return true;
  }
  // Ignores which names are left out; the answer depends on the folder alone.
  bool takes_all_but(const ObjectId& folder, const std::set<Name>&) override {
    return !refuse_rest.contains(folder);
  }
  bool has_child(const ObjectId& parent, const Name& name) override {
    return at.contains({parent, name}) && !forgot.contains({parent, name});
  }
  // Lists children in the order the whole scan had them; a folder without any gives an empty list.
  std::vector<scan::Child> children(const ObjectId& folder) override {
    std::vector<scan::Child> out;
    for (const ObjectId& id : kids[folder]) {
      const auto& r = records[id];
      out.push_back(scan::Child{r.paths.front().back().bytes(), id, r.fp.dev, r.fp.ino, 0, r.content.is_dir()});
    }
    return out;
  }
  // The record is returned under the one path asked for, in place of the paths it was recorded
  // with.
  std::optional<scan::Scanned> node(const ObjectId& id, const Path& path) override {
    auto it = records.find(id);
    if (it == records.end()) return std::nullopt;
    scan::Scanned r = it->second;
    r.paths = {path};
    return r;
  }
  // The count is raised before the callback gets it, so the first call sees 1 and a test can
  // answer each round differently. Without a callback there is nothing to add.
  std::vector<Path> agreed_elsewhere(const scan::ScanResult&) override {
    ++agreed_asks;
    return elsewhere ? elsewhere(agreed_asks) : std::vector<Path>{};
  }

  std::map<ObjectId, scan::Scanned> records;
  // From a parent's id and a name to the child's id; kids holds the same relation by parent alone.
  std::map<std::pair<ObjectId, Name>, ObjectId> at;
  std::map<ObjectId, std::vector<ObjectId>> kids;
  std::function<std::vector<Path>(int)> elsewhere;
  // Folders whose other names it cannot vouch for; children it does not know.
  std::set<ObjectId> refuse_rest;
  std::set<std::pair<ObjectId, Name>> forgot;
  int quiet_asks = 0;
  int agreed_asks = 0;
};

class ScopedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ten seconds ahead of the real time, so the files written below are already old by the scan's
    // clock.
    clock.now = scan::Clock::system().wall_ns() + 10 * kSecond;
    opt.clock = &clock;
    opt.temp_prefix = ".tovik-tmp-0123456789abcdef0123456789abcdef-";
    // Parents come before their children, since mkdir makes one level at a time. With the files
    // below, the tree has six folders and six files.
    for (const char* d : {"a", "a/b", "a/b/c", "a/x", "a/x/y", "k"}) ::mkdir(at(d).c_str(), 0755);
    for (const char* f : {"a/b/c/f1", "a/b/g", "a/x/h", "a/x/y/z", "k/m", "t"}) write_file(at(f), f);
  }
  std::string at(const std::string& rel) const { return tmp.path() + "/" + rel; }

  // A failed scan is reported as a test failure and gives an empty result, so the test goes on to
  // its own comparisons.
  scan::ScanResult run(bool scoped) {
    auto d = fsops::Dir::open(tmp.path());
    auto r = scoped ? scan::scan_scoped(*d, opt) : scan::scan(*d, opt);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? std::move(r).take() : scan::ScanResult{};
  }

  // Keyed by path so that two results compare equal whatever the order of their entries.
  static std::map<std::string, scan::Scanned> by_path(const scan::ScanResult& r) {
    std::map<std::string, scan::Scanned> out;
    for (const auto& e : r.entries) out[scan::display_path(e->paths.front())] = *e;
    return out;
  }

  TempDir tmp;
  FakeClock clock;
  // Changes to the options last for all later runs of the same test. They hold plain pointers to
  // the clock, the sieve and the vouch, which must live until the last run.
  scan::Options opt;
};

TEST_F(ScopedTest, EveryFolderMarkedGivesTheWholeScan) {
  opt.digest = true;
  const auto whole = run(false);
  LedgerVouch vouch(whole);
  scan::Scope scope;
  scope.vouch = &vouch;
  // The entries do not include the root, so it is marked separately.
  scope.folders[Path{}] = false;
  for (const auto& e : whole.entries)
    if (e->content.is_dir()) scope.folders[e->paths.front()] = false;
  opt.scope = scope;
  const auto scoped = run(true);
  // Compared directly and not through by_path, so the order of the entries counts too.
  EXPECT_EQ(scoped.entries, whole.entries);
  EXPECT_EQ(scoped.digest, whole.digest);
  ASSERT_TRUE(scoped.listed);
  // The root and the six folders. With every one marked, no folder is left to ask the vouch about.
  EXPECT_EQ(scoped.listed->size(), 7u);
  EXPECT_EQ(vouch.quiet_asks, 0);
}

TEST_F(ScopedTest, OnlyTheScopedFolderIsListedAndTheRestIsVouched) {
  const auto whole = run(false);
  LedgerVouch vouch(whole);
  scan::Scope scope;
  scope.vouch = &vouch;
  scope.folders[split("a/b/c")] = false;
  opt.scope = scope;
  opt.collect_whole = true;
  const auto r = run(true);
  ASSERT_TRUE(r.listed);
  // The root is listed though it was not marked, while a and a/b are passed through on the way to
  // a/b/c without being listed.
  EXPECT_EQ(*r.listed, (std::set<Path>{Path{}, split("a/b/c")}));
  // The same records, from the disk or from the vouch.
  EXPECT_EQ(by_path(r), by_path(whole));
  EXPECT_EQ(r.slot_count, whole.slot_count);
  // Slots are counted for vouched records as well, but those were not walked, so the walked count
  // stays below the total.
  EXPECT_LT(r.walked_slots, r.slot_count);
  // Vouched folders have rows and are found by path.
  for (const char* f : {"a", "a/b", "a/b/c", "a/x", "a/x/y", "k"}) {
    auto row = r.folder_at(split(f));
    ASSERT_TRUE(row) << f;
    EXPECT_EQ(r.folder_path(*row), split(f));
    EXPECT_EQ(r.folders[*row].node.tag, scan::Slot::kEntry) << f;
  }
  ASSERT_TRUE(r.whole);
  EXPECT_EQ(r.whole->size(), r.slot_count);

  // A folder met on disk that changed since is listed, with its new entry;
  // one passed over stays as the vouch knows it.
  write_file(at("k/new"), "new");
  // Making k/new changes the times of k, so its fingerprint no longer matches and the vouch does
  // not call it quiet. Nothing in a/x changed, so it is still not listed.
  const auto changed = run(true);
  EXPECT_TRUE(changed.listed->contains(split("k")));
  EXPECT_FALSE(changed.listed->contains(split("a/x")));
  EXPECT_TRUE(by_path(changed).contains("k/new"));
  EXPECT_TRUE(by_path(changed).contains("a/x/y/z"));
}

TEST_F(ScopedTest, WidenedAtMostTwice) {
  const auto whole = run(false);
  LedgerVouch vouch(whole);
  // Each answer names a folder not seen before, w1 and then w2, so widening would go on without
  // end if nothing limited it.
  vouch.elsewhere = [](int n) { return std::vector<Path>{split("k"), split("w" + std::to_string(n))}; };
  scan::Scope scope;
  scope.vouch = &vouch;
  scope.folders[split("a/b/c")] = false;
  opt.scope = scope;
  const auto r = run(true);
  // The order is scan, ask, scan, ask, scan: the third scan is not followed by a question.
  EXPECT_EQ(vouch.agreed_asks, 2);  // three scans in all
  EXPECT_TRUE(r.listed->contains(split("k")));

  // Nothing new: one scan.
  vouch.agreed_asks = 0;
  // The answer is already in the scope, so the first scan stands.
  vouch.elsewhere = [](int) { return std::vector<Path>{split("a/b/c")}; };
  run(true);
  EXPECT_EQ(vouch.agreed_asks, 1);
}

TEST_F(ScopedTest, AFolderPassedThroughIsListedWhenTheVouchCannotTakeTheRest) {
  const auto whole = run(false);
  struct Case {
    const char* what;
    std::function<void(LedgerVouch&)> make;
  };
  // Each case breaks one of the two things needed to pass through a without listing it: the vouch
  // answering for its other names, and the vouch knowing the child that leads to the scoped
  // folder.
  const std::vector<Case> cases = {
      {"the vouch cannot take a's other names",
       [](LedgerVouch& v) { v.refuse_rest.insert(id_of(split("a"))); }},
      {"the vouch does not know a/b",
       [](LedgerVouch& v) { v.forgot.insert({id_of(split("a")), Name::trusted("b")}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LedgerVouch vouch(whole);
    c.make(vouch);
    scan::Scope scope;
    scope.vouch = &vouch;
    scope.folders[split("a/b/c")] = false;
    opt.scope = scope;
    const auto r = run(true);
    ASSERT_TRUE(r.listed);
    EXPECT_TRUE(r.listed->contains(split("a")));
    EXPECT_TRUE(r.listed->contains(split("a/b/c")));
    // Only the way to the scoped folder is affected; k is still taken from the vouch.
    EXPECT_FALSE(r.listed->contains(split("k")));
    EXPECT_EQ(by_path(r), by_path(whole));
  }
}

// A sieve that finds every vouched file unchanged, unless it would rather
// see the records for their witnesses.
class VouchedSieve : public scan::Sieve {
 public:
  explicit VouchedSieve(bool witnesses) : witnesses_(witnesses) {}
  std::optional<ObjectId> folder(const scan::Scanned& f) override { return id_of(f.paths.front()); }
  // Whatever the walk meets on disk is never quiet here, so quiet entries can come only from
  // quiet_vouched.
  std::optional<ObjectId> quiet(const std::optional<ObjectId>&, const scan::Scanned&) override {
    return std::nullopt;
  }
  // Folders are refused, so they keep their records even when all their files are quiet.
  bool quiet_vouched(const std::optional<ObjectId>&, const scan::Child& c) override {
    ++asks;
    return !c.is_folder;
  }
  std::optional<scan::Witness> witness(const scan::Scanned&) override { return std::nullopt; }
  bool wants_witness() override { return witnesses_; }
  int asks = 0;

 private:
  bool witnesses_;
};

TEST_F(ScopedTest, VouchedFilesAreQuietUnlessTheSieveWantsWitnesses) {
  const auto whole = run(false);
  LedgerVouch vouch(whole);
  scan::Scope scope;
  scope.vouch = &vouch;
  scope.folders[split("a/b/c")] = false;
  opt.scope = scope;

  VouchedSieve quiet_sieve(false);
  opt.sieve = &quiet_sieve;
  const auto q = run(true);
  std::set<ObjectId> quiet_ids;
  for (const auto& x : q.quiet) quiet_ids.insert(x.id);
  // Files the walk did not meet: the other names of the folders passed
  // through (a/b/g) and those under folders taken whole (a/x, k).
  EXPECT_EQ(quiet_ids, (std::set<ObjectId>{id_of(split("a/b/g")), id_of(split("a/x/h")),
                                           id_of(split("a/x/y/z")), id_of(split("k/m"))}));
  EXPECT_GT(quiet_sieve.asks, 0);
  const auto qpaths = by_path(q);
  EXPECT_FALSE(qpaths.contains("k/m"));
  EXPECT_TRUE(qpaths.contains("k"));
  EXPECT_TRUE(qpaths.contains("a/b/c/f1"));
  // Quiet files leave the entries and are not counted twice: 4 quiet and 8 entries (six folders, t
  // and a/b/c/f1) make the 12 of the whole scan.
  EXPECT_EQ(q.quiet.size() + q.entries.size(), whole.entries.size());

  VouchedSieve witness_sieve(true);
  opt.sieve = &witness_sieve;
  const auto w = run(true);
  // A sieve that wants witnesses needs the full records, so it is not even asked about vouched
  // files.
  EXPECT_EQ(witness_sieve.asks, 0);
  EXPECT_TRUE(w.quiet.empty());
  EXPECT_EQ(by_path(w), by_path(whole));
}

class SteppingClock : public FakeClock {
 public:
  // Each reading is one second later than the last, so an instant tells which reading it came
  // from.
  scan::Instant monotonic() const override { return scan::Instant{} + std::chrono::seconds(++ticks); }
  mutable int ticks = 0;
};

TEST_F(ScopedTest, AScopedFolderMissingFromItsListingRestartsUnscoped) {
  const auto whole = run(false);
  LedgerVouch vouch(whole);
  SteppingClock stepping;
  stepping.now = clock.now;
  opt.clock = &stepping;
  ::mkdir(at(".tovik").c_str(), 0755);  // on disk, never listed
  scan::Scope scope;
  scope.vouch = &vouch;
  scope.folders[split(".tovik")] = false;
  opt.scope = scope;
  const auto r = run(true);
  EXPECT_FALSE(r.listed);
  // The result keeps the start of the first attempt, the clock's first reading, even though the
  // scan began again without a scope.
  EXPECT_EQ(r.started, scan::Instant{} + std::chrono::seconds(1));
  EXPECT_EQ(by_path(r), by_path(whole));
}

}  // namespace
}  // namespace tovik::scantest
