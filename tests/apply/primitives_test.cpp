// The applier's disk primitives on real folders: step errors, places, folders
// opened for writing, entry checks, exchanges, further links and upload reads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "engine/apply/applier.h"
#include "engine/apply/checks.h"
#include "engine/apply/create_remove.h"
#include "engine/apply/places.h"
#include "engine/apply/upload_read.h"
#include "engine/state/record.h"
#include "engine/state/sqlite.h"
#include "engine/state/state.h"
#include "engine/state/work_names.h"
#include "apply/apply_testutil.h"
#include "fs/fsops_testutil.h"
#include "protocol/stage.h"
#include "testutil/as_nobody.h"

namespace tovik::apply {
namespace {

using namespace applytest;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

// A root folder with its ".tovik" folder and an applier over it.
struct PrimitivesFixture : ApplyFixture {
  // A node for the entry at `path` (relative to the root) with its scanned
  // fingerprint.
  CurNode node(const std::string& path, Content content, Link link) {
    CurNode n;
    n.content = std::move(content);
    n.links.insert(std::move(link));
    struct stat st {};
    EXPECT_EQ(::lstat((tmp / path).c_str(), &st), 0) << path;
    n.fingerprint = fingerprint(path);
    return n;
  }
};

TEST(StepErrors, ClassifiesSystemErrors) {
  struct Case {
    int code;
    StepError::Kind kind;
  } cases[] = {
      {EEXIST, StepError::Kind::Changed},  {ENOENT, StepError::Kind::Changed},
      {ENOTEMPTY, StepError::Kind::Changed}, {EPERM, StepError::Kind::Refused},
      {EACCES, StepError::Kind::Refused},  {ETXTBSY, StepError::Kind::Refused},
      {EROFS, StepError::Kind::Refused},   {ENOSPC, StepError::Kind::DiskFull},
      {EDQUOT, StepError::Kind::DiskFull}, {EIO, StepError::Kind::Io},
      {ELOOP, StepError::Kind::Io},
  };
  for (const Case& c : cases) {
    StepError e = StepError::from(Error::os(c.code).context("rename"));
    EXPECT_EQ(e.kind, c.kind) << c.code;
    if (c.kind != StepError::Kind::DiskFull) {
      EXPECT_EQ(e.text, Error::os(c.code).message());
    }
  }
  // An error without a system error number is Io with its text.
  StepError short_read = StepError::from(Error::other("unexpected end of file"));
  EXPECT_EQ(short_read.kind, StepError::Kind::Io);
  EXPECT_EQ(short_read.text, "unexpected end of file");
}

TEST(StepErrors, RecordFailureMakesSkipsOrEndsTheRun) {
  PrimitivesFixture f;
  RunState a = f.run_state();
  const ObjectId obj = ObjectId::parse("00112233445566778899aabbccddeeff").take();

  EXPECT_FALSE(a.record_failure(obj, "a/b", StepError::from(Error::os(EEXIST))));
  ASSERT_EQ(a.changed.size(), 1u);
  EXPECT_EQ(a.changed[0].kind, SkipKind::KeepsChanging);
  EXPECT_EQ(*a.changed[0].detail, "00112233: " + Error::os(EEXIST).message());

  EXPECT_FALSE(a.record_failure(obj, "p", StepError::not_observed()));
  EXPECT_FALSE(a.record_failure(obj, "q", StepError::io(std::string(kNotObserved) + ".")));
  EXPECT_FALSE(a.record_failure(obj, "r", StepError::from(Error::os(EROFS))));
  EXPECT_FALSE(a.record_failure(obj, "s", StepError::cannot_apply("the name is too long for this filesystem", false)));
  ASSERT_EQ(a.not_applied.size(), 4u);
  EXPECT_EQ(a.not_applied[0].kind, SkipKind::ReadError);
  EXPECT_EQ(a.not_applied[1].kind, SkipKind::CannotApply);  // one byte more is not the same text
  EXPECT_EQ(a.not_applied[2].kind, SkipKind::PermissionDenied);
  EXPECT_EQ(a.not_applied[3].kind, SkipKind::CannotApply);
  EXPECT_EQ(*a.not_applied[3].detail, "the name is too long for this filesystem");

  for (int code : {ENOSPC, EDQUOT}) {
    auto end = a.record_failure(obj, "t", StepError::from(Error::os(code)));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->frames().back().text, "this disk is full: nothing was lost; free space and sync again");
    EXPECT_TRUE(end->has_code(code));
  }
  auto fatal = a.record_failure(obj, "u", StepError::fatal(Error::other("state write failed")));
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->to_string(), "state write failed");
}

