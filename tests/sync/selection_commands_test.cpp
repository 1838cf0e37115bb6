// The exclude and include operations on a real root with its state file,
// against a tovik-server on loopback: what each refuses, what each writes
// into the selection record and the rows, that a refusal changes nothing,
// and that a failure of the state between the rows and the record leaves
// both as they were.
#include "engine/decide/selection_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "engine/decide/selection.h"
#include "engine/state/sqlite.h"
#include "engine/sync/journal.h"
#include "engine/sync/sync.h"
#include "server/server_testutil.h"
#include "sync/two_roots.h"

namespace tovik::sync_test {
namespace {

// Splits the text at each slash into one Name per part. "docs/sub" gives "docs" from 0 to 4 and
// "sub" from 5 to 8, then pos is 9 and the loop ends. Empty text gives an empty Path, which is how
// the tests name the root. A doubled slash would give an empty name, so paths here are written
// without one.
Path names(std::string_view text) {
  Path p;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('/', pos);
    // The last part has no slash after it. Left as npos, end + 1 would wrap to 0 and the loop
    // would start over for ever.
    if (end == std::string_view::npos) end = text.size();
    p.push_back(Name::trusted(text.substr(pos, end - pos)));
    pos = end + 1;
  }
  return p;
}

// What the operations write: the record and the rows.
struct Written {
  // Both members take part in the defaulted comparison, so one == covers everything an operation
  // may have changed.
  selection::Excluded record;
  Rows rows;
  friend bool operator==(const Written&, const Written&) = default;
};

// Each helper opens root A anew, so a test reads what an operation left in the state file and not
// what an earlier Root still had in memory.
class Selecting : public TwoRoots {
 public:
  // Root A synced with a folder of two levels, a file beside it and one
  // file under two names.
  void SetUp() override {
    // Runs first because it fills the server and creates the folder that make_a() turns into a
    // root.
    TwoRoots::SetUp();
    make_a();
    write(a, "docs/a.txt", "alpha");
    write(a, "docs/sub/b.txt", "beta");
    write(a, "other.txt", "other");
    write(a, "h1.txt", "twice");
    // link() creates no folders, unlike write(), so the folder for the second name has to be there
    // already.
    fs::create_directories(a + "/links");
    ASSERT_EQ(::link((a + "/h1.txt").c_str(), (a + "/links/h2.txt").c_str()), 0);
    // Gives the base and the rows their contents. Before this sync id_at() would find nothing and
    // there would be nothing to exclude.
    sync_a();
  }

  // A failed ASSERT returns from this helper only, and its caller goes on unless it checks for
  // itself.
  void sync_a() {
    auto got = sync::sync(a, sync::SyncOptions{});
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_TRUE(got->outcome.is_synced());
  }

  // Throws where other helpers assert, because the ASSERT macros need a function that returns
  // void. The test framework reports the exception as a failure of the test.
  Written written() {
    root::Root r = open(a);
    auto record = selection::Excluded::read(r.state());
    auto rows = r.state().load_rows();
    if (!record.ok() || !rows.ok()) throw std::runtime_error("the state does not read");
    return Written{std::move(record).take(), std::move(rows).take()};
  }

  // Looks the path up in the base, not on the disk. It therefore still finds "docs" after the
  // folder was excluded, removed or renamed here, as long as the base holds it.
  ObjectId id_at(std::string_view path) {
    root::Root r = open(a);
    auto base = r.state().load_base();
    if (!base.ok()) throw std::runtime_error(base.error().to_string());
    const std::optional<ObjectId> id = base->resolve(names(path));
    if (!id) throw std::runtime_error("nothing synced at " + std::string(path));
    return *id;
  }

  // The set holds the object at the path as well as what is below it. The result of resolve() is
  // used unchecked, so the path must be one the base has.
  std::set<ObjectId> ids_below(std::string_view path) {
    root::Root r = open(a);
    auto base = r.state().load_base();
    if (!base.ok()) throw std::runtime_error(base.error().to_string());
    return base->subtree(*base->resolve(names(path)));
  }

