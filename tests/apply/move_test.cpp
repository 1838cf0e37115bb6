// The move step on real folders: a swap through the stage folder with its
// record, a move that would replace an entry, and inodes kept.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "engine/apply/checks.h"
#include "engine/apply/move.h"
#include "engine/state/record.h"
#include "engine/state/state.h"
#include "engine/state/work_names.h"
#include "apply/apply_testutil.h"
#include "fs/fsops_testutil.h"
#include "protocol/stage.h"

namespace tovik::apply {
namespace {

using namespace applytest;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

struct MoveFixture : ApplyFixture {
  // Stands in for the scan: it takes the fingerprint from the disk as it is now. Call it after the
  // file is written and before any move, since a later write would make the object count as
  // changed.
  void scanned(RunState& a, const ObjectId& o, const std::string& name) {
    auto st = root.stat(name).take();
    CurNode n;
    n.content = Content::file(st.size, Hash());
    n.links.insert(Link(kRootId, nm(name)));
    n.fingerprint = Fingerprint{st.dev, st.ino, st.size, st.mtime, st.ctime, st.btime};
    a.current[o] = n;
  }
};

// A move never replaces an entry, so the swap takes three: a to the stage, b to the freed a, then
// the stage to the freed b.
TEST(MoveStep, SwapThroughTheStageKeepsARecordWhileParked) {
  MoveFixture f;
  write_file(f.tmp / "a", "A");
  write_file(f.tmp / "b", "B");
  struct stat before {};
  ::stat((f.tmp / "a").c_str(), &before);
  RunState a = f.run_state();
  f.scanned(a, id(1), "a");
  f.scanned(a, id(2), "b");
  // The final places. The first move goes only to the stage, so the record's destination "b" has
  // to come from here.
  std::map<ObjectId, TNode> decided;
  decided[id(1)].links = {Link(kRootId, nm("b"))};
  decided[id(2)].links = {Link(kRootId, nm("a"))};
  const Link parked(kRootId, stage::name(id(1), 1));

  ASSERT_TRUE(move_step(a, decided, id(1), Link(kRootId, nm("a")), parked).ok());
  auto intents = f.db.load_intents<StageIntent>("stage/").take();
  ASSERT_EQ(intents.size(), 1u);
  // The record holds the name inside the stage folder, which is the link's name without the stage
  // prefix.
  EXPECT_EQ(intents[0].second.stage, std::string(parked.name.view().substr(stage::kPrefix.size())));
  EXPECT_EQ(intents[0].second.origin, Path{nm("a")});
  EXPECT_EQ(intents[0].second.dest, std::optional<Path>(Path{nm("b")}));

  ASSERT_TRUE(move_step(a, decided, id(2), Link(kRootId, nm("b")), Link(kRootId, nm("a"))).ok());
  ASSERT_TRUE(move_step(a, decided, id(1), parked, Link(kRootId, nm("b"))).ok());
  // The record lasts only while the object is parked; the move out of the stage drops it.
  EXPECT_TRUE(f.db.load_intents<StageIntent>("stage/").take().empty());
  EXPECT_EQ(read_file(f.tmp / "a"), "B");
  EXPECT_EQ(read_file(f.tmp / "b"), "A");
  struct stat after {};
  ::stat((f.tmp / "b").c_str(), &after);
  // The same inode under the new name shows that the file was renamed and not copied.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Neither the old name nor the stage name may stay behind among the links.
  EXPECT_EQ(a.current[id(1)].links, (std::set<Link>{Link(kRootId, nm("b"))}));
  EXPECT_TRUE(a.moved.contains(id(1)));
  // The moves changed the change times; the fingerprints followed, so the
  // objects still count as unchanged for later steps of the run.
  EXPECT_TRUE(check_unchanged(a.current, id(1), f.root, "b").ok());
  EXPECT_TRUE(check_unchanged(a.current, id(2), f.root, "a").ok());
}

TEST(MoveStep, NeverReplacesAnExistingEntry) {
  MoveFixture f;
  write_file(f.tmp / "a", "A");
  write_file(f.tmp / "b", "B");
  RunState a = f.run_state();
  f.scanned(a, id(1), "a");
  // "b" was never scanned, so the refusal has to come from the disk and not from what the run
  // knows.
  auto r = move_step(a, {}, id(1), Link(kRootId, nm("a")), Link(kRootId, nm("b")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, StepError::Kind::Changed);
  EXPECT_EQ(read_file(f.tmp / "a"), "A");
  EXPECT_EQ(read_file(f.tmp / "b"), "B");
  // An object the scan did not record is not moved.
  auto unseen = move_step(a, {}, id(7), Link(kRootId, nm("a")), Link(kRootId, nm("c")));
  ASSERT_FALSE(unseen.ok());
  EXPECT_EQ(unseen.error().text, kNotObserved);
  // The name "c" was free, so only the missing scan record could have stopped this move.
  EXPECT_FALSE(std::filesystem::exists(f.tmp / "c"));
}

}  // namespace
}  // namespace tovik::apply