TEST(Places, StageNamesResolveIntoTheStageFolder) {
  PrimitivesFixture f;
  RunState a = f.run_state();
  const Name staged = stage::name(id(7), 1);
  write_file(f.tmp / (".tovik/stage/" + std::string(staged.view().substr(stage::kPrefix.size()))), "parked");
  auto place = open_stage_name(a, kRootId, staged);
  ASSERT_TRUE(place.ok());
  EXPECT_EQ(place->name, std::string(staged.view().substr(stage::kPrefix.size())));
  EXPECT_TRUE(place->folder.stat(place->name).ok());

  // A name that only begins with the prefix, or a stage name below the root,
  // is an ordinary name.
  for (const char* plain : {".tovik-stage-notes.txt", ".tovik-stage"}) {
    auto p = open_stage_name(a, kRootId, nm(plain));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->name, plain);
  }
  ::mkdir((f.tmp / "dir").c_str(), 0755);
  a.current[id(1)] = f.node("dir", Content::dir(), Link(kRootId, nm("dir")));
  auto below = open_stage_name(a, id(1), staged);
  ASSERT_TRUE(below.ok());
  EXPECT_EQ(below->name, staged.bytes());
}

TEST(Places, OpenFolderOfWalksFirstLinksAndRefusesMissingFolders) {
  PrimitivesFixture f;
  ::mkdir((f.tmp / "a").c_str(), 0755);
  ::mkdir((f.tmp / "a/b").c_str(), 0755);
  write_file(f.tmp / "a/b/file", "x");
  RunState a = f.run_state();
  a.current[id(1)] = f.node("a", Content::dir(), Link(kRootId, nm("a")));
  a.current[id(2)] = f.node("a/b", Content::dir(), Link(id(1), nm("b")));
  auto b = open_folder_of(a, id(2));
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->stat("file").ok());

  auto missing = open_folder_of(a, id(9));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, StepError::Kind::Changed);
  EXPECT_EQ(missing.error().text, "directory " + id(9).to_string() + " is not there");

  // A loop of first links is an error, not a walk without end.
  a.current[id(3)].links.insert(Link(id(4), nm("x")));
  a.current[id(4)].links.insert(Link(id(3), nm("y")));
  auto loop = open_folder_of(a, id(3));
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().kind, StepError::Kind::Fatal);
  EXPECT_FALSE(path_of_link(a.current, Link(id(3), nm("z"))).ok());
}

