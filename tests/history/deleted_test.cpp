// The deleted-items index over scripted journals: what counts as deleted,
// what a folder takes along, the paths and sizes listed, the order, and a
// journal that does not replay.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/history/deleted.h"
#include "engine/history/deleted_cache.h"
#include "history_testutil.h"

namespace tovik {
namespace {

using namespace history_test;

// A change at `seq` made `time` seconds after the first, by `device`.
Change at_time(std::uint64_t seq, std::int64_t time, std::vector<Op> ops, std::string device = "laptop") {
  Change c = change_of(seq, std::move(ops), std::move(device));
  c.time = 1700000000 + time;
  return c;
}

// One listed item in short: path, kind, bytes, files, "gone" when its
// folder went too, and the device.
std::string summary(const deleted::Deleted& d) {
  return name::display_path(d.path) + " " + std::string(kind_text(d.kind)) + " " + std::to_string(d.bytes) + " " +
         std::to_string(d.files) + (d.folder_gone ? " gone " : " ") + d.device_name + " @" + std::to_string(d.seq);
}

// A folder "d" (10) holding "a" (11, 100 bytes) and "b" (12, 20 bytes),
// made at seq 1; a and b unlinked at seq 2, time t, by `device`, and the
// folder at seq 3, time 1000.
std::vector<Change> folder_after_files(std::int64_t t, std::string device) {
  return {at_time(1, 0, {make_dir(10, 0, "d"), make_file(11, 10, "a", 100), make_file(12, 10, "b", 20)}),
          at_time(2, t, {unlink(11, 10, "a"), unlink(12, 10, "b")}, std::move(device)),
          at_time(3, 1000, {unlink(10, 0, "d")})};
}

TEST(DeletedIndex, ListsWhatIsStillDeletedAsOneItemPerDeletion) {
  struct Case {
    const char* what;
    std::vector<Change> journal;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {"a last link unlinked",
       {at_time(1, 0, {make_file(1, 0, "notes.txt", 2048)}), at_time(2, 5, {unlink(1, 0, "notes.txt")})},
       {"notes.txt file 2048 0 laptop @2"}},
      {"linked back",
       {at_time(1, 0, {make_file(1, 0, "a", 3)}), at_time(2, 5, {unlink(1, 0, "a")}),
        at_time(3, 6, {Op::Link{id(1), at(0, "a")}})},
       {}},
      {"one of two hard links unlinked",
       {at_time(1, 0, {make_file(1, 0, "a", 3), Op::Link{id(1), at(0, "b")}}), at_time(2, 5, {unlink(1, 0, "a")})},
       {}},
      {"the last-added hard link becomes the first, then goes too",
       {at_time(1, 0, {make_file(1, 0, "a", 3), Op::Link{id(1), at(0, "b")}, Op::Link{id(1), at(0, "c")}}),
        at_time(2, 5, {unlink(1, 0, "a"), unlink(1, 0, "b")}), at_time(3, 6, {unlink(1, 0, "c")})},
       {"c file 3 0 laptop @3"}},
      {"a move",
       {at_time(1, 0, {make_file(1, 0, "a", 3)}), at_time(2, 5, {Op::Move{id(1), at(0, "a"), at(0, "b")}})},
       {}},
      {"taken along at 600 s", folder_after_files(400, "laptop"), {"d dir 120 2 laptop @3"}},
      {"taken along at a negative difference", folder_after_files(1500, "laptop"), {"d dir 120 2 laptop @3"}},
      {"not at 601 s", folder_after_files(399, "laptop"),
       {"d dir 0 0 laptop @3", "d/a file 100 0 gone laptop @2", "d/b file 20 0 gone laptop @2"}},
      {"not from another device", folder_after_files(1000, "desk"),
       {"d dir 0 0 laptop @3", "d/a file 100 0 gone desk @2", "d/b file 20 0 gone desk @2"}},
      {"after its folder was renamed",
       {at_time(1, 0, {make_dir(10, 0, "d"), make_file(11, 10, "a", 7)}), at_time(2, 5, {unlink(11, 10, "a")}),
        at_time(3, 6, {Op::Move{id(10), at(0, "d"), at(0, "e")}})},
       {"e/a file 7 0 laptop @2"}},
      {"an update changes the size, not the kind",
       {at_time(1, 0, {make_file(1, 0, "a", 3)}),
        at_time(2, 1, {Op::Update{id(1), rev(1), rev(2), file_body(9000), std::nullopt}}),
        at_time(3, 2, {unlink(1, 0, "a")})},
       {"a file 9000 0 laptop @3"}},
      {"newest first, one sequence by path",
       {at_time(1, 0, {make_file(1, 0, "b", 1), make_file(2, 0, "a", 1), make_file(3, 0, "c", 1), make_dir(4, 0, "z"),
                       make_file(5, 4, "x", 1)}),
        at_time(2, 1, {unlink(3, 0, "c")}), at_time(3, 2, {unlink(1, 0, "b"), unlink(2, 0, "a")}),
        at_time(4, 3, {unlink(5, 4, "x")})},
       {"z/x file 1 0 laptop @4", "a file 1 0 laptop @3", "b file 1 0 laptop @3", "c file 1 0 laptop @2"}},
  };
  for (const Case& c : cases) {
    deleted::Index index;
    for (const Change& change : c.journal) {
      auto applied = index.apply(change);
      ASSERT_TRUE(applied.ok()) << c.what << ": " << applied.error().to_string();
    }
    std::vector<std::string> listed;
    for (const deleted::Deleted& d : index.list(0)) listed.push_back(summary(d));
    EXPECT_EQ(listed, c.listed) << c.what;
  }
}

TEST(DeletedIndex, ASinceLaterThanTheDeletionHidesIt) {
  deleted::Index index;
  ASSERT_TRUE(index.apply(at_time(1, 0, {make_file(1, 0, "a", 3)})).ok());
  ASSERT_TRUE(index.apply(at_time(2, 50, {unlink(1, 0, "a")})).ok());
  EXPECT_EQ(index.list(1700000050).size(), 1u);
  EXPECT_TRUE(index.list(1700000051).empty());
  EXPECT_TRUE(deleted::Index().list(0).empty());
}

TEST(DeletedIndex, AJournalThatDoesNotReplayNamesTheChangeAndTheObject) {
  const std::vector<Op> bad = {
      Op::Move{id(7), at(0, "a"), at(0, "b")},  // never created
      unlink(7, 0, "a"),
      unlink(1, 0, "elsewhere"),                // a place it does not have
      Op::Move{id(2), at(0, "gone"), at(0, "b")},  // deleted: no place to move from
  };
  for (const Op& op : bad) {
    deleted::Index index;
    ASSERT_TRUE(index.apply(at_time(1, 0, {make_file(1, 0, "a"), make_file(2, 0, "gone")})).ok());
    ASSERT_TRUE(index.apply(at_time(2, 0, {unlink(2, 0, "gone")})).ok());
    auto applied = index.apply(at_time(9, 0, {op}));
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error().to_string(),
              "the journal does not replay at seq 9: object " + op.object().to_string());
  }
}

TEST(DeletedIndex, UpdatesFromTheServerInPagesAndThenOnlyWhatIsNew) {
  std::vector<Change> changes;
  for (int s = 1; s <= 1500; ++s) changes.push_back(change_of(s, {make_file(s, 0, "f" + std::to_string(s))}));
  changes.push_back(change_of(1501, {unlink(3, 0, "f3")}));
  Journal j(changes);
  auto c = j.client();
  deleted::Index index;
  auto updated = index.update(c);
  ASSERT_TRUE(updated.ok()) << updated.error().to_string();
  EXPECT_EQ(index.head(), 1501u);
  ASSERT_EQ(index.list(0).size(), 1u);
  EXPECT_EQ(index.list(0)[0].id, id(3));
  ASSERT_TRUE(index.update(c).ok());
  EXPECT_EQ(j.asked_after(), (std::vector<std::uint64_t>{0, 1000, 1501}));
}

TEST(DeletedIndex, AFolderTakesAlongThroughFoldersItTakesAlong) {
  deleted::Index index;
  ASSERT_TRUE(index.apply(at_time(1, 0, {make_dir(1, 0, "top"), make_dir(2, 1, "mid"), make_file(3, 2, "f", 5),
                                          make_file(4, 1, "g", 6)}))
                  .ok());
  ASSERT_TRUE(index.apply(at_time(2, 1, {unlink(3, 2, "f"), unlink(2, 1, "mid"), unlink(4, 1, "g"), unlink(1, 0, "top")}))
                  .ok());
  const auto contents = deleted::Index::with_contents(id(1), index.taken_along());
  ASSERT_EQ(contents.size(), 4u);
  EXPECT_EQ(contents[0], id(1));
  EXPECT_EQ(contents[3], id(3));
  const auto listed = index.list(0);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(summary(listed[0]), "top dir 11 2 laptop @2");
  EXPECT_EQ(index.path_of(id(3)), (Path{Name::trusted("top"), Name::trusted("mid"), Name::trusted("f")}));
  EXPECT_EQ(index.path_of(id(99)), std::nullopt);
}

// The daemon's cache: each use reads only what is new, a failed update
// drops the index, and 600 s after the last use (by its clock) the expiry
// thread drops it too.
TEST(DeletedCache, KeepsTheIndexUntilSixHundredSecondsAfterItsLastUse) {
  using namespace std::chrono_literals;
  Journal j({change_of(1, {make_file(1, 0, "a")}), change_of(2, {unlink(1, 0, "a")})});
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);  // seconds on the cache's clock
  deleted::CacheTiming timing;
  timing.now = [now] { return deleted::Cache::Clock::time_point(std::chrono::seconds(now->load())); };
  timing.check = 2ms;
  const auto cache = deleted::Cache::make(timing);
  auto client = [&]() -> Result<client::Client> { return j.client(); };
  std::size_t listed = 0;
  auto list = [&](const client::Client&, deleted::Index& index) -> Result<void> {
    listed = index.list(0).size();
    return ok();
  };
  // The expiry thread looks every 2 ms; a few hundred of its looks pass.
  auto settle = [] { std::this_thread::sleep_for(200ms); };

