// Reading the server's journal in pages, replaying it onto a tree, the
// history test, and loading the whole base tree from the state.
#include "engine/sync/journal.h"

#include <gtest/gtest.h>

#include "engine/fs/progress.h"
#include "push_testutil.h"

namespace tovik {
namespace {

using namespace push_test;
using push_test::Reply;
using sync::JournalMark;
using server::testing::commit_of;
using server::testing::create;

Op folder(const ObjectId& id, std::string_view name) { return create(id, kRootId, name); }

// Reads the journal after `cursor`; the operations taken, -1 on a failure.
int count_read(const client::Client& c, std::uint64_t& cursor, JournalMark& mark) {
  int ops = 0;
  auto r = sync::read_journal(c, cursor, mark, [&](const Op&, const OpId&) -> Result<void> {
    ++ops;
    return ok();
  });
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? ops : -1;
}

// A server whose pages hold at most three changes, with a burst of eight
// commits: seven folders and, fourth, a commit of no operations.
class Burst : public ::testing::Test {
 protected:
  Burst() : served_(options()) {
    auto c = served_.direct();
    for (int i = 0; i < 8; ++i) {
      std::vector<Op> ops;
      if (i != 3) ops.push_back(folder(ids_.emplace_back(ObjectId::random()), "f" + std::to_string(i)));
      CommitRequest req = commit_of(std::move(ops));
      commits_.push_back(req.op_id);
      auto answer = c.commit(req);
      EXPECT_TRUE(answer.ok() && std::holds_alternative<Committed>(answer->value));
    }
  }
  static server::Options options() {
    server::Options o;
    o.max_page = 3;
    return o;
  }

  Served served_;
  std::vector<ObjectId> ids_;
  std::vector<OpId> commits_;
};

TEST_F(Burst, ReadsEveryPageAndMarksEachChange) {
  auto c = served_.proxied();
  auto p = progress::Progress::create();
  auto installed = progress::install(p);
  std::uint64_t cursor = 0;
  JournalMark mark;
  std::vector<std::pair<ObjectId, OpId>> got;
  ASSERT_TRUE(sync::read_journal(c, cursor, mark, [&](const Op& op, const OpId& change) -> Result<void> {
                got.emplace_back(op.object(), change);
                return ok();
              }).ok());

  EXPECT_EQ(cursor, 8u);
  EXPECT_EQ(mark.last, commits_.back());
  EXPECT_EQ(mark.seen, std::set<OpId>(commits_.begin(), commits_.end()));
  ASSERT_EQ(got.size(), 7u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, ids_[i]);
    EXPECT_EQ(got[i].second, commits_[i < 3 ? i : i + 1]);
  }
  EXPECT_EQ(p->done.load(), 7u);
  // Pages of three: after 0, 3 and 6; the last reaches the head.
  const auto asked = served_.requests_to("/changes");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1].query, "after=3&limit=1000");
  EXPECT_EQ(asked[2].query, "after=6&limit=1000");
}

TEST_F(Burst, ReplaysFromTheMiddleOfAPageOntoATree) {
  auto c = served_.direct();
  // What a device that took the first two changes holds.
  Tree tree;
  std::uint64_t cursor = 0;
  JournalMark mark;
  ASSERT_TRUE(sync::fetch_changes(c, tree, cursor, mark).ok());
  const Tree whole = tree;

  Tree part;
  ASSERT_TRUE(!part.apply(folder(ids_[0], "f0")) && !part.apply(folder(ids_[1], "f1")));
  cursor = 2;
  JournalMark later;
  ASSERT_TRUE(sync::fetch_changes(c, part, cursor, later).ok());
  EXPECT_EQ(cursor, 8u);
  EXPECT_EQ(later.seen.size(), 6u);
  // Same objects and links; revisions are the server's in both.
  EXPECT_EQ(part.nodes().size(), whole.nodes().size());
  for (const ObjectId& id : ids_) {
    ASSERT_NE(part.get_live(id), nullptr);
    EXPECT_EQ(part.get_live(id)->links, whole.get_live(id)->links);
  }
}

TEST_F(Burst, AChangeThatDoesNotReplayStopsAtTheLastWholeChange) {
  auto c = served_.direct();
  // The tree already holds the folder the fifth commit (seq 5) creates.
  Tree tree;
  ASSERT_FALSE(tree.apply(folder(ids_[3], "elsewhere")));
  std::uint64_t cursor = 0;
  JournalMark mark;
  auto r = sync::fetch_changes(c, tree, cursor, mark);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "the server's journal does not replay at seq 5: object " +
                                       ids_[3].to_string() + " already exists");
  EXPECT_EQ(cursor, 4u);
  EXPECT_EQ(mark.last, commits_[3]);
  EXPECT_EQ(mark.seen.size(), 4u);
  // What came before the refusal stays applied.
  EXPECT_NE(tree.get_live(ids_[2]), nullptr);
}