TEST(Places, PathsFollowFirstLinksAsFarAsTheTreeKnows) {
  CurNodes cur;
  cur[id(1)].links = {Link(kRootId, nm("a")), Link(kRootId, nm("z"))};
  cur[id(2)].links = {Link(id(1), nm("b"))};
  auto p = path_of_link(cur, Link(id(2), nm("c")));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(name::display_path(*p), "a/b/c");
  // A parent missing from the tree ends the walk.
  auto partial = path_of_link(cur, Link(id(8), nm("c")));
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(name::display_path(*partial), "c");

  LinksOf links_of = [&](const ObjectId& o) -> const std::set<Link>* {
    auto it = cur.find(o);
    return it == cur.end() ? nullptr : &it->second.links;
  };
  auto other = decided_path(links_of, id(1), Link(kRootId, nm("a")), cur.size());
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(*other);
  EXPECT_EQ(name::display_path(**other), "z");
  auto none = decided_path(links_of, id(2), Link(id(1), nm("b")), cur.size());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

TEST(Places, RefusesAFolderOnAnotherFilesystem) {
  // The mount comes first: it may move this process into a mount namespace
  // of its own, which folders opened before it would not see.
  testutil::Mount m("tmpfs", "size=65536");
  if (!m.mounted()) GTEST_SKIP() << m.reason();
  PrimitivesFixture f;
  ::mkdir((f.tmp / "mnt").c_str(), 0755);
  // Mount the tmpfs inside the root through a bind of the mounted folder.
  ASSERT_EQ(::mount(m.path().c_str(), (f.tmp / "mnt").c_str(), nullptr, MS_BIND, nullptr), 0);
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{f.tmp / "mnt"};
  ::mkdir((f.tmp / "mnt/inner").c_str(), 0755);
  RunState a = f.run_state();
  a.current[id(1)] = f.node("mnt", Content::dir(), Link(kRootId, nm("mnt")));
  a.current[id(2)] = f.node("mnt/inner", Content::dir(), Link(id(1), nm("inner")));
  for (const ObjectId& o : {id(1), id(2)}) {
    auto r = open_folder_of(a, o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, StepError::Kind::Io);
    EXPECT_EQ(r.error().text, "another filesystem is mounted here; sync does not cross mounts");
  }
  EXPECT_TRUE(open_folder_of(a, kRootId).ok());
}

TEST(OpenForWriting, WidensReadOnlyFoldersAfterRecordingTheirMode) {
  PrimitivesFixture f;
  struct Case {
    const char* name;
    mode_t mode;
    mode_t during;
    bool intent;
  } cases[] = {
      {"ro", 0555, 0755, true},
      {"private", 0700, 0700, false},
      {"setgid", 02555, 02755, true},
  };
  RunState a = f.run_state();
  a.is_superuser = false;
  std::uint8_t n = 1;
  for (const Case& c : cases) {
    ::mkdir((f.tmp / c.name).c_str(), 0700);
    ::chmod((f.tmp / c.name).c_str(), c.mode);
    const ObjectId o = id(n++);
    a.current[o] = f.node(c.name, Content::dir(), Link(kRootId, nm(c.name)));
    auto dir = f.root.open_dir(c.name).take();
    ASSERT_TRUE(a.open_for_writing(o, dir).ok()) << c.name;
    struct stat st {};
    ::stat((f.tmp / c.name).c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, c.during) << c.name;
    const std::string key = engine::record::mode_key(o);
    auto stored = f.db.load_intents<ModeIntent>(key).take();
    ASSERT_EQ(stored.size(), c.intent ? 1u : 0u) << c.name;
    if (c.intent) {
      ModeIntent expect{{c.name}, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint32_t>(c.mode)};
      EXPECT_EQ(stored[0].first, key);
      EXPECT_EQ(stored[0].second, expect);
      EXPECT_EQ(a.opened.at(o), c.mode);
    }
    ::chmod((f.tmp / c.name).c_str(), 0755);
  }
  // A folder is opened once per run: a second call writes nothing.
  ASSERT_TRUE(f.db.drop_intent(engine::record::mode_key(id(1))).ok());
  ::chmod((f.tmp / "ro").c_str(), 0555);
  auto again = f.root.open_dir("ro").take();
  ASSERT_TRUE(a.open_for_writing(id(1), again).ok());
  EXPECT_TRUE(f.db.load_intents<ModeIntent>(engine::record::mode_key(id(1))).take().empty());
  ::chmod((f.tmp / "ro").c_str(), 0755);
}

TEST(OpenForWriting, SuperuserAndStateFailures) {
  PrimitivesFixture f;
  ::mkdir((f.tmp / "ro").c_str(), 0555);
  RunState a = f.run_state();
  a.is_superuser = true;
  auto dir = f.root.open_dir("ro").take();
  ASSERT_TRUE(a.open_for_writing(id(1), dir).ok());
  EXPECT_TRUE(f.db.load_intents<ModeIntent>("mode/").take().empty());
  struct stat st {};
  ::stat((f.tmp / "ro").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0555u);

  // The intent is written before the mode changes: no intent, no change.
  a.is_superuser = false;
  ASSERT_TRUE(f.db.db().exec("PRAGMA query_only = 1").ok());
  auto failed = a.open_for_writing(id(1), dir);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, StepError::Kind::Fatal);
  ::stat((f.tmp / "ro").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  ::chmod((f.tmp / "ro").c_str(), 0755);
}

// As another user than the superuser: a read-only folder of someone else
// cannot be opened for writing (the refusal is a skip, the mode stays and
// its record waits for recovery to find the mode unchanged), while the
// user's own read-only folder is; an entry cannot be made in a folder the
// user may not write.
TEST(OpenForWriting, RefusedAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders another user cannot change";
  PrimitivesFixture f;
  ASSERT_EQ(::chmod(f.tmp.path().c_str(), 0755), 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(f.tmp / ".tovik"))
    ASSERT_EQ(::lchown(e.path().c_str(), testutil::kNobody, testutil::kNobody), 0) << e.path();
  ASSERT_EQ(::chown((f.tmp / ".tovik").c_str(), testutil::kNobody, testutil::kNobody), 0);
  ::mkdir((f.tmp / "theirs").c_str(), 0555);
  ::mkdir((f.tmp / "shared").c_str(), 0755);
  ::mkdir((f.tmp / "mine").c_str(), 0555);
  ASSERT_EQ(::chown((f.tmp / "mine").c_str(), testutil::kNobody, testutil::kNobody), 0);
  const ObjectId theirs = id(1), shared = id(2), mine = id(3), created = id(4);
  CurNodes current;
  current[theirs] = f.node("theirs", Content::dir(), Link(kRootId, nm("theirs")));
  current[shared] = f.node("shared", Content::dir(), Link(kRootId, nm("shared")));
  current[mine] = f.node("mine", Content::dir(), Link(kRootId, nm("mine")));
  RevisionBody body;
  body.content = f.spooled_file("new file");
  body.metadata.mode = 0100644;

  const std::string report = testutil::as_nobody([&]() -> std::string {
    std::string bad;
    auto db = state::State::open(f.tmp / ".tovik/state.sqlite");
    if (!db.ok()) return "state: " + db.error().to_string();
    RunState a(ApplyRoot{&f.root, &f.state_dir, f.prefix, &*db}, current);
    a.is_superuser = false;

    auto dir = f.root.open_dir("theirs").take();
    auto refused = a.open_for_writing(theirs, dir);
    if (refused.ok() || refused.error().kind != StepError::Kind::Refused) bad += "theirs opened; ";
    if (a.opened.contains(theirs)) bad += "theirs counted as opened; ";
    if (!refused.ok() && a.record_failure(theirs, "theirs", std::move(refused.error())).has_value())
      bad += "a refusal ended the run; ";
    if (a.not_applied.size() != 1 || a.not_applied[0].kind != SkipKind::PermissionDenied)
      bad += "no permission skip; ";

    auto own = f.root.open_dir("mine").take();
    if (!a.open_for_writing(mine, own).ok()) bad += "mine not opened; ";

    auto made = create_object(a, created, Link(shared, nm("new")), body);
    if (made.ok() || made.error().kind != StepError::Kind::Refused) bad += "created in a folder of root's; ";
    return bad;
  });
  EXPECT_EQ(report, "");

  struct stat st {};
  ::stat((f.tmp / "theirs").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  ::stat((f.tmp / "mine").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  auto intents = f.db.load_intents<ModeIntent>("mode/").take();
  ASSERT_EQ(intents.size(), 2u);
  for (const auto& [key, intent] : intents) EXPECT_EQ(intent.mode, 0555u) << key;
  EXPECT_EQ(f.leftovers("shared"), 0u);
  EXPECT_FALSE(std::filesystem::exists(f.tmp / "shared/new"));
  ::chmod((f.tmp / "theirs").c_str(), 0755);
}

TEST(EntryChecks, OnlyTheScannedEntryPasses) {
  PrimitivesFixture f;
  write_file(f.tmp / "f", "one");
  RunState a = f.run_state();
  a.current[id(1)] = f.node("f", Content::file(3, Hash()), Link(kRootId, nm("f")));
  EXPECT_TRUE(check_unchanged(a.current, id(1), f.root, "f").ok());
  EXPECT_TRUE(matches_scan(a.current, id(1), f.root, "f"));

  // Not in the map, or without a fingerprint: never touched.
  CurNode no_fp;
  no_fp.content = Content::file(3, Hash());
  a.current[id(2)] = no_fp;
  for (const ObjectId& o : {id(2), id(3)}) {
    auto r = check_unchanged(a.current, o, f.root, "f");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, StepError::Kind::Io);
    EXPECT_EQ(r.error().text, kNotObserved);
  }

  // A change of mode alone moves the change time.
  ::usleep(10000);
  ::chmod((f.tmp / "f").c_str(), 0600);
  auto ctime_only = check_unchanged(a.current, id(1), f.root, "f");
  ASSERT_FALSE(ctime_only.ok());
  EXPECT_EQ(ctime_only.error().kind, StepError::Kind::Changed);
  EXPECT_EQ(ctime_only.error().text, "the file changed during this sync");
  EXPECT_TRUE(matches_scan(a.current, id(1), f.root, "f"));

  // A birth time where the fingerprint has none counts as changed.
  a.current[id(1)] = f.node("f", Content::file(3, Hash()), Link(kRootId, nm("f")));
  auto with_btime = a.current[id(1)];
  if (with_btime.fingerprint->btime) {
    a.current[id(1)].fingerprint->btime.reset();
    EXPECT_FALSE(check_unchanged(a.current, id(1), f.root, "f").ok());
    a.current[id(1)] = with_btime;
  }

  // A link planted in the file's place, and a vanished file.
  ::unlink((f.tmp / "f").c_str());
  auto vanished = check_unchanged(a.current, id(1), f.root, "f");
  ASSERT_FALSE(vanished.ok());
  EXPECT_EQ(vanished.error().text, "the file vanished");
  ::symlink("elsewhere", (f.tmp / "f").c_str());
  EXPECT_FALSE(check_unchanged(a.current, id(1), f.root, "f").ok());
  EXPECT_FALSE(matches_scan(a.current, id(1), f.root, "f"));

  // A folder is not compared, as long as it was scanned.
  ::mkdir((f.tmp / "d").c_str(), 0755);
  a.current[id(4)] = f.node("d", Content::dir(), Link(kRootId, nm("d")));
  write_file(f.tmp / "d/new", "x");
  EXPECT_TRUE(check_unchanged(a.current, id(4), f.root, "d").ok());
}

TEST(Exchanges, SwapsTwoEntriesAtomicallyOrThroughAnAsideLink) {
  for (bool atomic : {true, false}) {
    PrimitivesFixture f;
    write_file(f.tmp / "a", "A");
    write_file(f.tmp / "b", "B");
    auto swapped = swap_names(f.prefix, f.root, "a", "b", atomic);
    ASSERT_TRUE(swapped.ok());
    EXPECT_TRUE(*swapped);
    EXPECT_EQ(read_file(f.tmp / "a"), "B");
    EXPECT_EQ(read_file(f.tmp / "b"), "A");
    EXPECT_EQ(f.root.list().take(), (std::vector<std::string>{".tovik", "a", "b"}));
  }
  // A file and a folder exchange too.
  PrimitivesFixture f;
  write_file(f.tmp / "file", "F");
  ::mkdir((f.tmp / "dir").c_str(), 0755);
  auto mixed = swap_names(f.prefix, f.root, "file", "dir");
  ASSERT_TRUE(mixed.ok());
  EXPECT_TRUE(std::filesystem::is_directory(f.tmp / "file"));
  EXPECT_EQ(read_file(f.tmp / "dir"), "F");
  // Without an atomic exchange a folder cannot be hard-linked aside:
  // nothing is exchanged and nothing changes.
  auto refused = swap_names(f.prefix, f.root, "dir", "file", false);
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(*refused);
  EXPECT_TRUE(std::filesystem::is_directory(f.tmp / "file"));
  EXPECT_EQ(read_file(f.tmp / "dir"), "F");
  // A missing entry is the error of the exchange, without the fallback.
  auto missing = swap_names(f.prefix, f.root, "dir", "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().has_code(ENOENT));
}

TEST(Links, AFurtherNameForAnUnchangedFile) {
  PrimitivesFixture f;
  write_file(f.tmp / "f", "data");
  ::mkdir((f.tmp / "d").c_str(), 0755);
  RunState a = f.run_state();
  a.current[id(1)] = f.node("f", Content::file(4, Hash()), Link(kRootId, nm("f")));
  a.current[id(2)] = f.node("d", Content::dir(), Link(kRootId, nm("d")));
  ASSERT_TRUE(link_object(a, id(1), Link(id(2), nm("g"))).ok());
  struct stat s1 {}, s2 {};
  ::stat((f.tmp / "f").c_str(), &s1);
  ::stat((f.tmp / "d/g").c_str(), &s2);
  EXPECT_EQ(s1.st_ino, s2.st_ino);
  EXPECT_EQ(a.current[id(1)].links.size(), 2u);
  EXPECT_TRUE(a.touched_folders.contains(id(2)));
  EXPECT_TRUE(a.moved.contains(id(1)));
  // The new link moved the change time, which the fingerprint follows.
  EXPECT_TRUE(check_unchanged(a.current, id(1), f.root, "f").ok());

  // An existing name is a collision; an edited file gets no link.
  auto taken = link_object(a, id(1), Link(id(2), nm("g")));
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().kind, StepError::Kind::Changed);
  ::usleep(10000);
  write_file(f.tmp / "f", "edited");
  auto edited = link_object(a, id(1), Link(kRootId, nm("h")));
  ASSERT_FALSE(edited.ok());
  EXPECT_EQ(edited.error().text, "the file changed during this sync");
  EXPECT_FALSE(std::filesystem::exists(f.tmp / "h"));
  auto absent = link_object(a, id(9), Link(kRootId, nm("h")));
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().text, "the file to link is not there");
}

TEST(Links, NameFailuresAreExplained) {
  PrimitivesFixture f;
  write_file(f.tmp / "x", "");
  EXPECT_EQ(name_failure(f.root, "x", Error::os(EEXIST)).kind, StepError::Kind::Changed);
  StepError too_long = name_failure(f.root, "n", Error::os(ENAMETOOLONG));
  EXPECT_EQ(too_long.kind, StepError::Kind::CannotApply);
  EXPECT_EQ(too_long.text, "the name is too long for this filesystem");
  EXPECT_FALSE(too_long.same_name);
  StepError bytes = name_failure(f.root, "n", Error::os(EILSEQ));
  EXPECT_EQ(bytes.text, "this filesystem refuses this name's bytes");
  EXPECT_EQ(name_failure(f.root, "n", Error::os(EACCES)).kind, StepError::Kind::Refused);

  // A file system that folds letter case takes "README.TXT" for the
  // "Readme.txt" already here: the step says which entry holds the name.
  write_file(f.tmp / "Readme.txt", "");
  const platform::FoldRule fold = platform::fold_ascii_case;
  StepError same = name_failure(f.root, "README.TXT", Error::os(EEXIST), &fold);
  EXPECT_EQ(same.kind, StepError::Kind::CannotApply);
  EXPECT_TRUE(same.same_name);
  EXPECT_EQ(same.text, "`Readme.txt` here is the same name to this filesystem");
  // No entry answers to it under the rule, or the disk does not fold: the
  // name was taken and freed again, a change like any other.
  EXPECT_EQ(name_failure(f.root, "OTHER.TXT", Error::os(EEXIST), &fold).kind, StepError::Kind::Changed);
  EXPECT_EQ(name_failure(f.root, "README.TXT", Error::os(EEXIST)).kind, StepError::Kind::Changed);
}

TEST(UploadReads, OnlyBytesThatStillHaveTheChunksHash) {
  PrimitivesFixture f;
  ::mkdir((f.tmp / "d").c_str(), 0755);
  write_file(f.tmp / "d/f", "hello world");
  CurNodes cur;
  cur[id(1)].content = Content::dir();
  cur[id(1)].links.insert(Link(kRootId, nm("d")));
  cur[id(2)].content = Content::file(11, Hash());
  cur[id(2)].links.insert(Link(id(1), nm("f")));
  const ChunkRef world{Hash::of(std::string_view("world")), 5};
  auto bytes = read_for_upload(f.root, cur, id(2), 6, world);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "world");
  const ChunkRef empty{Hash::of(std::string_view("")), 0};
  EXPECT_EQ(read_for_upload(f.root, cur, id(2), 0, empty), std::optional<std::string>(""));

  EXPECT_FALSE(read_for_upload(f.root, cur, id(2), 7, world));   // another range
  EXPECT_FALSE(read_for_upload(f.root, cur, id(2), 8, world));   // past the end
  EXPECT_FALSE(read_for_upload(f.root, cur, id(9), 6, world));   // no such object
  write_file(f.tmp / "d/f", "hello WORLD");
  EXPECT_FALSE(read_for_upload(f.root, cur, id(2), 6, world));   // edited
  std::filesystem::remove_all(f.tmp / "d");
  EXPECT_FALSE(read_for_upload(f.root, cur, id(2), 6, world));   // folder gone
}

TEST(WorkNames, AsideNamesFitAndCutOnCharacters) {
  const std::string prefix = root::temp_prefix("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(prefix.size(), 44u);
  EXPECT_EQ(root::temp_name(prefix).size(), 60u);
  EXPECT_EQ(root::aside_name(prefix, std::string(200, 'a')).size(), 143u);
  EXPECT_EQ(root::aside_name(prefix, "short").size(), 44u + 6 + 17 + 5);
  // 76 bytes of room: a name of three-byte characters is cut to 75 bytes.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xe2\x82\xac";
  const std::string cut = root::aside_name(prefix, wide);
  EXPECT_EQ(cut.size(), 142u);
  // Dots and blanks at the end of a cut part go.
  std::string dotted = std::string(74, 'a') + ". tail";
  EXPECT_EQ(root::aside_name(prefix, dotted).substr(67), std::string(74, 'a'));
}

}  // namespace
}  // namespace tovik::apply
