// The applier's whole run on a temporary root with a real state file: a
// decided tree applied from an empty folder and onto a folder with every
// kind of difference, failing steps as skips, rows and work records.
#include <gtest/gtest.h>

#include <filesystem>

#include "apply/run_testutil.h"
#include "engine/apply/run.h"
#include "engine/state/record.h"
#include "testutil/as_nobody.h"

namespace tovik::apply {
namespace {

using namespace testing;

// Eight objects are decided and nothing is scanned, so every one is a create. The three nested
// folders carry times one second apart (…001, …002, …003), which lets the checks tell them apart.
// Placing an entry in a folder moves that folder's own mtime, so a time set before the children
// arrive would not survive to the checks.
TEST(ApplierRun, FromAnEmptyFolder) {
  RunRoot r;
  r.decide(id(1), {at(kRootId, "a")}, RunRoot::folder(040755, 1'500'000'001));
  r.decide(id(2), {at(id(1), "b")}, RunRoot::folder(040750, 1'500'000'002));
  r.decide(id(3), {at(id(2), "c")}, RunRoot::folder(040700, 1'500'000'003));
  r.decide(id(4), {at(id(3), "deep.txt")}, r.file("deep", 0100600, 1'600'000'004));
  r.decide(id(5), {at(kRootId, "top.txt")}, r.file("top", 0100644, 1'600'000'005));
  r.decide(id(6), {at(kRootId, "to-top")}, RunRoot::symlink("top.txt"));
  // One object with two links in different folders: one create plus one further link, which is why
  // eight objects count as nine applied steps.
  r.decide(id(7), {at(id(1), "one"), at(id(2), "two")}, r.file("linked"));
  r.decide(id(8), {at(kRootId, "empty")}, r.file(""));

  auto applied = r.runner().run(r.decisions());
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_TRUE(applied->changed.empty());
  EXPECT_TRUE(applied->not_applied.empty());
  EXPECT_FALSE(applied->stopped);
  EXPECT_TRUE(applied->changed_anything);
  EXPECT_EQ(applied->applied, 9u);  // eight creates and one further link

  EXPECT_EQ(read_file(r.path("a/b/c/deep.txt")), "deep");
  EXPECT_EQ(read_file(r.path("top.txt")), "top");
  // read_symlink returns the stored target text without following it, so this checks the link
  // itself and not the file it leads to.
  EXPECT_EQ(std::filesystem::read_symlink(r.path("to-top")).string(), "top.txt");
  EXPECT_EQ(read_file(r.path("a/one")), "linked");
  EXPECT_EQ(read_file(r.path("a/b/two")), "linked");
  EXPECT_EQ(read_file(r.path("empty")), "");
  // Folders end with their decided modes and times, the innermost first.
  EXPECT_EQ(mode_of(r.path("a")), 0755u);
  EXPECT_EQ(mode_of(r.path("a/b")), 0750u);
  EXPECT_EQ(mode_of(r.path("a/b/c")), 0700u);
  EXPECT_EQ(mtime_of(r.path("a")), 1'500'000'001);
  EXPECT_EQ(mtime_of(r.path("a/b")), 1'500'000'002);
  EXPECT_EQ(mtime_of(r.path("a/b/c")), 1'500'000'003);
  EXPECT_EQ(mode_of(r.path("a/b/c/deep.txt")), 0600u);
  EXPECT_EQ(mtime_of(r.path("top.txt")), 1'600'000'005);

  // Rows for every object, agreed with the server, racy since new; no work
  // record is left behind by a clean run.
  auto rows = r.db.load_rows().take();
  // Each row must repeat the decided body and links exactly; this agreement is what later marks
  // the object as the same here and on the server.
  for (std::uint16_t n = 1; n <= 8; ++n) {
    ASSERT_TRUE(rows.contains(id(n))) << n;
    const Row& row = rows.at(id(n));
    ASSERT_TRUE(row.synced.has_value()) << n;
    EXPECT_EQ(row.synced->body, r.decided.at(id(n)).body) << n;
    EXPECT_EQ(row.synced->links, r.decided.at(id(n)).links) << n;
    EXPECT_TRUE(row.racy) << n;
  }
  EXPECT_EQ(rows.at(id(4)).fp.size, 4u);
  EXPECT_TRUE(r.intents().empty());
  // Nothing temporary is left anywhere.
  for (const auto& e : std::filesystem::recursive_directory_iterator(r.tmp.path())) {
    // rfind with start position 0 can match only at the beginning of the name, so npos means the
    // name does not start with the temporary prefix.
    EXPECT_EQ(e.path().filename().string().rfind(".tovik-tmp-", 0), std::string::npos) << e.path();
  }
  // current is keyed by object and not by link, so the file with two names counts once: eight
  // entries, though nine steps were applied.
  EXPECT_EQ(applied->current.size(), 8u);
}

// A decided tree equal to the scanned one must give no steps, no work records and no stored rows.
TEST(ApplierRun, NothingToChange) {
  RunRoot r;
  write_file(r.path("same.txt"), "same");
  CurNodes cur;
  const RevisionBody body = r.file("same");
  r.scanned(cur, id(1), "same.txt", {at(kRootId, "same.txt")}, body.content);
  RevisionBody here = body;
  // The decided body takes its metadata from the scan. The mode and time that r.file puts in need
  // not match those of the file just written, and a difference would turn this into a metadata
  // change.
  here.metadata = cur.at(id(1)).metadata;
  r.decide(id(1), {at(kRootId, "same.txt")}, here);
  auto applied = r.runner(cur).run(r.decisions());
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_EQ(applied->applied, 0u);
  EXPECT_FALSE(applied->changed_anything);
  EXPECT_TRUE(r.intents().empty());
  EXPECT_TRUE(r.db.load_rows().take().empty());
}

// One run mixes a move, removals, new content, a metadata change, a name swap and a create. The
// contents differ from file to file, so reading a path afterwards shows which object ended there.
TEST(ApplierRun, EveryKindOfDifference) {
  RunRoot r;
  std::filesystem::create_directories(r.path("dir"));
  std::filesystem::create_directories(r.path("old/inner"));
  write_file(r.path("moved.txt"), "moved");
  write_file(r.path("gone.txt"), "gone");
  write_file(r.path("changed.txt"), "before");
  write_file(r.path("meta.txt"), "meta");
  write_file(r.path("x"), "xx");
  write_file(r.path("y"), "yyy");
  write_file(r.path("old/inner/f"), "f");
  CurNodes cur;
  r.scanned(cur, id(1), "dir", {at(kRootId, "dir")});
  r.scanned(cur, id(2), "moved.txt", {at(kRootId, "moved.txt")}, r.content_of("moved", false));
  r.scanned(cur, id(3), "gone.txt", {at(kRootId, "gone.txt")}, r.content_of("gone", false));
  r.scanned(cur, id(4), "changed.txt", {at(kRootId, "changed.txt")}, r.content_of("before", false));
  r.scanned(cur, id(5), "meta.txt", {at(kRootId, "meta.txt")}, r.content_of("meta", false));
  r.scanned(cur, id(6), "x", {at(kRootId, "x")}, r.content_of("xx", false));
  r.scanned(cur, id(7), "y", {at(kRootId, "y")}, r.content_of("yyy", false));
  r.scanned(cur, id(8), "old", {at(kRootId, "old")});
  r.scanned(cur, id(9), "old/inner", {at(id(8), "inner")});
  r.scanned(cur, id(10), "old/inner/f", {at(id(9), "f")}, r.content_of("f", false));
  // Decides an object with its scanned content and metadata, so only the links passed in can
  // differ from what is on disk. It reads cur, so the object has to be scanned first; at() throws
  // otherwise.
  auto as_here = [&](std::uint16_t n, std::set<Link> links) {
    RevisionBody b;
    b.content = cur.at(id(n)).content;
    b.metadata = cur.at(id(n)).metadata;
    r.decide(id(n), std::move(links), b);
  };
  as_here(1, {at(kRootId, "dir")});
  as_here(2, {at(id(1), "moved.txt")});                       // moved into a folder
  r.decide(id(4), {at(kRootId, "changed.txt")}, r.file("after, longer"));  // new content
  RevisionBody meta;
  meta.content = cur.at(id(5)).content;
  meta.metadata = cur.at(id(5)).metadata;
  // Content stays as scanned while mode and time change, so the file must still read "meta"
  // afterwards.
  meta.metadata.mode = 0100600;
  meta.metadata.mtime = Timestamp{1'400'000'000, 0};
  r.decide(id(5), {at(kRootId, "meta.txt")}, meta);            // metadata only
  // Neither rename can go first without landing on the other's name, so one file has to step
  // aside. Object 6 holds "xx" and ends at y, object 7 holds "yyy" and ends at x.
  as_here(6, {at(kRootId, "y")});                              // x and y trade names
  as_here(7, {at(kRootId, "x")});
  r.decide(id(11), {at(id(1), "new.txt")}, r.file("new"));     // a new file in a kept folder
  // gone.txt (3) and the whole old/ tree (8, 9, 10) are not decided: removed.

  auto applied = r.runner(cur).run(r.decisions());
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(applied->changed.empty()) << applied->changed.front().display();
  EXPECT_TRUE(applied->not_applied.empty()) << applied->not_applied.front().display();
  EXPECT_EQ(read_file(r.path("dir/moved.txt")), "moved");
  EXPECT_FALSE(std::filesystem::exists(r.path("moved.txt")));
  EXPECT_FALSE(std::filesystem::exists(r.path("gone.txt")));
  EXPECT_FALSE(std::filesystem::exists(r.path("old")));
  EXPECT_EQ(read_file(r.path("changed.txt")), "after, longer");
  EXPECT_EQ(read_file(r.path("meta.txt")), "meta");
  EXPECT_EQ(mode_of(r.path("meta.txt")), 0600u);
  EXPECT_EQ(mtime_of(r.path("meta.txt")), 1'400'000'000);
  EXPECT_EQ(read_file(r.path("x")), "yyy");
  EXPECT_EQ(read_file(r.path("y")), "xx");
  EXPECT_EQ(read_file(r.path("dir/new.txt")), "new");
  // The swap went through the stage folder and left it empty, with no
  // stage record; the clean run left no record at all.
  EXPECT_TRUE(std::filesystem::is_empty(r.path(".tovik/stage")));
  EXPECT_TRUE(r.intents().empty());
  auto rows = r.db.load_rows().take();
  ASSERT_TRUE(rows.contains(id(4)));
  EXPECT_EQ(rows.at(id(4)).content, r.decided.at(id(4)).body.content);
  ASSERT_TRUE(rows.at(id(4)).synced.has_value());
  EXPECT_TRUE(rows.contains(id(11)));
  // Removed objects must leave current too, whether they were a lone file (3) or deep inside a
  // removed tree (10).
  EXPECT_FALSE(applied->current.contains(id(3)));
  EXPECT_FALSE(applied->current.contains(id(10)));
}

TEST(ApplierRun, AFailingStepIsASkipAndTheRestApplies) {
  RunRoot r;
  // Someone else's file sits where the server's new file goes.
  write_file(r.path("taken.txt"), "not ours");
  // The run is given no scanned nodes, so taken.txt is unknown to it when it tries to place object
  // 1. It must leave the existing bytes alone and report the path, and the two other files must
  // still arrive, giving applied 2.
  r.decide(id(1), {at(kRootId, "taken.txt")}, r.file("server's"));
  r.decide(id(2), {at(kRootId, "fine.txt")}, r.file("fine"));
  r.decide(id(3), {at(kRootId, "also.txt")}, r.file("also"));
  auto applied = r.runner().run(r.decisions());
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  ASSERT_EQ(applied->changed.size(), 1u);
  EXPECT_EQ(applied->changed[0].path, "taken.txt");
  EXPECT_EQ(applied->changed[0].kind, SkipKind::KeepsChanging);
  EXPECT_EQ(applied->applied, 2u);
  EXPECT_EQ(read_file(r.path("taken.txt")), "not ours");
  EXPECT_EQ(read_file(r.path("fine.txt")), "fine");
  EXPECT_EQ(read_file(r.path("also.txt")), "also");
  // A run with a skip keeps its arrival records for the next sync; the rows
  // of what did arrive are stored all the same, and the object that could
  // not be placed is held at no place, never taken for deleted here.
  EXPECT_EQ(r.intents("arriving/").size(), 3u);
  auto rows = r.db.load_rows().take();
  EXPECT_TRUE(rows.contains(id(2)));
  EXPECT_TRUE(rows.contains(id(3)));
  ASSERT_TRUE(rows.contains(id(1)));
  EXPECT_EQ(rows.at(id(1)).held, std::set<Link>{});
  // Without synced the row claims no agreement with the server about an object that never arrived.
  EXPECT_FALSE(rows.at(id(1)).synced);
}

TEST(ApplierRun, NotesAreRecordedUnderStableKeys) {
  RunRoot r;
  std::vector<std::pair<ObjectId, std::string>> notes{{id(1), "mode kept"}};
  Decisions d = r.decisions();
  // The decisions hold a pointer to the local vector, so notes has to outlive both runs.
  d.notes = &notes;
  ASSERT_TRUE(r.runner().run(d).ok());
  // Repeating the run with the same note must write the same key again. A key made from a counter
  // or the time would leave two records here instead of one.
  ASSERT_TRUE(r.runner().run(d).ok());
  auto keys = r.intents("note/");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], engine::record::note_key(NoteIntent{id(1), "mode kept"}));
}

TEST(ApplierRun, ARemovalWhoseRowNamesTheLinkIsStoredFirst) {
  RunRoot r;
  write_file(r.path("bye.txt"), "bye");
  CurNodes cur;
  r.scanned(cur, id(1), "bye.txt", {at(kRootId, "bye.txt")}, r.content_of("bye", false));
  Row row;
  row.fp = *cur.at(id(1)).fingerprint;
  row.content = cur.at(id(1)).content;
  Synced s;
  s.body.content = row.content;
  s.links = {at(kRootId, "bye.txt")};
  row.synced = s;
  // The row is put in the map only and nothing here stores it, so finding it in the database later
  // proves that the run wrote it. Object 1 is not decided, which makes its file a removal.
  r.rows[id(1)] = row;
  auto applied = r.runner(cur).run(r.decisions());
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_FALSE(std::filesystem::exists(r.path("bye.txt")));
  auto stored = r.db.load_rows().take();
  ASSERT_TRUE(stored.contains(id(1)));
  // The stored row equals the one given, still naming the link, even though the file is gone when
  // the run ends.
  EXPECT_EQ(stored.at(id(1)), row);
}

TEST(ApplierRun, AnUnlinkOfAFlaggedObjectIsBookkeepingOnly) {
  RunRoot r;
  write_file(r.path("kept.txt"), "kept");
  CurNodes cur;
  r.scanned(cur, id(1), "kept.txt", {at(kRootId, "kept.txt")}, r.content_of("kept", false));
  // With the flag set, leaving the object out of the decided tree drops it from the bookkeeping
  // but must not touch the file.
  cur.at(id(1)).flag = true;
  Row row;
  row.content = cur.at(id(1)).content;
  r.rows[id(1)] = row;
  // Storing the row beforehand makes the last check meaningful: its absence then shows a deletion
  // and not a row that was never there.
  ASSERT_TRUE(r.db.store_rows(state::RowList{{id(1), row}}, {}).ok());
  auto applied = r.runner(cur).run(r.decisions());
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_EQ(read_file(r.path("kept.txt")), "kept");
  EXPECT_FALSE(applied->current.contains(id(1)));
  // The run edits the caller's map in place, so the dropped object disappears here as well as from
  // the database.
  EXPECT_FALSE(r.rows.contains(id(1)));
  EXPECT_FALSE(r.db.load_rows().take().contains(id(1)));
}

// Runs the applier over the root as user nobody (the superuser never needs
// to widen a folder); "" when the run succeeded.
// Everything under the root becomes nobody's, except the folders named in
// `roots`.
std::string run_as_nobody(RunRoot& r, const CurNodes& cur, const Decisions& d,
                          const std::vector<std::string>& roots = {}) {
  // The iterator does not visit the top folder itself, so that gets its own chown after the walk.
  // lchown changes a symlink and not its target.
  std::filesystem::path top(r.tmp.path());
  for (auto it = std::filesystem::recursive_directory_iterator(top); it != decltype(it)(); ++it) {
    (void)::lchown(it->path().c_str(), testutil::kNobody, testutil::kNobody);
  }
  (void)::chown(top.c_str(), testutil::kNobody, testutil::kNobody);
  // This has to follow the walk, which would otherwise hand these folders to nobody again. Only
  // the folder itself goes back to root; what is inside stays nobody's.
  for (const std::string& rel : roots) (void)::chown(r.path(rel).c_str(), 0, 0);
  const std::string report = testutil::as_nobody([&]() -> std::string {
    // The state is opened inside the callback, so the database is used with nobody's rights like
    // the rest of the run.
    auto db = state::State::open(r.tmp / ".tovik/state.sqlite");
    if (!db.ok()) return "state: " + db.error().to_string();
    Applier a(ApplyRoot{&r.root, &r.state_dir, r.prefix, &*db}, cur,
              ApplyInputs{nullptr, {}, {}, &r.rows, nullptr, &r.server});
    auto applied = std::move(a).run(d);
    if (!applied.ok()) return applied.error().to_string();
    // Skips come first, then the stop, then the count: a run without skips reads "applied 1", a
    // halted one ends in "stopped; applied 0". Errors return their own text before any count.
    std::string said;
    for (const Skip& k : applied->not_applied) said += "not applied: " + k.display() + "; ";
    for (const Skip& k : applied->changed) said += "changed: " + k.display() + "; ";
    if (applied->stopped) said += "stopped; ";
    said += "applied " + std::to_string(applied->applied);
    return said;
  });
  return report;
}

TEST(ApplierRun, AReadOnlyFolderGetsAFileAndItsModeBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a part as another user";
  RunRoot r;
  std::filesystem::create_directories(r.path("ro"));
  ::chmod(r.path("ro").c_str(), 0555);
  CurNodes cur;
  // The scan comes after the chmod, so the decided metadata copied from it holds 0555 and the
  // folder itself needs no change.
  r.scanned(cur, id(1), "ro", {at(kRootId, "ro")});
  RevisionBody ro;
  ro.content = Content::dir();
  ro.metadata = cur.at(id(1)).metadata;
  r.decide(id(1), {at(kRootId, "ro")}, ro);
  r.decide(id(2), {at(id(1), "in.txt")}, r.file("in"));
  // Only the file counts as applied; making the folder writable for a moment and setting it back
  // adds nothing to the count.
  EXPECT_EQ(run_as_nobody(r, cur, r.decisions()), "applied 1");
  EXPECT_EQ(read_file(r.path("ro/in.txt")), "in");
  EXPECT_EQ(mode_of(r.path("ro")), 0555u);
  EXPECT_TRUE(r.intents("mode/").empty());
  ::chmod(r.path("ro").c_str(), 0755);
}

// The local entry kept as a conflict copy beside the server's version.
struct CopyCase {
  // Object 2 was edited here while the server has another version. Object 2 takes the server's
  // bytes at doc.txt, and the local bytes move to the conflict name as the new object 3.
  RunRoot r;
  CurNodes cur;
  std::vector<ConflictCopy> copies;
  Decisions d;

  CopyCase() {
    std::filesystem::create_directories(r.path("box"));
    write_file(r.path("box/doc.txt"), "edited here");
    r.scanned(cur, id(1), "box", {at(kRootId, "box")});
    r.scanned(cur, id(2), "box/doc.txt", {at(id(1), "doc.txt")}, r.content_of("edited here", false));
    RevisionBody box;
    box.content = Content::dir();
    box.metadata = cur.at(id(1)).metadata;
    r.decide(id(1), {at(kRootId, "box")}, box);
    r.decide(id(2), {at(id(1), "doc.txt")}, r.file("the server's"));
    RevisionBody mine;
    mine.content = cur.at(id(2)).content;
    mine.metadata = cur.at(id(2)).metadata;
    r.decided[id(3)] = TNode{{at(id(1), "doc (conflict).txt")}, mine, ConflictOf{id(2), RevisionId()}};
    copies.push_back(ConflictCopy{id(2), id(3), {Rename{at(id(1), "doc.txt"), at(id(1), "doc (conflict).txt")}},
                                  RevisionId()});
    d = r.decisions();
    // This points at the member vector, so a CopyCase has to stay where it was built: a copied one
    // would still refer to the first one's list.
    d.copies = &copies;
  }
};

TEST(ApplierRun, ALocalCopyIsKeptBeforeTheServersVersionArrives) {
  CopyCase c;
  auto applied = c.r.runner(c.cur).run(c.d);
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  EXPECT_TRUE(applied->changed.empty());
  EXPECT_TRUE(applied->not_applied.empty());
  EXPECT_EQ(read_file(c.r.path("box/doc (conflict).txt")), "edited here");
  EXPECT_EQ(read_file(c.r.path("box/doc.txt")), "the server's");
  EXPECT_TRUE(applied->changed_anything);
  // The copy's record stays for the finish of the round; its row is there.
  auto copies = c.r.db.load_intents<CopyIntent>("copy/").take();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].second.copy, id(3));
  EXPECT_EQ(copies[0].second.conflict_of.object, id(2));
  ASSERT_EQ(copies[0].second.moves.size(), 1u);
  EXPECT_EQ(name::display_path(copies[0].second.moves[0].to), "box/doc (conflict).txt");
  // A rename keeps the inode, so the record can carry the number scanned for object 2 although the
  // file now belongs to object 3.
  EXPECT_EQ(copies[0].second.ino, c.cur.at(id(2)).fingerprint->ino);
  EXPECT_TRUE(c.r.db.load_rows().take().contains(id(3)));
  EXPECT_TRUE(applied->current.contains(id(3)));
}

TEST(ApplierRun, ALocalCopyThatCannotBeKeptStopsTheRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a part as another user";
  CopyCase c;
  // The folder is root's: nobody can rename in it, nor widen it.
  const std::string report = run_as_nobody(c.r, c.cur, c.d, {"box"});
  EXPECT_NE(report.find("not applied: box/doc.txt: "), std::string::npos) << report;
  // The second search starts one character past the first hit, so finding nothing means exactly
  // one step was reported as not applied.
  EXPECT_EQ(report.find("not applied", report.find("not applied") + 1), std::string::npos) << report;
  // Stopping with nothing applied keeps the server's version from replacing the only copy of the
  // local edit.
  EXPECT_NE(report.find("stopped; applied 0"), std::string::npos) << report;
  EXPECT_EQ(read_file(c.r.path("box/doc.txt")), "edited here");
  EXPECT_FALSE(std::filesystem::exists(c.r.path("box/doc (conflict).txt")));
}

TEST(ApplierRun, OrderingErrorsEndTheRun) {
  RunRoot r;
  std::filesystem::create_directories(r.path("d"));
  write_file(r.path("d/f"), "f");
  CurNodes cur;
  r.scanned(cur, id(1), "d", {at(kRootId, "d")});
  r.scanned(cur, id(2), "d/f", {at(id(1), "f")}, r.content_of("f", false));
  // The folder goes while its child stays under it.
  RevisionBody f;
  f.content = cur.at(id(2)).content;
  f.metadata = cur.at(id(2)).metadata;
  // Object 1 is left undecided and so is to be removed, but its child is decided to stay inside
  // it. The removal waits for the folder to empty, which never happens, so one step is stuck and
  // the run returns an error, not a skip.
  r.decide(id(2), {at(id(1), "f")}, f);
  auto applied = r.runner(cur).run(r.decisions());
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().to_string().rfind("ordering local changes: cannot order the change: 1 step(s) stuck", 0), 0u)
      << applied.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(r.path("d/f")));
}

TEST(SizeText, Units) {
  // Below 1024 the count is printed plainly; above, it is divided and shown with one decimal, so
  // 1536 / 1024 gives 1.5 KiB. TiB is the largest unit, hence 1024.0 TiB for 2^50.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 bytes"},          {1023, "1023 bytes"},        {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},       {1048576, "1.0 MiB"},        {1ull << 30, "1.0 GiB"},
      {1ull << 40, "1.0 TiB"}, {1ull << 50, "1024.0 TiB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(size_text(n), text) << n;
}

TEST(CheckSpace, OneByteTooManyIsRefusedWithTheSizes) {
  // An exact fit is accepted: 4096 + 0 + 8192 = 12288, just what is free.
  EXPECT_TRUE(check_space(4096, 0, 8192, 12288).ok());
  // One byte more needs 12289 of 12288. The message rounds both to 12.0 KiB, so the single byte
  // shows only in the part for chunks.
  auto full = check_space(4096, 1, 8192, 12288);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(),
            "this disk would be full: what comes down needs about 12.0 KiB free here (4.0 KiB of files, 1 bytes "
            "for chunks on their way, 8.0 KiB for this device's records), and 12.0 KiB is free. Nothing was "
            "changed: free some space, or leave folders out with .tovik/ignore or `tovik exclude`, and sync again");
}

}  // namespace
}  // namespace tovik::apply