TEST_F(Burst, ACursorAtTheHeadAsksOnceAndTakesNothing) {
  auto c = served_.proxied();
  std::uint64_t cursor = 8;
  JournalMark mark;
  EXPECT_EQ(count_read(c, cursor, mark), 0);
  EXPECT_EQ(cursor, 8u);
  EXPECT_FALSE(mark.last);
  EXPECT_EQ(served_.requests_to("/changes").size(), 1u);
}

TEST(Journal, APageShortOfTheHeadIsFollowedAndAnEmptyPageEndsTheReading) {
  ScriptServer s;
  ChangesResponse first;
  first.head = 9;
  for (std::uint64_t seq : {4, 5}) {
    Change ch;
    ch.seq = seq;
    ch.op_id = OpId::random();
    if (seq == 4) ch.ops.push_back(folder(ObjectId::random(), "a"));
    first.changes.push_back(ch);
  }
  ChangesResponse empty;
  empty.head = 9;
  s.script({Reply::ok(wire::to_json(first)), Reply::ok(wire::to_json(empty))});
  auto c = client_of(s.url(), "token");

  std::uint64_t cursor = 3;
  JournalMark mark;
  EXPECT_EQ(count_read(c, cursor, mark), 1);
  // The change without operations still moves the cursor and the mark.
  EXPECT_EQ(cursor, 5u);
  EXPECT_EQ(mark.last, first.changes[1].op_id);
  const auto asked = s.requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].query, "after=3&limit=1000");
  EXPECT_EQ(asked[1].query, "after=5&limit=1000");
}

// A page that does not read is told as the journal's: the reading error
// with the call it answered; a failure that names its call stays as it is.
TEST(Journal, APageThatDoesNotReadIsToldAsTheJournals) {
  ScriptServer s;
  s.script({Reply::ok("not json"), Reply::ok(R"({"changes":[{"seq":1}],"head":1})"), Reply::status_of(500, "down")});
  auto c = client_of(s.url(), "token");
  for (const std::string& said :
       {std::string("reading the journal: expected ident at line 1 column 2"),
        std::string("reading the journal: missing field `op_id` at line 1 column 21"),
        std::string("reading changes: server answered 500: down")}) {
    std::uint64_t cursor = 0;
    JournalMark mark;
    auto r = sync::read_journal(c, cursor, mark, [](const Op&, const OpId&) -> Result<void> { return ok(); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), said);
  }
}

TEST(Journal, HistoryLost) {
  const OpId op = OpId::random();
  ChangesResponse at;
  at.head = 12;
  Change ch;
  ch.seq = 7;
  ch.op_id = op;
  at.changes.push_back(ch);
  ChangesResponse none;
  none.head = 3;

  struct Case {
    const char* what;
    const ChangesResponse& answer;
    std::uint64_t cursor;
    std::optional<OpId> cursor_op;
    bool lost;
  };
  const Case cases[] = {
      {"a device that never synced", none, 0, std::nullopt, false},
      {"the same change", at, 7, op, false},
      {"the sequence alone without a stored id", at, 7, std::nullopt, false},
      {"another commit at the cursor", at, 7, OpId::random(), true},
      {"another sequence", at, 8, std::nullopt, true},
      {"nothing at the cursor", none, 5, op, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sync::history_lost(c.answer, c.cursor, c.cursor_op).has_value(), c.lost) << c.what;
  }
  EXPECT_EQ(sync::history_lost(none, 5, op).value().rfind(
                "the server no longer has the history this device last saw (sequence 5; it is at "
                "3): was it restored from a backup? Sync is paused and nothing was changed.",
                0),
            0u);
}

TEST(Journal, LoadBaseTreeAppliesTheJournalTaken) {
  Disk disk;
  const ObjectId a = ObjectId::random();
  auto plain = sync::load_base_tree(disk.state(), {});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->base.nodes().size(), 1u);  // the root

  const std::vector<Op> ops = {folder(a, "a")};
  auto with = sync::load_base_tree(disk.state(), ops);
  ASSERT_TRUE(with.ok());
  EXPECT_NE(with->base.get_live(a), nullptr);

  const std::vector<Op> twice = {folder(a, "a"), folder(a, "b")};
  auto refused = sync::load_base_tree(disk.state(), twice);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "object " + a.to_string() + " already exists");
}

}  // namespace
}  // namespace tovik
