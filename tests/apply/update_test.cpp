// Updating files on disk: metadata in place, new versions exchanged with the
// old ones, hard links following the new inode, local edits kept.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/apply/update.h"
#include "engine/state/record.h"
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

struct UpdateFixture : ApplyFixture {
  Content file(const std::string& bytes) { return spooled_file(bytes); }
  // The object as the scan saw it: its content, its mode and times, its links.
  void scanned(RunState& a, const ObjectId& o, Content content, std::vector<std::string> names) {
    // The object's entry is created here on first use, and place_objects later compares the file
    // on disk with what is stored in it. Call this after the file is written and before any edit
    // that is meant to count as local.
    CurNode& n = a.current[o];
    n.content = std::move(content);
    for (const std::string& name : names) n.links.insert(Link(kRootId, nm(name)));
    // One stat serves all the names because they are expected to be hard links to one inode; at
    // least one name is required.
    auto st = root.stat(names.front()).take();
    n.fingerprint = Fingerprint{st.dev, st.ino, st.size, st.mtime, st.ctime, st.btime};
    // The stat's mode has the permission bits without the file type, so the regular-file bit is
    // added: 0644 becomes 0100644.
    n.metadata.mode = 0100000 | st.mode;
    n.metadata.mtime = st.mtime;
    n.metadata.btime = st.btime;
  }
};

ino_t ino(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

TEST(PlaceObjects, MetadataOnlyKeepsTheInode) {
  UpdateFixture f;
  write_file(f.tmp / "f", "same");
  ::chmod((f.tmp / "f").c_str(), 0644);
  RunState a = f.run_state();
  Content c = f.file("same");
  f.scanned(a, id(1), c, {"f"});
  const ino_t before = ino(f.tmp / "f");
  std::map<ObjectId, TNode> targets;
  // The target reuses the scanned content, so the mode set below, 0644 to 0600, is the only
  // difference and no new version has to be written.
  targets[id(1)].body.content = c;
  targets[id(1)].body.metadata = a.current[id(1)].metadata;
  targets[id(1)].body.metadata.mode = 0100600;
  ASSERT_TRUE(place_objects(a, targets).ok());
  EXPECT_TRUE(a.not_applied.empty());
  EXPECT_TRUE(a.changed.empty());
  struct stat st {};
  ::stat((f.tmp / "f").c_str(), &st);
  // The mask drops the file type bits, so 0100600 compares as 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_ino, before);
  EXPECT_TRUE(a.to_record.contains(id(1)));
}

TEST(PlaceObjects, NewVersionReachesEveryHardLink) {
  {
    UpdateFixture f;
    write_file(f.tmp / "a", "old");
    ::link((f.tmp / "a").c_str(), (f.tmp / "b").c_str());
    ::link((f.tmp / "a").c_str(), (f.tmp / "c").c_str());
    RunState a = f.run_state();
    // All three names go into the object's links, which is how the update learns which entries
    // must follow the new inode.
    f.scanned(a, id(1), f.file("old"), {"a", "b", "c"});
    const ino_t before = ino(f.tmp / "a");
    std::map<ObjectId, TNode> targets;
    targets[id(1)].body.content = f.file("new version");
    targets[id(1)].body.metadata = a.current[id(1)].metadata;
    ASSERT_TRUE(place_objects(a, targets).ok());
    EXPECT_TRUE(a.changed.empty());
    EXPECT_TRUE(a.not_applied.empty());
    for (const char* n : {"a", "b", "c"}) EXPECT_EQ(read_file(f.tmp / n), "new version") << n;
    // Equal bytes alone would also pass if the file were rewritten in place or copied once per
    // name. A new inode shared by all three names rules out both.
    EXPECT_NE(ino(f.tmp / "a"), before);
    EXPECT_EQ(ino(f.tmp / "a"), ino(f.tmp / "b"));
    EXPECT_EQ(ino(f.tmp / "a"), ino(f.tmp / "c"));
    EXPECT_EQ(f.leftovers(), 0u);
    // No relink intent may remain in the database once every link has been moved.
    EXPECT_TRUE(f.db.load_intents<RelinkIntent>("relink/").take().empty());
  }
}

TEST(PlaceObjects, LocalEditsAndUnseenFilesAreKept) {
  UpdateFixture f;
  write_file(f.tmp / "edited", "v1");
  write_file(f.tmp / "unseen", "v1");
  write_file(f.tmp / "gone", "v1");
  RunState a = f.run_state();
  Content v1 = f.file("v1");
  f.scanned(a, id(1), v1, {"edited"});
  f.scanned(a, id(3), v1, {"gone"});
  // Filled in by hand instead of through scanned(), so this object has content and a link but no
  // fingerprint to compare the file with.
  a.current[id(2)].content = v1;
  a.current[id(2)].links.insert(Link(kRootId, nm("unseen")));
  ::usleep(10000);
  // The edit comes after the scan, so the recorded fingerprint is stale: its size is 2 bytes, the
  // file now has 10.
  write_file(f.tmp / "edited", "local edit");
  ::unlink((f.tmp / "gone").c_str());
  std::map<ObjectId, TNode> targets;
  for (std::uint8_t n : {1, 2, 3}) targets[id(n)].body.content = f.file("server v2");
  // The call succeeds although none of the three files is updated: each refusal is reported per
  // object in the run state, not as an error of the run.
  ASSERT_TRUE(place_objects(a, targets).ok());
  EXPECT_EQ(read_file(f.tmp / "edited"), "local edit");
  EXPECT_EQ(read_file(f.tmp / "unseen"), "v1");
  EXPECT_FALSE(std::filesystem::exists(f.tmp / "gone"));
  // Objects 1 and 3 land here, in that order; object 2, without a fingerprint, goes to not_applied
  // instead.
  ASSERT_EQ(a.changed.size(), 2u);
  EXPECT_EQ(a.changed[0].path, "edited");
  EXPECT_NE(a.changed[0].detail->find("the file changed during this sync"), std::string::npos);
  EXPECT_NE(a.changed[1].detail->find("the file vanished"), std::string::npos);
  ASSERT_EQ(a.not_applied.size(), 1u);
  EXPECT_EQ(a.not_applied[0].kind, SkipKind::ReadError);
  EXPECT_EQ(f.leftovers(), 0u);
}

}  // namespace
}  // namespace tovik::apply
