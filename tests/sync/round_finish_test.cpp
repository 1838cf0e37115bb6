// The finish of a round on a real state file: rows settled against what the
// last pass agreed, the base and cursor stored with them, the round's work
// records dropped, manifests trimmed and the chunk spool emptied.
#include "engine/sync/finish.h"

#include <sys/stat.h>

#include "engine/fs/fsops.h"
#include "engine/state/record.h"
#include "state/state_testutil.h"

namespace tovik::sync_test {
namespace {

using state_test::file_node;
using state_test::meta;
using state_test::oid;
using state_test::row_of;

class Finish : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(::mkdir((file.folder() + "/chunks").c_str(), 0700), 0);
    auto d = fsops::Dir::open(file.folder());
    ASSERT_TRUE(d.ok());
    dir.emplace(std::move(d).take());
  }

  Result<void> finish(std::map<ObjectId, Row>& rows, const std::map<ObjectId, sync::Agreed>& agreed,
                      const Tree::Nodes& old_base, const Tree::Nodes& new_base, std::uint64_t cursor = 7,
                      std::optional<OpId> op = std::nullopt) {
    sync::Finish in;
    in.rows = &rows;
    in.agreed = &agreed;
    in.old_base = &old_base;
    in.new_base = &new_base;
    in.cursor = cursor;
    in.cursor_op = op;
    return sync::finalize(st, *dir, in);
  }

  state_test::StateFile file;
  state::State st = file.open();
  std::optional<fsops::Dir> dir;
};

TEST_F(Finish, RowsAreSettledAgainstWhatThePassAgreed) {
  const Node n1 = file_node(1), n2 = file_node(2), n3 = file_node(3), n4 = file_node(4);
  Row plain = row_of(n1, 1);                 // never agreed: applied set, held links taken
  Row edited = row_of(n2, 2);                // left as it is
  edited.scan.mode = 0600;
  Row incomplete = row_of(n3, 3);            // only its synced part goes
  incomplete.incomplete = true;
  incomplete.synced = Synced{n3.body, n3.links, n3.body.metadata, std::nullopt, false, std::nullopt};
  const Row gone = row_of(n4, 4);            // not agreed: removed
  // Left as they are where the server's node was not taken here: the base
  // node the pass decided against is kept beside the new base, unless an
  // earlier round kept one; a settled object's kept base goes.
  const Node n5 = file_node(5), n6 = file_node(6), n7 = file_node(7);
  const Node n5_there = file_node(15, 9), n6_there = file_node(16, 9), n6_earlier = file_node(36, 3);
  const Row behind = row_of(n5, 5), behind_longer = row_of(n6, 6), caught_up = row_of(n7, 7);
  ASSERT_TRUE(st.put_intent(engine::record::kept_base_key(oid(6)), KeptBase{oid(6), n6_earlier.body, n6_earlier.links})
                  .ok());
  ASSERT_TRUE(st.put_intent(engine::record::kept_base_key(oid(7)), KeptBase{oid(7), n6_earlier.body, n7.links}).ok());
  std::map<ObjectId, Row> rows = {{oid(1), plain}, {oid(2), edited}, {oid(3), incomplete}, {oid(4), gone},
                                  {oid(5), behind}, {oid(6), behind_longer}, {oid(7), caught_up}};
  ASSERT_TRUE(st.store_rows(state::RowList(rows.begin(), rows.end()), {}).ok());

  std::map<ObjectId, sync::Agreed> agreed;
  agreed[oid(1)] = {n1.links, false, std::nullopt};
  agreed[oid(2)] = {n2.links, true, std::nullopt};
  agreed[oid(3)] = {n3.links, false, std::nullopt};
  agreed[oid(5)] = {n5.links, true, n5};
  agreed[oid(6)] = {n6.links, true, n6};
  agreed[oid(7)] = {n7.links, false, std::nullopt};
  const Tree::Nodes old_base;
  const Tree::Nodes new_base = {{oid(1), n1}, {oid(2), n2}, {oid(3), n3},
                                {oid(5), n5_there}, {oid(6), n6_there}, {oid(7), n7}};
  const OpId op = OpId::random();
  ASSERT_TRUE(finish(rows, agreed, old_base, new_base, 7, op).ok());

  Row want1 = plain;
  want1.held = n1.links;
  want1.applied = plain.scan;
  Row want3 = incomplete;
  want3.held = n3.links;
  want3.synced.reset();
  Row want7 = caught_up;
  want7.held = n7.links;
  want7.applied = caught_up.scan;
  const std::map<ObjectId, Row> want = {{oid(1), want1}, {oid(2), edited},        {oid(3), want3},
                                        {oid(5), behind}, {oid(6), behind_longer}, {oid(7), want7}};
  EXPECT_EQ(rows, want);
  EXPECT_EQ(*st.load_rows(), want);
  EXPECT_EQ(st.load_base()->nodes().size(), 7u);  // the six and the root
  // The base is the server's, as the journal after the cursor replays on it.
  EXPECT_EQ(*st.load_base()->find(oid(5)), n5_there);
  const std::vector<std::pair<std::string, KeptBase>> kept = {
      {engine::record::kept_base_key(oid(5)), KeptBase{oid(5), n5.body, n5.links}},
      {engine::record::kept_base_key(oid(6)), KeptBase{oid(6), n6_earlier.body, n6_earlier.links}}};
  EXPECT_EQ(*st.load_intents<KeptBase>(engine::record::kKeptBasePrefix), kept);
  EXPECT_EQ(*st.cursor(), 7u);
  EXPECT_EQ(**st.get("cursor_op"), op.to_string());
}