  ASSERT_TRUE(cache->with(client, list).ok());
  EXPECT_EQ(listed, 1u);
  EXPECT_TRUE(cache->holds());
  *now = 400;
  j.add({make_file(2, 0, "b")});
  j.add({unlink(2, 0, "b")});
  ASSERT_TRUE(cache->with(client, list).ok());
  EXPECT_EQ(listed, 2u);
  EXPECT_EQ(j.asked_after(), (std::vector<std::uint64_t>{0, 2})) << "only what is new";
  *now = 999;
  settle();
  EXPECT_TRUE(cache->holds()) << "599 s after the last use";
  *now = 1000;
  settle();
  EXPECT_FALSE(cache->holds()) << "600 s after the last use";
  ASSERT_TRUE(cache->with(client, list).ok());
  EXPECT_EQ(j.asked_after().back(), 0u) << "rebuilt from the start";

  // A client that cannot be made keeps the index; an update that fails
  // drops it, and the error is the operation's.
  EXPECT_FALSE(cache->with([]() -> Result<client::Client> { return Error::other("no server"); }, list).ok());
  EXPECT_TRUE(cache->holds());
  j.add({unlink(9, 0, "never")});
  auto failed = cache->with(client, list);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "the journal does not replay at seq 5: object " + id(9).to_string());
  EXPECT_FALSE(cache->holds());
}

}  // namespace
}  // namespace tovik
