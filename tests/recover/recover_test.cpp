// Recovery of an interrupted run, record by record: parked objects put back,
// entries of the stage folder without a record, conflict-copy moves, hard
// links brought to the new file, folder modes; and the two outcomes of a
// leftover temporary file.
#include <gtest/gtest.h>

#include "engine/apply/leftovers.h"
#include "engine/apply/recover.h"
#include "protocol/stage.h"
#include "protocol/utf8.h"
#include "recover/recover_testutil.h"

namespace tovik::apply {
namespace {

using namespace recovertest;

// The stage folder holds bare names, so the prefix is cut from the full stage name. The result
// serves both as the file name under ".tovik/stage/" and as the entry of the record, and the two
// must match for recovery to pair them.
std::string entry_of(const ObjectId& o, std::uint64_t n) {
  return std::string(stage::name(o, n).view().substr(stage::kPrefix.size()));
}

// Leaves both halves of a parked object: the bytes in the stage folder and the record saying where
// they belong. A failed ASSERT returns from this helper only, so the calling test would still run
// on.
void park(TestRoot& r, const std::string& entry, const std::string& bytes, Path origin, std::optional<Path> dest) {
  write_file(r / (".tovik/stage/" + entry), bytes);
  StageIntent intent{entry, std::move(origin), std::move(dest)};
  ASSERT_TRUE(r.db->put_intent(engine::record::stage_key(intent), intent).ok());
}

TEST(Recover, NothingToDoLeavesEverythingButProbes) {
  TestRoot r;
  write_file(r / "a", "A");
  write_file(r / ".tovik/arriving-probe", "");
  write_file(r / ".tovik/arriving-probe-17", "");
  write_file(r / ".tovik/arriving-prob", "");  // too short to be a probe
  auto notes = recover(r.at());
  ASSERT_TRUE(notes.ok()) << notes.error().to_string();
  // Removing a probe is not reported; notes are for things the user may have to look for.
  EXPECT_TRUE(notes->empty());
  EXPECT_EQ(read_file(r / "a"), "A");
  EXPECT_FALSE(exists(r / ".tovik/arriving-probe"));
  EXPECT_FALSE(exists(r / ".tovik/arriving-probe-17"));
  EXPECT_TRUE(exists(r / ".tovik/arriving-prob"));
  EXPECT_TRUE(exists(r / ".tovik/state.sqlite"));
}

// The places are tried in order: the origin, then the destination, then a numbered name at the top
// of the root. Objects 1 to 4 each stop at a different point of that search, and no file already
// standing in a place may be overwritten.
TEST(Recover, ParkedFilesGoToTheFirstFreePlace) {
  TestRoot r;
  ::mkdir((r / "d").c_str(), 0755);
  write_file(r / "taken", "user");
  write_file(r / "d/taken", "user");
  // Number 1 is used up for "taken", so object 3 has to come out with number 2, while "x" still
  // starts at 1.
  write_file(r / "taken (recovered from interrupted sync 1)", "earlier");
  // Both places are free here, so this one shows that the origin wins over the destination.
  park(r, entry_of(id(1), 1), "to origin", path({"d", "one"}), path({"two"}));
  park(r, entry_of(id(2), 1), "to dest", path({"taken"}), path({"d", "two"}));
  park(r, entry_of(id(3), 1), "to the top", path({"d", "taken"}), path({"taken"}));
  // The folder "missing" does not exist and there is no destination, so only the top of the root
  // is left. The new name is built from the last part of the origin, "x".
  park(r, entry_of(id(4), 1), "no dest", path({"missing", "x"}), std::nullopt);
  // Already placed by the interrupted run: only the record is left.
  StageIntent done{entry_of(id(5), 1), path({"placed"}), std::nullopt};
  // With a record but no entry in the stage folder there is nothing to move. Recovery must take
  // this as finished work, drop the record and neither fail nor add a note.
  ASSERT_TRUE(r.db->put_intent(engine::record::stage_key(done), done).ok());

  auto notes = recover(r.at());
  ASSERT_TRUE(notes.ok()) << notes.error().to_string();
  EXPECT_EQ(read_file(r / "d/one"), "to origin");
  EXPECT_EQ(read_file(r / "d/two"), "to dest");
  EXPECT_EQ(read_file(r / "taken (recovered from interrupted sync 2)"), "to the top");
  EXPECT_EQ(read_file(r / "x (recovered from interrupted sync 1)"), "no dest");
  EXPECT_EQ(read_file(r / "taken"), "user");
  EXPECT_EQ(read_file(r / "d/taken"), "user");
  // Only the two objects that ended under a recovered name are reported, each by its origin. Going
  // back to the origin or on to the destination is silent. The comparison also fixes the order of
  // the notes.
  EXPECT_EQ(*notes, (std::vector<std::string>{
                        "d/taken could not go back in place after an interrupted sync; it is now at taken (recovered "
                        "from interrupted sync 2)",
                        "missing/x could not go back in place after an interrupted sync; it is now at x (recovered "
                        "from interrupted sync 1)"}));
  EXPECT_TRUE(r.staged().empty());
  EXPECT_TRUE(r.keys<StageIntent>("stage/").empty());
}

TEST(Recover, StageEntriesWithoutARecordSurfaceAtTheTop) {
  TestRoot r;
  const std::string orphan = entry_of(id(9), 3);
  write_file(r / (".tovik/stage/" + orphan), "orphan");
  ::mkdir((r / (".tovik/stage/" + entry_of(id(8), 1))).c_str(), 0755);
  // A parked folder is moved as a whole, so what is inside must arrive with it.
  write_file(r / (".tovik/stage/" + entry_of(id(8), 1) + "/inside"), "kept with its folder");
  // Not of the form the applier makes: never touched.
  write_file(r / ".tovik/stage/notes.txt", "mine");
  write_file(r / ".tovik/stage/0123-1", "short");
  auto notes = recover(r.at());
  ASSERT_TRUE(notes.ok()) << notes.error().to_string();
  EXPECT_TRUE(notes->empty());
  // Without a record the origin is unknown, so the entry's own name follows "recovered-". That
  // keeps two orphans apart.
  EXPECT_EQ(read_file(r / ("recovered-" + orphan)), "orphan");
  EXPECT_EQ(read_file(r / ("recovered-" + entry_of(id(8), 1) + "/inside")), "kept with its folder");
  // The two left are "notes.txt" and "0123-1", whose names do not have the applier's form.
  EXPECT_EQ(r.staged().size(), 2u);
  EXPECT_TRUE(exists(r / ".tovik/stage/notes.txt"));
}

TEST(Recover, AStageRecordOfAnotherFormTouchesNothing) {
  TestRoot r;
  write_file(r / "victim", "keep me");
  // Seen from ".tovik/stage/", this entry leads two folders up to "victim" in the root. Followed
  // as a path, it would move the user's file to "elsewhere"; instead the record is dropped and
  // both places stay as they were.
  StageIntent bad{"../../victim", path({"elsewhere"}), std::nullopt};
  ASSERT_TRUE(r.db->put_intent(engine::record::stage_key(bad), bad).ok());
  auto notes = recover(r.at());
  ASSERT_TRUE(notes.ok()) << notes.error().to_string();
  EXPECT_EQ(read_file(r / "victim"), "keep me");
  EXPECT_FALSE(exists(r / "elsewhere"));
  EXPECT_TRUE(r.keys<StageIntent>("stage/").empty());
}

TEST(Recover, RecoveredNamesStayWithin255BytesOnACharacterBoundary) {
  std::string long_name;
  while (long_name.size() < 300) long_name += "é";  // two bytes each
  // The suffix with a two-digit number takes 37 bytes, which leaves at most 218 of the 255 for the
  // name, or 109 of these two-byte characters. The name is shortened and the suffix stays whole,
  // since the number is what makes it unique.
  const Name n = recovered_name(nm(long_name), 12);
  EXPECT_LE(n.size(), 255u);
  EXPECT_TRUE(utf8::is_valid(n.view()));
  EXPECT_TRUE(n.view().ends_with(" (recovered from interrupted sync 12)"));
  // Bytes that are not UTF-8 are cut where the limit falls.
  const Name raw = recovered_name(nm(std::string(400, '\xff')), 1);
  // Here the suffix takes 36 bytes, so 219 of the 400 raw bytes remain and the limit is met
  // exactly.
  EXPECT_EQ(raw.size(), 255u);
  EXPECT_EQ(recovered_name(nm("short.txt"), 3).bytes(), "short.txt (recovered from interrupted sync 3)");

  // On disk: a long parked name whose places are taken still finds a name.
  TestRoot r;
  std::string on_disk;
  while (on_disk.size() < 250) on_disk += "日";  // three bytes each: 252
  // At 252 bytes the name is valid by itself, but with the 36-byte suffix it would reach 288, so
  // it must be cut before the file can be placed.
  write_file(r / on_disk, "user");
  park(r, entry_of(id(1), 1), "parked", Path{nm(on_disk)}, std::nullopt);
  auto notes = recover(r.at());
  ASSERT_TRUE(notes.ok()) << notes.error().to_string();
  ASSERT_EQ(notes->size(), 1u);
  const Name placed = recovered_name(nm(on_disk), 1);
  EXPECT_EQ(read_file(r / placed.bytes()), "parked");
  EXPECT_EQ(read_file(r / on_disk), "user");
}

TEST(Recover, PendingConflictCopyMovesFinishWhileTheFileIsTheSame) {
  TestRoot r;
  ::mkdir((r / "d").c_str(), 0755);
  write_file(r / "d/report.txt", "mine");
  write_file(r / "other.txt", "replaced since");
  write_file(r / "done.txt", "moved already");
  write_file(r / "done (copy).txt", "moved already");
  // Builds a record from the file as it is on disk now. Device, inode and birth time together
  // identify it, so the file must exist before this is called, and a later change to one of these
  // fields makes the record speak of another file.
  auto copy_of = [&](std::uint8_t n, const std::string& rel, Path from, Path to) {
    const fsops::Stat st = r.stat(rel);
    CopyIntent c;
    c.copy = id(n);
    c.dev = st.dev;
    c.ino = st.ino;
    c.is = CopyIs{ObjectKind::File, st.btime};
    c.moves = {CopyMove{std::move(from), std::move(to)}};
    return c;
  };
  CopyIntent pending = copy_of(1, "d/report.txt", path({"d", "report.txt"}), path({"d", "report (copy).txt"}));
  CopyIntent stale = copy_of(2, "other.txt", path({"other.txt"}), path({"other (copy).txt"}));
  stale.ino += 1000;  // the entry there now is another file
  // Source and target both exist and the identity matches, so only the occupied target holds this
  // move back.
  CopyIntent taken = copy_of(3, "done.txt", path({"done.txt"}), path({"done (copy).txt"}));
  for (const CopyIntent* c : {&pending, &stale, &taken}) {
    ASSERT_TRUE(r.db->put_intent(engine::record::copy_key(*c), *c).ok());
  }
  ::chmod((r / "d").c_str(), 0555);

  auto notes = recover(r.at());
  ASSERT_TRUE(notes.ok()) << notes.error().to_string();
  EXPECT_TRUE(notes->empty());
  EXPECT_EQ(read_file(r / "d/report (copy).txt"), "mine");
  EXPECT_FALSE(exists(r / "d/report.txt"));
  // The folder was read-only when recovery began. Renaming inside it needs write permission, so
  // the mode is lifted for the move and must be back afterwards.
  EXPECT_EQ(mode_of(r / "d"), 0555u);
  EXPECT_EQ(read_file(r / "other.txt"), "replaced since");
  EXPECT_FALSE(exists(r / "other (copy).txt"));
  // An occupied target means neither name is touched: the source is not removed as a duplicate,
  // even though the bytes are equal.
  EXPECT_TRUE(exists(r / "done.txt"));
  // Copy records outlive recovery; its own mode records do not.
  EXPECT_EQ(r.keys<CopyIntent>("copy/").size(), 3u);
  EXPECT_TRUE(r.keys<ModeIntent>("mode/").empty());
}

// A file "a" with further links "b" and "sub/c": `first` is already the new
// file, the others are still the old one, as an interrupted update leaves
// them.
struct HalfRelinked {
  TestRoot r;
  RelinkIntent intent;
  HalfRelinked() {
    ::mkdir((r / "sub").c_str(), 0755);
    write_file(r / "a", "old");
    ::link((r / "a").c_str(), (r / "b").c_str());
    ::link((r / "a").c_str(), (r / "sub/c").c_str());
    // Taken while "a" is still the old file. After the rename below, "a" would give the new inode
    // and the record would describe the wrong file.
    const fsops::Stat old = r.stat("a");
    const Content old_content = r.content("old");
    // The new version is made under its own name and renamed over "a". Writing into "a" directly
    // would change the shared inode, and "b" and "sub/c" would show the new bytes as well.
    write_file(r / "new", "new version");
    ::rename((r / "new").c_str(), (r / "a").c_str());
    intent.first = path({"a"});
    intent.others = {path({"b"}), path({"sub", "c"})};
    // Read after the rename, so this is the inode now at "a". Recovery compares it to learn
    // whether the new file had arrived before the interruption.
    intent.new_ino = ino_of(r / "a");
    // Fingerprint and manifest describe the old file before any edit, which is what lets recovery
    // tell an untouched link from an edited one.
    intent.old = fp_of(old);
    intent.old_manifest = old_content.file()->manifest;
    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(r.db->put_intent(engine::record::relink_key(id(1)), intent).ok());
  }
};

TEST(Recover, HardLinksFollowTheNewFile) {
  HalfRelinked h;
  ::chmod((h.r / "sub").c_str(), 0555);
  auto notes = recover(h.r.at());
  ASSERT_TRUE(notes.ok()) << notes.error().to_string();
  EXPECT_TRUE(notes->empty());
  for (const char* n : {"a", "b", "sub/c"}) EXPECT_EQ(read_file(h.r / n), "new version") << n;
  // Equal bytes could also come from copies; equal inodes show that the names are links to the one
  // new file again.
  EXPECT_EQ(ino_of(h.r / "b"), h.intent.new_ino);
  EXPECT_EQ(ino_of(h.r / "sub/c"), h.intent.new_ino);
  EXPECT_EQ(mode_of(h.r / "sub"), 0555u);
  // The old file was unedited, so nothing had to be set aside and no temporary name may remain.
  EXPECT_TRUE(h.r.temporaries().empty());
  EXPECT_TRUE(h.r.keys<RelinkIntent>("relink/").empty());
  EXPECT_TRUE(h.r.keys<ModeIntent>("mode/").empty());
}

TEST(Recover, AnEditedHardLinkKeepsItsEdit) {
  HalfRelinked h;
  // The old file was edited in place after the interruption, through "b":
  // "sub/c", its other name, shows the edit too.
  write_file(h.r / "b", "edited since");
  auto notes = recover(h.r.at());
  ASSERT_TRUE(notes.ok()) << notes.error().to_string();
  EXPECT_EQ(read_file(h.r / "b"), "new version");
  EXPECT_EQ(read_file(h.r / "sub/c"), "new version");
  // The edit lives on under one aside name, for the next scan to keep.
  std::size_t edits = 0;
  // Each comparison adds 0 or 1. Both "b" and "sub/c" named the edited file, yet exactly one aside
  // name may hold it, or the next scan would find the same edit twice.
  for (const std::string& t : h.r.temporaries()) edits += read_file(h.r / t) == "edited since";
  EXPECT_EQ(edits, 1u);
  EXPECT_TRUE(h.r.keys<RelinkIntent>("relink/").empty());
}

TEST(Recover, ARelinkNotStartedChangesNothing) {
  HalfRelinked h;
  // The new file never reached "a": another inode stands there.
  write_file(h.r / "other", "unrelated");
  ::rename((h.r / "other").c_str(), (h.r / "a").c_str());
  auto notes = recover(h.r.at());
  ASSERT_TRUE(notes.ok()) << notes.error().to_string();
  // With another inode at "a" than the recorded one, there is no new file to link to. The other
  // names keep the old file, and the record is dropped as settled.
  EXPECT_EQ(read_file(h.r / "b"), "old");
  EXPECT_EQ(read_file(h.r / "sub/c"), "old");
  EXPECT_TRUE(h.r.keys<RelinkIntent>("relink/").empty());
}

TEST(Recover, FolderModesArePutBackOnlyOnTheSameFolder) {
  TestRoot r;
  ::mkdir((r / "ro").c_str(), 0755);
  ::mkdir((r / "moved").c_str(), 0755);
  // Records a mode for a folder as it stands now. A shift other than 0 makes the recorded inode
  // differ from the one on disk, as if the folder had been replaced.
  auto record = [&](const char* name, std::uint32_t mode, std::uint64_t ino_shift) {
    const fsops::Stat st = r.stat(name);
    ModeIntent m{{name}, st.dev, st.ino + ino_shift, mode};
    // The key comes from the low byte of the mode: 0555 gives 0x6d and 0500 gives 0x40, so the two
    // records do not overwrite each other.
    ASSERT_TRUE(r.db->put_intent(engine::record::mode_key(id(static_cast<std::uint8_t>(mode & 0xff))), m).ok());
  };
  record("ro", 0555, 0);
  record("moved", 0500, 1);  // the folder there now is another one
  // These names would lead out of the root. The record must be dropped without being followed and
  // without making recovery fail.
  ModeIntent escape{{"..", "x"}, 0, 0, 0};
  ASSERT_TRUE(r.db->put_intent("mode/zz", escape).ok());
  auto notes = recover(r.at());
  ASSERT_TRUE(notes.ok()) << notes.error().to_string();
  EXPECT_EQ(mode_of(r / "ro"), 0555u);
  EXPECT_EQ(mode_of(r / "moved"), 0755u);
  EXPECT_TRUE(r.keys<ModeIntent>("mode/").empty());
}

TEST(Recover, NoteRecordsAreLeftForTheRound) {
  TestRoot r;
  NoteIntent note{id(1), "kept for the commit"};
  ASSERT_TRUE(r.db->put_intent(engine::record::note_key(note), note).ok());
  ASSERT_TRUE(recover(r.at()).ok());
  // Recovery clears its stage, relink and mode records, but a note still has to reach a commit, so
  // deleting it here would lose the message.
  EXPECT_EQ(r.keys<NoteIntent>("note/").size(), 1u);
}

TEST(Recover, AMissingStageFolderFails) {
  TestRoot r;
  ::rmdir((r / ".tovik/stage").c_str());
  // The stage folder of a new root is empty, so rmdir could remove it. Its absence is an error and
  // not taken as "nothing parked".
  auto notes = recover(r.at());
  ASSERT_FALSE(notes.ok());
  EXPECT_NE(notes.error().to_string().find("open the stage folder"), std::string::npos);
}

// -- Leftovers

TEST(Leftovers, AnEditIsKeptUnderAFreeConflictName) {
  TestRoot r;
  ::mkdir((r / "docs").c_str(), 0755);
  const std::string aside = root::aside_name(r.prefix, "report.txt");
  write_file(r / ("docs/" + aside), "edit");
  // The first choice of name is taken, so the kept edit gets " 2" after the day, still inside the
  // parentheses and before the extension.
  write_file(r / "docs/report (conflict laptop 2026-12-17).txt", "earlier conflict");
  auto kept = keep_rescued_temp(r.at(), "laptop", path({"docs"}), aside, nm("report.txt"), "2026-12-17");
  ASSERT_TRUE(kept.ok()) << kept.error().to_string();
  EXPECT_EQ(*kept,
            "docs/report (conflict laptop 2026-12-17 2).txt: an edit made while a sync was replacing or removing "
            "this file; it is kept under this name");
  EXPECT_EQ(read_file(r / "docs/report (conflict laptop 2026-12-17 2).txt"), "edit");
  EXPECT_FALSE(exists(r / ("docs/" + aside)));
}

TEST(Leftovers, ConflictNameForms) {
  struct Case {
    std::vector<std::string> folder;
    std::string name;
    std::string expected;
  };
  // The label goes before the extension, and a leading dot as in ".bashrc" does not begin one.
  // Below a folder ending in ".git" the label is joined with a dot and hyphens, without spaces or
  // parentheses.
  const std::vector<Case> cases = {
      {{}, "Makefile", "Makefile (conflict laptop day)"},
      {{}, ".bashrc", ".bashrc (conflict laptop day)"},
      {{"project.git", "objects"}, "pack", "project.git/objects/pack.conflict-laptop-day"},
      {{}, "x.git", "x (conflict laptop day).git"},  // the leftover's own name does not count
  };
  for (const Case& c : cases) {
    TestRoot r;
    Path folder;
    std::string rel;
    // The path grows one folder at a time, "project.git/" and then "project.git/objects/", so each
    // mkdir finds its parent. It ends in a slash, or stays empty for the root, and a name can be
    // appended directly.
    for (const std::string& n : c.folder) {
      folder.push_back(nm(n));
      rel += n + "/";
      ::mkdir((r / rel).c_str(), 0755);
    }
    const std::string aside = root::aside_name(r.prefix, c.name);
    write_file(r / (rel + aside), "edit");
    auto kept = keep_rescued_temp(r.at(), "laptop", folder, aside, nm(c.name), "day");
    ASSERT_TRUE(kept.ok()) << kept.error().to_string();
    // The colon and space pin the end of the path, so a longer name such as one with a number
    // added would not pass.
    EXPECT_TRUE(kept->starts_with(c.expected + ": ")) << *kept;
    EXPECT_EQ(read_file(r / c.expected), "edit") << c.name;
  }
}

TEST(Leftovers, ReadOnlyFoldersKeepTheirMode) {
  TestRoot r;
  ::mkdir((r / "ro").c_str(), 0755);
  const std::string stale = r.prefix + "0011223344556677";
  const std::string aside = root::aside_name(r.prefix, "notes");
  write_file(r / ("ro/" + stale), "partial");
  write_file(r / ("ro/" + aside), "edit");
  ::chmod((r / "ro").c_str(), 0555);
  // This call and the next each change the read-only folder on their own, so each has to lift the
  // mode and restore it. The checks below cover the state after both, including that no mode
  // record stays behind.
  ASSERT_TRUE(remove_stale_temp(r.at(), path({"ro"}), stale).ok());
  auto kept = keep_rescued_temp(r.at(), "laptop", path({"ro"}), aside, nm("notes"), "day");
  ASSERT_TRUE(kept.ok()) << kept.error().to_string();
  EXPECT_FALSE(exists(r / ("ro/" + stale)));
  EXPECT_EQ(read_file(r / "ro/notes (conflict laptop day)"), "edit");
  EXPECT_EQ(mode_of(r / "ro"), 0555u);
  EXPECT_TRUE(r.keys<ModeIntent>("mode/").empty());
}

TEST(Leftovers, FailuresAreReturned) {
  TestRoot r;
  EXPECT_FALSE(remove_stale_temp(r.at(), path({"absent"}), r.prefix + "00").ok());
  // An empty folder path means the root itself. The folder exists but the file does not, and that
  // too is returned as a failure.
  EXPECT_FALSE(remove_stale_temp(r.at(), {}, r.prefix + "00").ok());
  // A leftover is a name in its folder, never a path through another.
  ::mkdir((r / "d").c_str(), 0755);
  write_file(r / "d/x", "x");
  // The file "d/x" does exist, so the failure comes from the slash in the name and not from a
  // missing file.
  EXPECT_FALSE(remove_stale_temp(r.at(), {}, "d/x").ok());
  EXPECT_TRUE(exists(r / "d/x"));
}

}  // namespace
}  // namespace tovik::apply