TEST_F(Finish, DropsTheRoundsRecordsTrimsManifestsAndEmptiesTheSpool) {
  const Node n1 = file_node(1);
  std::map<ObjectId, Row> rows = {{oid(1), row_of(n1)}};
  const Hash kept = n1.body.content.file()->manifest;
  const Hash stale = Hash::of(std::string_view("stale"));
  ASSERT_TRUE(st.put_manifests({{kept, "{}"}, {stale, "{}"}}).ok());
  CopyIntent copy;
  copy.copy = oid(9);
  ASSERT_TRUE(st.put_intent("copy/" + oid(9).to_string(), copy).ok());
  ASSERT_TRUE(st.put_intent("note/x", NoteIntent{oid(1), "a note"}).ok());
  ModeIntent mode;
  mode.mode = 0755;
  ASSERT_TRUE(st.put_intent("mode/" + oid(1).to_string(), mode).ok());
  testutil::write_file(file.folder() + "/chunks/" + std::string(64, 'a'), "x");
  testutil::write_file(file.folder() + "/chunks/" + std::string(64, 'b'), "y");
  // An entry the spool cannot unlink does not stop the others going.
  ASSERT_EQ(::mkdir((file.folder() + "/chunks/stuck").c_str(), 0700), 0);

  std::map<ObjectId, sync::Agreed> agreed = {{oid(1), {n1.links, false, std::nullopt}}};
  const Tree::Nodes base = {{oid(1), n1}};
  ASSERT_TRUE(finish(rows, agreed, base, base).ok());

  EXPECT_EQ(*st.manifest_hashes(), std::set<Hash>{kept});
  EXPECT_TRUE(st.load_intents<CopyIntent>("copy/")->empty());
  EXPECT_TRUE(st.load_intents<NoteIntent>("note/")->empty());
  EXPECT_EQ(st.load_intents<ModeIntent>("mode/")->size(), 1u);
  EXPECT_EQ(*dir->open_dir("chunks")->list(), std::vector<std::string>{"stuck"});
}

TEST_F(Finish, ANothingRoundStillCleansUp) {
  std::map<ObjectId, Row> rows;
  ASSERT_TRUE(st.put_intent("note/y", NoteIntent{oid(2), "left"}).ok());
  testutil::write_file(file.folder() + "/chunks/" + std::string(64, 'c'), "x");
  const Tree::Nodes base;
  ASSERT_TRUE(finish(rows, {}, base, base, 0).ok());
  EXPECT_TRUE(st.load_intents<NoteIntent>("note/")->empty());
  EXPECT_TRUE(dir->open_dir("chunks")->list()->empty());
  EXPECT_FALSE(st.pending().take());
}

TEST_F(Finish, AMissingSpoolIsAnError) {
  ASSERT_EQ(::rmdir((file.folder() + "/chunks").c_str()), 0);
  std::map<ObjectId, Row> rows;
  const Tree::Nodes base;
  EXPECT_FALSE(finish(rows, {}, base, base).ok());
}

}  // namespace
}  // namespace tovik::sync_test