  struct stat stat_a(const std::string& rel) { return lstat_of(a, rel); }

  // Hands the Result back unchecked so that a test can expect either success or a refusal. By
  // default the local copy stays in place.
  Result<void> exclude(std::string_view path, bool remove_local = false) {
    root::Root r = open(a);
    return selection::exclude(r, names(path), remove_local, sync::catch_up);
  }
  // Without merge this is refused while a copy is at the path; the tests pass true to take that
  // copy back.
  Result<void> include(std::string_view path, bool merge = false) {
    root::Root r = open(a);
    return selection::include(r, names(path), merge, sync::catch_up);
  }
  selection::ExcludedPaths listed() {
    root::Root r = open(a);
    auto got = selection::excluded_paths(r, sync::catch_up);
    if (!got.ok()) throw std::runtime_error(got.error().to_string());
    return std::move(got).take();
  }
  // Makes this connection's write of the record fail, inside the
  // transaction and after the rows.
  static void refuse_record(root::Root& r) {
    // A temporary trigger belongs to the connection that made it, so the operation under test has
    // to run on this same Root, and a later written() does not meet it. ABORT undoes the one
    // statement and leaves the transaction open, so putting the rows back is up to the operation's
    // own rollback.
    ASSERT_TRUE(r.state()
                    .db()
                    .exec("CREATE TEMP TRIGGER refuse_record BEFORE INSERT ON kv WHEN NEW.key = 'excluded' "
                          "BEGIN SELECT RAISE(ABORT, 'injected'); END")
                    .ok());
  }
  // Writes the record without going through exclude(), for states that exclude() on this root
  // would not produce. The rows stay as they are.
  void store(const selection::Excluded& record) {
    root::Root r = open(a);
    ASSERT_TRUE(r.state().set("excluded", record.to_json()).ok());
  }
};

// Shared by the four cases where this device and the server differ at or below the path. The tests
// compare whole messages, so a change of wording must be made here too.
constexpr std::string_view kNotAgreed =
    "this device and the server do not agree yet about what is at that path, and nothing was changed. `tovik "
    "sync` would settle that, and send the server whatever was deleted or moved here. If that is not wanted, put "
    "it back first, or leave the path out with a rule in .tovik/ignore, which needs no agreement";
// Expected both when the excluded copy itself is still there and when an unknown folder has taken
// its path.
constexpr std::string_view kCopyThere =
    "a copy from when this was excluded is at that path, and nothing was changed. Merging it uploads whatever "
    "differs from the server, including what has been deleted there since, and keeps both versions of what "
    "changed: to do that, pass --merge. Otherwise delete or move it first";

// Each refusal names why, and leaves the record and the rows as they were.
struct Refusal {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores only.
  const char* name;
  // Runs after SetUp() and before the state is recorded, so what it changes is not held against
  // the operation.
  std::function<void(Selecting&)> prepare;
  // Makes the one call that must be refused, and returns its Result for the message to be
  // compared.
  std::function<Result<void>(Selecting&)> run;
  std::string_view message;
};

// Found by the test framework through the argument's namespace. Without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// The first two cases call check_excludable() and the third calls exclude(). Their messages differ
// in that only the check adds that nothing was synced.
const Refusal kRefusals[] = {
    {"TheRootIsNotOnTheServerToCheck", [](Selecting&) {},
     [](Selecting& t) {
       // The lambda is outside the fixture, so the static open() needs its class name. The Root
       // lives until the Result has been made.
       root::Root r = TwoRoots::open(t.a);
       return selection::check_excludable(r, {}, sync::catch_up);
     },
     "that is not on the server, so there is nothing to exclude, and nothing was synced; a rule in .tovik/ignore "
     "keeps a local path from being uploaded"},
    {"ALocalPathIsNotOnTheServerToCheck", [](Selecting& t) { TwoRoots::write(t.a, "local.txt", "here only"); },
     [](Selecting& t) {
       // local.txt was written after the sync of SetUp(), so neither the base nor the server knows
       // it.
       root::Root r = TwoRoots::open(t.a);
       return selection::check_excludable(r, names("local.txt"), sync::catch_up);
     },
     "that is not on the server, so there is nothing to exclude, and nothing was synced; a rule in .tovik/ignore "
     "keeps a local path from being uploaded"},
    {"TheRootIsNotOnTheServerToExclude", [](Selecting&) {}, [](Selecting& t) { return t.exclude(""); },
     "that is not on the server, so there is nothing to exclude; a rule in .tovik/ignore keeps a local path from "
     "being uploaded"},
    {"ExcludedTwice", [](Selecting& t) { ASSERT_TRUE(t.exclude("docs").ok()); },
     [](Selecting& t) { return t.exclude("docs"); },
     "that is already excluded; a copy left here is yours to delete, and that means nothing to the server"},
    {"DeletedHereNotSynced", [](Selecting& t) { fs::remove_all(t.a + "/docs"); },
     [](Selecting& t) { return t.exclude("docs"); }, kNotAgreed},
    {"AFileMovedInFromElsewhere", [](Selecting& t) { fs::rename(t.a + "/other.txt", t.a + "/docs/sub/other.txt"); },
     [](Selecting& t) { return t.exclude("docs"); }, kNotAgreed},
    {"AFolderReplacedByAnother",
     [](Selecting& t) {
       // The synced folder lives on under another name, and the path now holds a folder with an
       // inode of its own. Excluding by path alone would hit the wrong one.
       fs::rename(t.a + "/docs", t.a + "/old-docs");
       TwoRoots::write(t.a, "docs/new.txt", "new");
     },
     [](Selecting& t) { return t.exclude("docs"); }, kNotAgreed},
    {"TheServerChangedBelowIt",
     [](Selecting& t) {
       t.make_b();
       // Brings docs/sub down to B first, so that the new file goes into the synced folder and not
       // into one B made itself. Root A does not sync after B's push and must learn of it during
       // the exclude.
       ASSERT_TRUE(sync::sync(t.b, sync::SyncOptions{}).ok());
       TwoRoots::write(t.b, "docs/sub/from-b.txt", "b's");
       ASSERT_TRUE(sync::sync(t.b, sync::SyncOptions{}).ok());
     },
     [](Selecting& t) { return t.exclude("docs"); }, kNotAgreed},
    {"NotExcluded", [](Selecting&) {}, [](Selecting& t) { return t.include("docs"); },
     "that was not excluded with `tovik exclude`, here or on the server; a rule in .tovik/ignore comes out by "
     "editing that file"},
    {"IncludingTheRoot", [](Selecting& t) { ASSERT_TRUE(t.exclude("docs").ok()); fs::rename(t.a + "/docs", t.a + "/away"); },
     [](Selecting& t) { return t.include(""); },
     "that was not excluded with `tovik exclude`, here or on the server; a rule in .tovik/ignore comes out by "
     "editing that file"},
    {"IncludeWithoutMergeWhileTheCopyIsThere", [](Selecting& t) { ASSERT_TRUE(t.exclude("docs").ok()); },
     [](Selecting& t) { return t.include("docs"); }, kCopyThere},
    {"IncludeWithoutMergeOfAnUnknownEntryThere",
     [](Selecting& t) {
       // With remove_local the record knows the copy by its path only. The folder is then replaced
       // by one that was never synced, and include must still refuse to take it in unasked.
       ASSERT_TRUE(t.exclude("docs", true).ok());
       fs::remove_all(t.a + "/docs");
       TwoRoots::write(t.a, "docs/new.txt", "new");
     },
     [](Selecting& t) { return t.include("docs"); }, kCopyThere},
};

// Joins the synced root of Selecting with one row of the table, so each case starts from a fresh
// root and server.
class Refused : public Selecting, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, ChangesNothing) {
  const Refusal& c = GetParam();
  c.prepare(*this);
  // An ASSERT that fails inside prepare leaves only that lambda. Without this check the case would
  // go on from a state that was only half prepared.
  ASSERT_FALSE(HasFatalFailure());
  // Taken after prepare, because some cases exclude "docs" there and so change the record before
  // the call under test.
  const Written before = written();
  const Result<void> got = c.run(*this);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), c.message);
  EXPECT_TRUE(written() == before);
}

