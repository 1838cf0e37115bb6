// Creating objects at their first place and removing links, on real folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/apply/checks.h"
#include "engine/apply/create_remove.h"
#include "engine/state/state.h"
#include "engine/state/work_names.h"
#include "apply/apply_testutil.h"
#include "fs/fsops_testutil.h"
#include "protocol/hex.h"

namespace tovik::apply {
namespace {

using namespace applytest;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

// Runs single create and unlink steps against a real temporary root, then checks both the disk and
// the RunState they leave. Creation takes a file's bytes from the chunk spool, or from a temporary
// already listed in a.written, and records the new object in a.current so that later steps accept
// it. Removal works from what a.current says about an entry, so the removal test registers entries
// with scanned() while they are on disk, before changing them. Refused steps are expected to leave
// the user's entry in place.
struct CreateRemoveFixture : ApplyFixture {
  // A file body whose single chunk waits in the spool.
  RevisionBody file(const std::string& bytes) {
    RevisionBody b;
    b.content = spooled_file(bytes);
    // The mode holds the file type as well: 0100000 for a regular file plus the permissions 0644.
    b.metadata.mode = 0100644;
    return b;
  }
  // Plays the scan's part: the entry must already exist, since its present stat becomes the
  // fingerprint. A second call for the same object adds a link and overwrites content and
  // fingerprint, which suits hard links because they share one inode.
  void scanned(RunState& a, const ObjectId& o, const std::string& path, const Link& link) {
    auto parent = fsops::Dir::open(std::filesystem::path(tmp / path).parent_path().string()).take();
    auto st = parent.stat(std::filesystem::path(path).filename().string()).take();
    CurNode& n = a.current[o];
    // Only the size is real; the hash stays at its default, so tests using this must not depend on
    // it.
    n.content = st.kind == fsops::EntryKind::Dir ? Content::dir() : Content::file(st.size, Hash());
    n.links.insert(link);
    n.fingerprint = Fingerprint{st.dev, st.ino, st.size, st.mtime, st.ctime, st.btime};
  }
};

TEST(CreateObject, FilesAndFoldersArePlacedAndRecorded) {
  CreateRemoveFixture f;
  RunState a = f.run_state();
  RevisionBody dir;
  dir.content = Content::dir();
  dir.metadata.mode = 040755;
  ASSERT_TRUE(create_object(a, id(1), Link(kRootId, nm("docs")), dir).ok());
  struct stat st {};
  ASSERT_EQ(::stat((f.tmp / "docs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // its own mode comes with the folder pass
  // The link names its parent by id, so id(1) has to be created before this step.
  ASSERT_TRUE(create_object(a, id(2), Link(id(1), nm("a.txt")), f.file("alpha")).ok());
  EXPECT_EQ(read_file(f.tmp / "docs/a.txt"), "alpha");
  EXPECT_TRUE(a.to_record.contains(id(1)));
  EXPECT_TRUE(a.to_record.contains(id(2)));
  EXPECT_TRUE(a.touched_folders.contains(id(1)));
  // What was created counts as seen by this run's later steps.
  auto docs = f.root.open_dir("docs").take();
  EXPECT_TRUE(check_unchanged(a.current, id(2), docs, "a.txt").ok());
  EXPECT_EQ(f.leftovers("docs"), 0u);
}

TEST(CreateObject, ATakenPlaceIsAChangeAndLeavesNoTemporary) {
  CreateRemoveFixture f;
  write_file(f.tmp / "taken", "user's");
  ::symlink("x", (f.tmp / "link").c_str());
  RunState a = f.run_state();
  auto file = create_object(a, id(1), Link(kRootId, nm("taken")), f.file("server's"));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().kind, StepError::Kind::Changed);
  EXPECT_EQ(read_file(f.tmp / "taken"), "user's");
  RevisionBody link;
  link.content = Content::symlink("target");
  link.metadata.mode = 0120777;
  // The existing link points at x, which is not there, so a check that followed links would find
  // nothing at this place.
  auto l = create_object(a, id(2), Link(kRootId, nm("link")), link);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().kind, StepError::Kind::Changed);
  EXPECT_EQ(std::filesystem::read_symlink(f.tmp / "link").string(), "x");
  RevisionBody dir;
  dir.content = Content::dir();
  EXPECT_FALSE(create_object(a, id(3), Link(kRootId, nm("taken")), dir).ok());
  EXPECT_EQ(f.leftovers(), 0u);
  // A refused create must not enter the object in a.current, or later steps would take it as
  // present.
  EXPECT_FALSE(a.current.contains(id(1)));
}

TEST(CreateObject, APreparedTemporaryIsPlacedWithoutASecondWrite) {
  CreateRemoveFixture f;
  RunState a = f.run_state();
  auto shared = std::make_shared<fsops::Dir>(fsops::Dir::open(f.tmp.path()).take());
  // The name carries the run's prefix, which is what leftovers() counts.
  Temp t(shared, root::temp_name(a.root().temp_prefix));
  t.file = shared->create_new(t.name(), 0600).take();
  ASSERT_TRUE(fsops::write_all(t.file.fd(), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("batched"), 7)).ok());
  t.flushed = true;
  a.written.emplace_back(id(1), std::move(t));
  // A failed write is listed under its object too, and its create step must report that error
  // instead of writing again.
  a.written.emplace_back(id(2), StepError::refused("Permission denied"));
  // The spooled bytes differ from the temporary's, so reading back "batched" shows which source
  // was used.
  ASSERT_TRUE(create_object(a, id(1), Link(kRootId, nm("b")), f.file("unused")).ok());
  EXPECT_EQ(read_file(f.tmp / "b"), "batched");
  auto failed = create_object(a, id(2), Link(kRootId, nm("c")), f.file("unused"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, StepError::Kind::Refused);
  // Both entries are consumed, the placed one and the failed one.
  EXPECT_TRUE(a.written.empty());
  EXPECT_EQ(f.leftovers(), 0u);
}

TEST(UnlinkObject, RemovesOnlyWhatTheScanSaw) {
  CreateRemoveFixture f;
  write_file(f.tmp / "one", "1");
  ::link((f.tmp / "one").c_str(), (f.tmp / "two").c_str());
  write_file(f.tmp / "grows", "x");
  ::mkdir((f.tmp / "dir").c_str(), 0755);
  RunState a = f.run_state();
  f.scanned(a, id(1), "one", Link(kRootId, nm("one")));
  f.scanned(a, id(1), "two", Link(kRootId, nm("two")));
  f.scanned(a, id(2), "grows", Link(kRootId, nm("grows")));
  f.scanned(a, id(3), "dir", Link(kRootId, nm("dir")));

  // One name of two goes; the other is still seen as unchanged.
  ASSERT_TRUE(unlink_object(a, id(1), Link(kRootId, nm("one"))).ok());
  EXPECT_FALSE(std::filesystem::exists(f.tmp / "one"));
  // Removing one name changes the ctime of the shared inode, and ctime is in the fingerprint; the
  // other name must still pass, or its own unlink would be refused.
  EXPECT_TRUE(check_unchanged(a.current, id(1), f.root, "two").ok());
  ASSERT_TRUE(unlink_object(a, id(1), Link(kRootId, nm("two"))).ok());
  EXPECT_FALSE(a.current.contains(id(1)));

  // Appended to after the scan: kept.
  ::usleep(10000);
  // The size goes from 1 to 2 bytes, and the pause lets the timestamps move as well.
  write_file(f.tmp / "grows", "xy");
  auto grown = unlink_object(a, id(2), Link(kRootId, nm("grows")));
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error().text, "the file changed during this sync");
  EXPECT_EQ(read_file(f.tmp / "grows"), "xy");

  // A folder that gained an entry stays.
  write_file(f.tmp / "dir/new", "n");
  auto full = unlink_object(a, id(3), Link(kRootId, nm("dir")));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind, StepError::Kind::Changed);
  EXPECT_TRUE(std::filesystem::exists(f.tmp / "dir/new"));
  ::unlink((f.tmp / "dir/new").c_str());
  // Gaining and losing an entry changed the folder's times, yet an empty folder can still be
  // removed.
  EXPECT_TRUE(unlink_object(a, id(3), Link(kRootId, nm("dir"))).ok());
  EXPECT_FALSE(std::filesystem::exists(f.tmp / "dir"));

  // Not seen by the scan: nothing is removed.
  write_file(f.tmp / "unseen", "u");
  // id(9) has no entry in a.current.
  auto unseen = unlink_object(a, id(9), Link(kRootId, nm("unseen")));
  ASSERT_FALSE(unseen.ok());
  EXPECT_EQ(unseen.error().text, kNotObserved);
  EXPECT_TRUE(std::filesystem::exists(f.tmp / "unseen"));
  EXPECT_EQ(f.leftovers(), 0u);
}

}  // namespace
}  // namespace tovik::apply
