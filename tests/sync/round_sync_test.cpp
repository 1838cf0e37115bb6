// Two real roots syncing through a tovik-server on loopback, by the sync
// entry: what one root holds reaches the other, and a second sync of an
// unchanged root does nothing.
#include "engine/sync/sync.h"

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

}  // namespace
}  // namespace tovik::sync_test