// Builds names such as Selection/Refused.ChangesNothing/ExcludedTwice, so a single case can be
// picked by a filter.
INSTANTIATE_TEST_SUITE_P(Selection, Refused, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(Selecting, ExcludeDropsTheRowsBelowAndKeepsTheCopyByInode) {
  const ObjectId docs = id_at("docs");
  const std::set<ObjectId> below = ids_below("docs");
  // The four are docs, docs/a.txt, docs/sub and docs/sub/b.txt.
  ASSERT_EQ(below.size(), 4u);
  {
    root::Root r = open(a);
    // The check passes for a folder inside docs and records nothing, so the exclude of docs after
    // it is not refused as a repeat.
    ASSERT_TRUE(selection::check_excludable(r, names("docs/sub"), sync::catch_up).ok());
  }
  ASSERT_TRUE(exclude("docs").ok());
  const Written now = written();
  // Only the top folder's id is recorded. What is below it is left out through its parent, not by
  // ids of its own.
  EXPECT_EQ(now.record.objects, std::set<ObjectId>{docs});
  // The folder was left in place, so its device and inode can still be read after the exclude and
  // compared with the record.
  const struct stat st = stat_a("docs");
  ASSERT_EQ(now.record.copies.size(), 1u);
  const selection::KeptCopy& copy = now.record.copies[0];
  EXPECT_EQ(copy.path, names("docs"));
  EXPECT_EQ(copy.dev, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(copy.ino, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_FALSE(copy.was.has_value());
  // Covers the row of docs itself too, since the set includes the top folder.
  for (const ObjectId& id : below) EXPECT_EQ(now.rows.count(id), 0u);
  EXPECT_EQ(now.rows.count(id_at("other.txt")), 1u);

  // The path is listed, with the copy that is there.
  const selection::ExcludedPaths paths = listed();
  EXPECT_EQ(paths.objects, std::vector<Path>{names("docs")});
  EXPECT_EQ(paths.copies, (std::vector<selection::CopyPlace>{{names("docs"), true}}));
}

TEST_F(Selecting, ExcludeWithRemoveLocalKeepsTheRowsAndACopyByPathOnly) {
  const Written before = written();
  ASSERT_TRUE(exclude("docs", true).ok());
  const Written now = written();
  // The rows must outlast the exclude, because the next sync needs them to tell unchanged entries,
  // which it removes, from changed ones.
  EXPECT_EQ(now.rows, before.rows);
  ASSERT_EQ(now.record.copies.size(), 1u);
  // Zero for device and inode and no birth time mean there is no identity to match, so the path is
  // all that marks this copy.
  EXPECT_EQ(now.record.copies[0], (selection::KeptCopy{0, 0, std::nullopt, names("docs"), std::nullopt}));
  EXPECT_EQ(now.record.objects, std::set<ObjectId>{id_at("docs")});
}

// Excluded with its rows kept, and changed here before the sync that
// makes it take effect: that sync removes what is as the base has it (a
// folder too, once empty) and keeps, unsent, what was changed or made here
// inside it; the syncs after it leave the copy out.
TEST_F(Selecting, RemovingLocallyKeepsWhatDiffersAndSendsNothingOfIt) {
  const std::set<ObjectId> below = ids_below("docs");
  ASSERT_TRUE(exclude("docs", true).ok());
  // Now differs from the base, so it has to stay. docs/sub/b.txt is not touched and goes, after
  // which docs/sub is empty and goes too.
  write(a, "docs/a.txt", "alpha, edited here");
  write(a, "docs/made-here/new.txt", "new");
  sync_a();
  EXPECT_EQ(read(a, "docs/a.txt"), "alpha, edited here");
  EXPECT_EQ(read(a, "docs/made-here/new.txt"), "new");
  EXPECT_FALSE(exists(a, "docs/sub"));
  EXPECT_EQ(read(a, "other.txt"), "other");
  const Written now = written();
  // The rows that the exclude had kept are dropped once the sync has made it take effect.
  for (const ObjectId& id : below) EXPECT_EQ(now.rows.count(id), 0u);
  EXPECT_EQ(listed().copies, (std::vector<selection::CopyPlace>{{names("docs"), true}}));

  auto again = sync::sync(a, sync::SyncOptions{});
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_TRUE(again->outcome.is_synced());
  // Zero steps and zero commits show that the state has settled. The edited file is neither
  // removed late nor sent as a change.
  EXPECT_EQ(again->steps_applied, 0u);
  EXPECT_EQ(again->commits_pushed, 0u);
  EXPECT_EQ(read(a, "docs/a.txt"), "alpha, edited here");

  // A second device shows what the server holds: the first contents of both files and no
  // made-here. Neither the edit, the new folder nor the local removal was sent.
  make_b();
  auto got = sync::sync(b, sync::SyncOptions{});
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(read(b, "docs/a.txt"), "alpha");
  EXPECT_EQ(read(b, "docs/sub/b.txt"), "beta");
  EXPECT_FALSE(exists(b, "docs/made-here"));
}

TEST_F(Selecting, AnObjectExcludedElsewhereComesBackByItsIdAlone) {
  // Excluded with no copy here (as a record written by another device's
  // state would hold): only the objects change.
  selection::Excluded record;
  record.objects.insert(id_at("docs"));
  // A copy at an unrelated path, put in to show that include of "docs" leaves the other entries of
  // the record alone.
  record.copies.push_back(selection::KeptCopy{0, 0, std::nullopt, names("elsewhere"), std::nullopt});
  store(record);
  ASSERT_TRUE(include("docs").ok());
  const Written now = written();
  EXPECT_TRUE(now.record.objects.empty());
  EXPECT_EQ(now.record.copies, record.copies);
}

TEST_F(Selecting, ACopyRenamedAwayStaysKeptByInodeWithoutAPath) {
  ASSERT_TRUE(exclude("docs").ok());
  // Copied by value, since the Written it comes from is a temporary that ends with this line.
  const selection::KeptCopy kept = written().record.copies.at(0);
  fs::rename(a + "/docs", a + "/renamed");
  EXPECT_EQ(listed().copies, (std::vector<selection::CopyPlace>{{names("docs"), false}}));
  // Needs no merge: the copy was renamed and nothing is at "docs" any more.
  ASSERT_TRUE(include("docs").ok());
  const Written now = written();
  EXPECT_TRUE(now.record.objects.empty());
  ASSERT_EQ(now.record.copies.size(), 1u);
  // The path is given up because the included folder will use it. The inode stays, and it is what
  // can still tell the renamed folder from a new one.
  EXPECT_TRUE(now.record.copies[0].path.empty());
  EXPECT_EQ(now.record.copies[0].ino, kept.ino);
  // A copy without a path is not listed.
  EXPECT_TRUE(listed().copies.empty());
}

TEST_F(Selecting, IncludeWithMergeTakesTheCopyAndTheObjectBack) {
  ASSERT_TRUE(exclude("docs").ok());
  // The copy is still at its path, where the same call without merge is refused. With it, both the
  // object and the copy leave the record.
  ASSERT_TRUE(include("docs", true).ok());
  const Written now = written();
  EXPECT_TRUE(now.record.objects.empty());
  EXPECT_TRUE(now.record.copies.empty());
}

TEST_F(Selecting, ASyncedEntryAtTheCopysPathEndsTheCopy) {
  // The copy went, and a synced folder took its place: the copy is over.
  ASSERT_TRUE(exclude("docs", true).ok());
  // Taken after the exclude, which with remove_local keeps the rows, so the include can be shown
  // to leave them alone as well.
  const Written before = written();
  fs::remove_all(a + "/docs");
  // Unlike the unknown folder in the refusal table, "links" is a synced object with a row. What is
  // at "docs" is therefore not the copy, and include passes without merge.
  fs::rename(a + "/links", a + "/docs");
  EXPECT_EQ(listed().copies, (std::vector<selection::CopyPlace>{{names("docs"), false}}));
  ASSERT_TRUE(include("docs").ok());
  const Written now = written();
  EXPECT_TRUE(now.record.copies.empty());
  EXPECT_EQ(now.rows, before.rows);
}

TEST_F(Selecting, AnObjectWithTwoLinksIsListedUnderBoth) {
  ASSERT_TRUE(exclude("links/h2.txt").ok());
  const selection::ExcludedPaths paths = listed();
  // Only one of the names was given to exclude, but the record holds the object's id, and the base
  // has two links for that id.
  EXPECT_EQ(paths.objects, (std::vector<Path>{names("h1.txt"), names("links/h2.txt")}));
}

// A copy kept from a synced folder (as the round keeps an entry whose
// folder moves) comes in as new: the rows holding what is below it go,
// with the record, in one write.
class MergingACopyOfAnObject : public Selecting {
 public:
  void SetUp() override {
    Selecting::SetUp();
    const struct stat st = stat_a("docs");
    selection::Excluded record;
    // The last field names the synced object the copy was kept from. A plain exclude leaves it
    // empty, and this fixture sets it by hand to reach the other branch of a merge.
    record.copies.push_back(selection::KeptCopy{static_cast<std::uint64_t>(st.st_dev),
                                                static_cast<std::uint64_t>(st.st_ino), std::nullopt, names("docs"),
                                                id_at("docs")});
    // The birth time as this file system keeps it.
    root::Root r = open(a);
    // Read through the root's own folder handle, so the birth time has the same form and precision
    // as the one the engine will compare with it.
    auto dir = r.dir().stat("docs");
    ASSERT_TRUE(dir.ok());
    record.copies[0].btime = dir->btime;
    ASSERT_TRUE(r.state().set("excluded", record.to_json()).ok());
  }
};

TEST_F(MergingACopyOfAnObject, DropsTheRowsOfWhatIsBelowIt) {
  const std::set<ObjectId> below = ids_below("docs");
  ASSERT_TRUE(include("docs", true).ok());
  const Written now = written();
  EXPECT_TRUE(now.record.copies.empty());
  // The row of docs itself stays, while those of a.txt, sub and b.txt go, so that the contents are
  // taken as new.
  for (const ObjectId& id : below) EXPECT_EQ(now.rows.count(id), id == id_at("docs") ? 1u : 0u);
  EXPECT_EQ(now.rows.count(id_at("other.txt")), 1u);
}

TEST_F(MergingACopyOfAnObject, AFailureBetweenTheRowsAndTheRecordChangesNeither) {
  const Written before = written();
  {
    root::Root r = open(a);
    refuse_record(r);
    // Run on the Root that has the trigger; the helper include() would open another connection and
    // succeed.
    const Result<void> got = selection::include(r, names("docs"), true, sync::catch_up);
    ASSERT_FALSE(got.ok());
    // Shows that the failure came from the trigger, after the rows were changed. An early refusal
    // would also leave the state as it was and prove nothing.
    EXPECT_NE(got.error().to_string().find("injected"), std::string::npos) << got.error().to_string();
  }
  EXPECT_TRUE(written() == before);
}

TEST_F(Selecting, AFailureBetweenTheDroppedRowsAndTheRecordChangesNeither) {
  const Written before = written();
  {
    root::Root r = open(a);
    refuse_record(r);
    // remove_local has to be false here. With true the rows are kept anyway, and there would be no
    // dropped rows for the rollback to bring back.
    const Result<void> got = selection::exclude(r, names("docs"), false, sync::catch_up);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().to_string().find("injected"), std::string::npos) << got.error().to_string();
  }
  EXPECT_TRUE(written() == before);
}

}  // namespace
}  // namespace tovik::sync_test
