// Two real roots syncing through a tovik-server on loopback, by the sync
// entry: what one root holds reaches the other, and a second sync of an
// unchanged root does nothing; an entry the rules leave out stays out when
// the server moves its folder; a device that may only read keeps its edits
// here; the same file made on both sides becomes one.
#include "engine/sync/sync.h"

#include <algorithm>

#include "server/server_testutil.h"
#include "sync/two_roots.h"

namespace tovik::sync_test {
namespace {

class Round : public TwoRoots {
 public:
  sync::SyncReport sync_of(const std::string& root) {
    auto got = sync::sync(root, sync::SyncOptions{});
    if (!got.ok()) ADD_FAILURE() << got.error().to_string();
    return got.ok() ? std::move(got).take() : sync::SyncReport{};
  }
};

TEST_F(Round, APopulatedRootReachesASecondRoot) {
  make_a();
  write(a, "notes.txt", "hello");
  write(a, "pics/one.jpg", std::string(5000, 'x'));
  const sync::SyncReport first = sync_of(a);
  EXPECT_TRUE(first.outcome.is_synced()) << (first.events.empty() ? "" : first.events[0]);
  EXPECT_GE(first.commits_pushed, 1u);

  make_b();
  const sync::SyncReport second = sync_of(b);
  EXPECT_TRUE(second.outcome.is_synced());
  EXPECT_EQ(read(b, "notes.txt"), "hello");
  EXPECT_EQ(read(b, "pics/one.jpg"), std::string(5000, 'x'));
}

TEST_F(Round, AnEntryLeftOutStaysOutWhenTheServerMovesItsFolder) {
  make_a();
  write(a, ".tovik/ignore", "photos/raw\n");
  write(a, "photos/raw/big.bin", "raw bytes");
  write(a, "photos/keep.txt", "kept");
  ASSERT_TRUE(sync_of(a).outcome.is_synced());

  make_b();
  ASSERT_TRUE(sync_of(b).outcome.is_synced());
  ASSERT_EQ(read(b, "photos/keep.txt"), "kept");
  ASSERT_FALSE(exists(b, "photos/raw"));
  fs::rename(b + "/photos", b + "/pictures");
  ASSERT_TRUE(sync_of(b).outcome.is_synced());

  // The rule no longer matches where the folder goes: the entry is kept out
  // by name, and the user is told how to bring it in.
  const sync::SyncReport moved = sync_of(a);
  EXPECT_TRUE(moved.outcome.is_synced());
  EXPECT_NE(std::find(moved.events.begin(), moved.events.end(),
                      "photos/raw: its folder is moving, and the rule that leaves it out would not match there; it "
                      "stays out, and `tovik include --merge` brings it in"),
            moved.events.end());
  EXPECT_EQ(read(a, "pictures/keep.txt"), "kept");
  EXPECT_EQ(read(a, "pictures/raw/big.bin"), "raw bytes");

  const sync::SyncReport again = sync_of(a);
  EXPECT_TRUE(again.outcome.is_synced());
  EXPECT_EQ(again.commits_pushed, 0u);
  ASSERT_TRUE(sync_of(b).outcome.is_synced());
  EXPECT_FALSE(exists(b, "pictures/raw"));
}

TEST_F(Round, ADeviceThatMayOnlyReadKeepsItsEditHere) {
  make_a();
  write(a, "shared.txt", "from alice");
  ASSERT_TRUE(sync_of(a).outcome.is_synced());

  const std::string c = tmp.path() + "/c";
  fs::create_directory(c);
  make_root(c, "carol", "tablet");
  ASSERT_TRUE(sync_of(c).outcome.is_synced());
  ASSERT_EQ(read(c, "shared.txt"), "from alice");

  write(c, "shared.txt", "carol's edit");
  const sync::SyncReport held = sync_of(c);
  EXPECT_TRUE(held.read_only);
  EXPECT_EQ(held.commits_pushed, 0u);
  EXPECT_TRUE(std::any_of(held.skips.begin(), held.skips.end(), [](const Skip& s) {
    return s.path == "shared.txt" && s.kind == SkipKind::ReadOnly;
  })) << held.skips.size();
  EXPECT_EQ(read(c, "shared.txt"), "carol's edit");

  ASSERT_TRUE(sync_of(a).outcome.is_synced());
  EXPECT_EQ(read(a, "shared.txt"), "from alice");
}

TEST_F(Round, TheSameFileMadeOnBothSidesBecomesOne) {
  make_a();
  write(a, "same.txt", "same bytes");
  ASSERT_TRUE(sync_of(a).outcome.is_synced());

  write(b, "same.txt", "same bytes");
  make_b();
  const sync::SyncReport joined = sync_of(b);
  EXPECT_TRUE(joined.outcome.is_synced());
  EXPECT_EQ(joined.conflicts, 0u);
  EXPECT_EQ(joined.commits_pushed, 0u);

  // Afterwards the file is the server's object here: a quiet sync sends
  // nothing, and an edit goes up as a change of it.
  const sync::SyncReport quiet = sync_of(b);
  EXPECT_TRUE(quiet.outcome.is_synced());
  EXPECT_EQ(quiet.commits_pushed, 0u);
  write(b, "same.txt", "edited on b");
  const sync::SyncReport edited = sync_of(b);
  EXPECT_TRUE(edited.outcome.is_synced());
  EXPECT_EQ(edited.conflicts, 0u);
  // One commit carries the edit; the birth time this disk gave the file,
  // which the server's object does not share, is no change of its own.
  EXPECT_EQ(edited.commits_pushed, 1u);
  EXPECT_EQ(sync_of(b).commits_pushed, 0u);
  ASSERT_TRUE(sync_of(a).outcome.is_synced());
  EXPECT_EQ(read(a, "same.txt"), "edited on b");
}

}  // namespace
}  // namespace tovik::sync_test
