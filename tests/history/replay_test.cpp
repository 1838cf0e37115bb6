// Reading the whole journal and replaying the tree as of a sequence, against
// a scripted server: how many pages are asked for, where the replay stops,
// and the errors of a sequence beyond the head and of a journal that does
// not replay.
#include <gtest/gtest.h>

#include "engine/history/export.h"
#include "engine/history/restore.h"
#include "history_testutil.h"

namespace tovik {
namespace {

using namespace history_test;

// Changes 1..n, each creating the folder "f<seq>" at the top.
std::vector<Change> folders(int n) {
  std::vector<Change> out;
  for (int s = 1; s <= n; ++s) out.push_back(change_of(s, {make_dir(s, 0, "f" + std::to_string(s))}));
  return out;
}

TEST(WholeJournal, ReadsEveryPageUntilTheHead) {
  Journal j(folders(2500));
  auto c = j.client();
  auto all = restore::journal(c);
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  ASSERT_EQ(all->size(), 2500u);
  for (std::size_t i = 0; i < all->size(); ++i) ASSERT_EQ((*all)[i].seq, i + 1);
  EXPECT_EQ(j.asked_after(), (std::vector<std::uint64_t>{0, 1000, 2000}));
}

TEST(WholeJournal, AnEmptyJournalIsOneRequest) {
  Journal j({});
  auto c = j.client();
  auto all = restore::journal(c);
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(j.asked_after(), (std::vector<std::uint64_t>{0}));
  for (std::optional<std::uint64_t> at : {std::optional<std::uint64_t>(0), std::optional<std::uint64_t>()}) {
    auto t = export_::tree_at(c, at);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    EXPECT_EQ(t->seq, 0u);
    EXPECT_EQ(t->tree, Tree());
  }
}

TEST(WholeJournal, AFailedPageFailsTheWholeReading) {
  testing::ScriptServer server;
  std::vector<Change> first = folders(1000);
  ChangesResponse page{first, 1500};
  server.script({testing::Reply::ok(wire::to_json(page)), testing::Reply::status_of(500, "down")});
  auto c = client::Client::configure(testing::settings_for(server), client::RetryMode::Never);
  ASSERT_TRUE(c.ok());
  auto all = restore::journal(*c);
  ASSERT_FALSE(all.ok());
  EXPECT_TRUE(all.error().to_string().starts_with("reading changes")) << all.error().to_string();
}

// The tree as of each asked sequence over a journal whose sequences are
// 1..7 and then 12 (head 12), and how far it was read.
TEST(TreeAt, StopsAtTheLastChangeAtOrBeforeTheSequence) {
  std::vector<Change> changes = folders(7);
  changes.push_back(change_of(12, {make_dir(12, 0, "f12")}));
  struct Case {
    std::optional<std::uint64_t> at;
    std::uint64_t seq;
    std::size_t objects;  // besides the root
  };
  for (const Case& k : {Case{0, 0, 0}, Case{3, 3, 3}, Case{10, 7, 7}, Case{12, 12, 8}, Case{{}, 12, 8}}) {
    Journal j(changes);
    auto c = j.client();
    auto t = export_::tree_at(c, k.at);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    EXPECT_EQ(t->seq, k.seq) << k.at.value_or(99);
    EXPECT_EQ(t->tree.nodes().size(), k.objects + 1) << k.at.value_or(99);
    EXPECT_EQ(j.requests(), 1u);
  }
}

TEST(TreeAt, ReadsOnlyThePagesUpToTheSequence) {
  Journal j(folders(2500));
  auto c = j.client();
  auto t = export_::tree_at(c, 1500);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  EXPECT_EQ(t->seq, 1500u);
  EXPECT_EQ(t->tree.nodes().size(), 1501u);
  EXPECT_EQ(j.asked_after(), (std::vector<std::uint64_t>{0, 1000}));
}

TEST(TreeAt, ASequenceBeyondTheHeadIsInTheFuture) {
  Journal j(folders(42));
  auto c = j.client();
  auto t = export_::tree_at(c, 50);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().to_string(), "sequence 50 is in the future: the server is at 42");
  Journal empty({});
  auto e = empty.client();
  t = export_::tree_at(e, 1);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().to_string(), "sequence 1 is in the future: the server is at 0");
}

TEST(TreeAt, ARefusedOperationNamesItsChange) {
  // Change 3's second operation takes a name change 2 already took.
  std::vector<Change> changes = folders(2);
  changes.push_back(change_of(3, {make_dir(30, 0, "g"), make_dir(31, 0, "f2")}));
  Journal j(changes);
  auto c = j.client();
  const std::string refusal = "name already taken in the parent of " + id(31).to_string();
  auto t = export_::tree_at(c, 3);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().to_string().starts_with("the journal does not replay at seq 3: " + refusal))
      << t.error().to_string();
  t = export_::tree_at(c, std::nullopt);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().to_string().starts_with("the server's journal does not replay at seq 3: " + refusal))
      << t.error().to_string();
  // Before the refused change the tree replays.
  t = export_::tree_at(c, 2);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  EXPECT_EQ(t->seq, 2u);
}

}  // namespace
}  // namespace tovik
