// Local steps and push operations from the merged tree, what a pushed batch
// settles, the description of an operation and the bookkeeping of a refused
// commit.
#include "engine/sync/steps.h"
#include "engine/apply/current_nodes.h"

#include <gtest/gtest.h>

#include "engine/state/state.h"
#include "fs/fsops_testutil.h"
#include "protocol/stage.h"
#include "protocol/tree.h"
#include "sync_testutil.h"

namespace tovik {
namespace {

using namespace sync_test;

// The mode is octal and defaults to 0644, so two bodies made without one differ in their content
// only.
RevisionBody body(Content c, std::uint32_t m = 0644) { return {std::move(c), mode(m)}; }

// Builds the tree straight from its nodes, without applying operations, so a test can start from
// states such as an object with no link.
Tree server_of(std::initializer_list<std::pair<const ObjectId, Node>> nodes) {
  return Tree::from_nodes(Tree::Nodes(nodes));
}
// The revision carries the same number as the object, which is why the expected operations on
// object 1 name rev(1) as the one they replace.
std::pair<const ObjectId, Node> node(int n, RevisionBody b, std::set<Link> links) {
  return {id(n), Node{rev(n), std::move(b), std::move(links)}};
}
// A node of the merged tree has no revision, since the new one is only made when the push is
// built.
std::pair<const ObjectId, TNode> tnode(int n, RevisionBody b, std::set<Link> links,
                                       std::optional<ConflictOf> conflict = std::nullopt) {
  return {id(n), TNode{std::move(links), std::move(b), conflict}};
}
// Fills in the tree alone and leaves the other parts of Merged at their defaults.
Merged merged_of(std::initializer_list<std::pair<const ObjectId, TNode>> nodes) {
  Merged m;
  m.tree = std::map<ObjectId, TNode>(nodes);
  return m;
}

// The operations with their new revisions blanked, for comparison.
std::vector<Op> blanked(std::vector<Op> ops) {
  // New revision ids are made while the push is built and can't be known beforehand. The revision
  // an update is based on is not blanked, so the tests still compare it.
  for (Op& op : ops) {
    if (auto* c = std::get_if<Op::Create>(&op.value)) c->revision = RevisionId();
    if (auto* u = std::get_if<Op::Update>(&op.value)) u->revision = RevisionId();
  }
  return ops;
}
// On failure the test is marked failed and an empty list returned, so callers can compare the
// result without looking into an error.
std::vector<Op> push(const Tree& server, const Merged& m) {
  auto ops = sync::remote_ops(server, m);
  EXPECT_TRUE(ops.ok()) << (ops.ok() ? "" : ops.error().to_string());
  return ops.ok() ? blanked(std::move(*ops)) : std::vector<Op>{};
}

TEST(RemoteOps, EditedHereOnlyIsOneUpdateOnTheServersRevision) {
  // file(1) and file(2) have the same hash and differ in size, which is enough to make them
  // different contents.
  const Tree server = server_of({node(1, body(file(1)), {at(0, "f")})});
  const auto ops = push(server, merged_of({tnode(1, body(file(2)), {at(0, "f")})}));
  const std::vector<Op> want = {Op::Update{id(1), rev(1), RevisionId(), body(file(2)), std::nullopt}};
  EXPECT_EQ(ops, want);
  // Metadata alone differs: an update too; nothing differs: nothing.
  EXPECT_EQ(push(server, merged_of({tnode(1, body(file(1), 0755), {at(0, "f")})})).size(), 1u);
  // The same body and the same link give an empty push, so a round without changes sends nothing.
  EXPECT_TRUE(push(server, merged_of({tnode(1, body(file(1)), {at(0, "f")})})).empty());
}

TEST(RemoteOps, RenamedAndEditedIsAMoveThenAnUpdate) {
  const Tree server = server_of({node(1, body(file(1)), {at(0, "old")})});
  const auto ops = push(server, merged_of({tnode(1, body(file(2)), {at(0, "new")})}));
  // The move comes first and makes no new revision, so the update after it is still based on
  // rev(1).
  const std::vector<Op> want = {Op::Move{id(1), at(0, "old"), at(0, "new")},
                                Op::Update{id(1), rev(1), RevisionId(), body(file(2)), std::nullopt}};
  EXPECT_EQ(ops, want);
}

TEST(RemoteOps, SwapGoesThroughAStageLinkAsScheduled) {
  const Tree server = server_of({node(1, body(file(1)), {at(0, "x")}), node(2, body(file(2)), {at(0, "y")})});
  const auto ops = push(server, merged_of({tnode(1, body(file(1)), {at(0, "y")}),
                                           tnode(2, body(file(2)), {at(0, "x")})}));
  // Neither move can go first, because each target name is taken by the other object. Object 1
  // therefore waits under a stage name in the root, which frees x for object 2 and then y for
  // object 1.
  const Link stage(kRootId, stage::name(id(1), 1));
  const std::vector<Op> want = {Op::Move{id(1), at(0, "x"), stage}, Op::Move{id(2), at(0, "y"), at(0, "x")},
                                Op::Move{id(1), stage, at(0, "y")}};
  EXPECT_EQ(ops, want);
  // The server's tree takes them in this order.
  Tree replay = server;
  // apply() gives a false value when it accepts an operation. Replaying the list shows that no
  // step meets a name that is still in use.
  for (const Op& op : ops) EXPECT_FALSE(replay.apply(op));
}

TEST(RemoteOps, NewFolderWithAFileIsTwoCreatesInOrderAndNoUpdate) {
  const Tree server = server_of({});
  // Must arrive unchanged in the Create of the file, while the folder's Create has none.
  const ConflictOf conflict{id(7), rev(7)};
  // The file's id sorts before its folder's.
  const auto ops = push(server, merged_of({tnode(1, body(file(3)), {at(2, "f.txt")}, conflict),
                                           tnode(2, body(Content::dir(), 0755), {at(0, "dir")})}));
  // The folder is created first although its id is the higher one, because the file's link needs
  // its parent. Each Create carries the whole body, so no Update follows.
  const std::vector<Op> want = {
      Op::Create{id(2), RevisionId(), body(Content::dir(), 0755), at(0, "dir"), std::nullopt},
      Op::Create{id(1), RevisionId(), body(file(3)), at(2, "f.txt"), conflict}};
  EXPECT_EQ(ops, want);
}

TEST(RemoteOps, ObjectWithoutAPlaceOnTheServerGetsALinkAndHardLinksFollow) {
  // Object 1 exists on the server with a body but without a link, so it is linked and not created
  // again. Object 3 is not in the merged tree and loses its only link.
  const Tree server = server_of({node(1, body(file(1)), {}), node(3, body(file(1)), {at(0, "gone")})});
  const auto ops = push(server, merged_of({tnode(1, body(file(1)), {at(0, "back"), at(0, "twice")})}));
  // The links come in the order of their names. The Unlink carries rev(3), the revision of the
  // object that is being removed.
  const std::vector<Op> want = {Op::Link{id(1), at(0, "back")}, Op::Link{id(1), at(0, "twice")},
                                Op::Unlink{id(3), at(0, "gone"), rev(3)}};
  EXPECT_EQ(ops, want);
}

TEST(RemoteOps, AnOrderThatCannotBeFoundFailsWithItsContext) {
  // The merged tree drops folder 1 but leaves file 2 inside it. The folder can't be unlinked while
  // it holds an entry and nothing moves that entry out, so one step stays stuck.
  const Tree server = server_of({node(1, body(Content::dir()), {at(0, "d")}), node(2, body(file(1)), {at(1, "f")})});
  const auto r = sync::remote_ops(server, merged_of({tnode(2, body(file(1)), {at(1, "f")})}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().to_string().starts_with("ordering the push: cannot order the change: 1 step(s) stuck"))
      << r.error().to_string();
}

TEST(LocalSteps, FromWhatIsHereToTheMergedTree) {
  apply::CurNodes here;
  here[id(1)].content = file(1);
  here[id(1)].links = {at(0, "a")};
  here[id(2)].content = Content::dir();
  here[id(2)].links = {at(0, "gone")};
  const auto steps = apply::local_steps(here, merged_of({tnode(1, body(file(1)), {at(3, "a")}),
                                                         tnode(3, body(Content::dir()), {at(0, "gone")})})
                                                   .tree);
  ASSERT_TRUE(steps.ok());
  // Each step makes room for the next: the unlink frees the name "gone", the new folder takes it,
  // and only then can the file move into that folder.
  const std::vector<TopoOp> want = {TopoOp::unlink(id(2), at(0, "gone")), TopoOp::create(id(3), at(0, "gone")),
                                    TopoOp::move(id(1), at(0, "a"), at(3, "a"))};
  EXPECT_EQ(*steps, want);

  // Puts a file inside folder 2, which the merged tree below does not have. Removing the folder
  // then waits for a move that never comes.
  here[id(4)].content = file(1);
  here[id(4)].links = {at(2, "in")};
  const auto stuck = apply::local_steps(here, merged_of({tnode(4, body(file(1)), {at(2, "in")})}).tree);
  ASSERT_FALSE(stuck.ok());
  // Compares only the start of the message, so the number of stuck steps is not fixed by this
  // test.
  EXPECT_TRUE(stuck.error().to_string().starts_with("ordering local changes: cannot order the change: "));
}

// The plan a dry run shows and the applier follows keeps the conflict
// copies aside first: the object's entry here is the copy's at its new name,
// and the object comes down anew at its place.
TEST(LocalPlan, ConflictCopiesAreKeptAsideFirst) {
  apply::CurNodes here;
  here[id(1)].content = file(1);
  here[id(1)].links = {at(0, "f")};
  // Object 1 has new contents at "f", and object 5 holds the old contents under the conflict name.
  const Merged m = merged_of({tnode(1, body(file(2)), {at(0, "f")}), tnode(5, body(file(1)), {at(0, "f (conflict)")})});
  const std::vector<ConflictCopy> copies = {{id(1), id(5), {Rename{at(0, "f"), at(0, "f (conflict)")}}, rev(2)},
                                            {id(9), id(10), {}, rev(3)}};  // not here: nothing to keep
  const auto plan = apply::local_plan(here, m.tree, copies);
  ASSERT_TRUE(plan.ok());
  // Once the entry here counts as object 5 at its new name, it already matches the merged tree.
  // Object 1 is then missing here, which leaves a single create.
  const std::vector<TopoOp> want = {TopoOp::create(id(1), at(0, "f"))};
  EXPECT_EQ(*plan, want);
  EXPECT_TRUE(here.contains(id(1)));  // what is here is left as it is
  // Without copies, the plan is the steps from what is here.
  EXPECT_EQ(apply::local_plan(here, m.tree, {}).take(), apply::local_steps(here, m.tree).take());

  // set_aside() changes the map it is given, so it works on a copy of what is here.
  apply::CurNodes aside = here;
  EXPECT_TRUE(apply::set_aside(aside, copies[0]));
  // The second copy is of object 9, which is not here. The call says so by returning false and
  // adds nothing.
  EXPECT_FALSE(apply::set_aside(aside, copies[1]));
  // The entry moves from id 1 to id 5 with its content and its new link. A size of 2 would mean
  // the old entry had been left behind.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside.at(id(5)).links, std::set<Link>{at(0, "f (conflict)")});
  EXPECT_EQ(aside.at(id(5)).content, file(1));
}

TEST(DescribeOps, OneLinePerOperation) {
  // A link is shown by its own name without its folder, and a byte that is not valid text as an
  // escape. An update carries no name, so its id is written in hex. A note counts its own object
  // with the others, so two more make 3, and gives no count when it has none.
  const std::vector<std::pair<Op, std::string>> table = {
      {Op::Create{id(1), rev(1), body(file(1)), at(0, "new\xff.txt"), std::nullopt}, "create new\\xff.txt"},
      {Op::Link{id(1), at(2, "twin")}, "link twin"},
      {Op::Unlink{id(1), at(2, "old"), std::nullopt}, "delete old"},
      {Op::Move{id(1), at(0, "a"), at(2, "b")}, "move a -> b"},
      {Op::Update{id(1), rev(1), rev(2), body(file(1)), std::nullopt},
       "update 01000000000000000000000000000000"},
      {Op::Note{id(1), "mode: kept 644", {}}, "note: mode: kept 644"},
      {Op::Note{id(1), "mode: kept 644", {id(2), id(3)}}, "note: mode: kept 644 (3 files and folders)"},
  };
  for (const auto& [op, text] : table) EXPECT_EQ(sync::describe_ops(op), text);
}

TEST(NoteIntents, OnePerObjectOfEachNote) {
  // The first note lists its own object among the others, and that must not give a second intent
  // for it. The move between the notes gives none.
  const std::vector<Op> ops = {Op::Note{id(1), "t", {id(2), id(1)}}, Op::Move{id(3), at(0, "a"), at(0, "b")},
                               Op::Note{id(3), "u", {}}};
  const auto intents = sync::note_intents(ops);
  ASSERT_EQ(intents.size(), 3u);
  EXPECT_EQ(intents[0].second, (NoteIntent{id(1), "t"}));
  EXPECT_EQ(intents[1].second, (NoteIntent{id(2), "t"}));
  EXPECT_EQ(intents[2].second, (NoteIntent{id(3), "u"}));
  // The key can be worked out from the intent alone, so storing the same note twice would write to
  // the same place.
  for (const auto& [key, intent] : intents) EXPECT_EQ(key, engine::record::note_key(intent));
}

TEST(KeepRefusedNotes, StoresTheNotesAsIntents) {
  testutil::TempDir tmp;
  auto opened = state::State::open(tmp / "state.sqlite");
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  state::State& s = *opened;
  // The Unlink is there to show that only notes of a refused batch are kept.
  const std::vector<Op> ops = {Op::Note{id(1), "kept", {id(2)}}, Op::Unlink{id(1), at(0, "x"), std::nullopt}};
  ASSERT_TRUE(sync::keep_refused_notes(s, ops).ok());
  // An empty batch succeeds, and the comparison below shows that it leaves the stored notes in
  // place.
  ASSERT_TRUE(sync::keep_refused_notes(s, std::vector<Op>{}).ok());
  auto stored = s.load_intents<NoteIntent>(engine::record::kNotePrefix);
  ASSERT_TRUE(stored.ok());
  std::vector<std::pair<std::string, NoteIntent>> want = sync::note_intents(ops);
  // note_intents() gives them in the order of the operations and the state returns them by key, so
  // the expected list is sorted before comparing.
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(*stored, want);
}

// Sets only the links of the synced part, which are what refused_unlinks() is tested on here.
Row synced_row(std::set<Link> links) {
  Row r;
  r.synced = Synced{};
  r.synced->links = std::move(links);
  return r;
}

TEST(RefusedUnlinks, RowsWhoseSyncedPartLostTheLink) {
  Rows rows;
  rows[id(1)] = synced_row({});                // lost it: listed
  rows[id(2)] = synced_row({at(0, "b")});      // still holds it
  rows[id(3)] = Row{};                         // no synced part
  rows[id(5)] = synced_row({at(0, "other")});  // lost it: listed once
  // Object 5 comes first and has two unlinks, for "e" and "f", yet the result lists it once and
  // after object 1. The Move of object 1 must not count as an unlink.
  const std::vector<Op> ops = {
      Op::Unlink{id(5), at(0, "e"), std::nullopt}, Op::Unlink{id(1), at(0, "a"), std::nullopt},
      Op::Unlink{id(2), at(0, "b"), std::nullopt}, Op::Unlink{id(3), at(0, "c"), std::nullopt},
      Op::Unlink{id(4), at(0, "d"), std::nullopt},  // no row
      Op::Unlink{id(5), at(0, "f"), std::nullopt}, Op::Move{id(1), at(0, "z"), at(0, "y")}};
  EXPECT_EQ(sync::refused_unlinks(ops, rows), (std::vector<ObjectId>{id(1), id(5)}));
}

TEST(RowRefs, RowsInTheOrderAsked) {
  Rows rows;
  // The two flags serve as marks that tell which row a returned pointer leads to.
  rows[id(1)].racy = true;
  rows[id(2)].incomplete = true;
  // Asked for in the reverse of the map's order, so a result in map order would fail.
  const std::vector<ObjectId> ids = {id(2), id(1)};
  const auto refs = sync::row_refs(ids, rows);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].first, id(2));
  EXPECT_TRUE(refs[0].second->incomplete);
  EXPECT_TRUE(refs[1].second->racy);
  const std::vector<ObjectId> missing = {id(3)};
  // A missing id ends the process and returns no error, so callers may only pass ids that have a
  // row. The check runs in a child process, and the test itself goes on.
  EXPECT_DEATH((void)sync::row_refs(missing, rows), "no entry found for key");
}

TEST(SettlePushed, RowsOfObjectsThatAreHereAsTheBaseNowHoldsThem) {
  const Tree under = server_of({node(1, body(file(1)), {at(0, "a")}), node(2, body(file(1)), {at(0, "b")}),
                                node(3, body(file(1)), {at(0, "c"), at(0, "held")})});
  // Laid over the tree before the push. settle_pushed() applies the batch to it first and then
  // compares the result with what is here.
  TreeOverlay base(under);
  const auto here_as = [](Content c, std::set<Link> links, bool seen = true) {
    apply::CurNode n;
    n.content = std::move(c);
    n.metadata = mode(0644);
    n.links = std::move(links);
    // The fingerprint marks an entry as seen by this scan. Without one it can't settle, even where
    // content and links match.
    if (seen) n.fingerprint = Fingerprint{};
    return n;
  };
  apply::CurNodes current;
  // The batch moves object 1 to "a2" and gives it file(2), so the base then equals what is here.
  current[id(1)] = here_as(file(2), {at(0, "a2")});     // moved and edited here: settles
  // The batch pushed file(3) but the file here is already file(9). Its row has to stay, or the
  // later edit would be taken for synced.
  current[id(2)] = here_as(file(9), {at(0, "b")});      // edited again since: no
  // The base starts with the links "c" and "held". The batch removes "held", which leaves just the
  // link that is here.
  current[id(3)] = here_as(file(1), {at(0, "c")});      // one link dropped: settles
  current[id(4)] = here_as(file(4), {at(0, "d")}, false);  // not seen by this scan: no
  Rows rows;
  for (int n = 1; n <= 4; ++n) rows[id(n)] = Row{};
  rows[id(3)].held = std::set<Link>{at(0, "held")};
  rows[id(3)].incomplete = true;  // so only the held unlink lists it
  const OpId commit = OpId::random();
  const std::vector<Op> ops = {
      Op::Move{id(1), at(0, "a"), at(0, "a2")},
      Op::Update{id(1), rev(1), rev(11), body(file(2)), std::nullopt},
      Op::Update{id(2), rev(2), rev(12), body(file(3)), std::nullopt},
      Op::Unlink{id(3), at(0, "held"), rev(3)},
      Op::Create{id(4), rev(14), body(file(4)), at(0, "d"), std::nullopt},
      Op::Note{id(2), "n", {}},
  };
  // A copy of the rows, to show which ones were left alone and to start the refused batch from the
  // same state.
  const Rows before = rows;
  const auto settled = sync::settle_pushed(rows, base, current, ops, commit);
  // The list and the rewritten rows are not the same thing: object 3 is listed, but its row is
  // checked below to be unchanged.
  EXPECT_EQ(settled, (std::vector<ObjectId>{id(1), id(3)}));
  ASSERT_TRUE(rows[id(1)].synced);
  EXPECT_EQ(rows[id(1)].synced->body, body(file(2)));
  EXPECT_EQ(rows[id(1)].synced->links, (std::set<Link>{at(0, "a2")}));
  // Ties the row to the commit that carried the change, not to an earlier one.
  EXPECT_EQ(rows[id(1)].synced->commit, commit);
  EXPECT_FALSE(rows[id(1)].synced->unapplied);
  EXPECT_EQ(rows[id(2)], before.at(id(2)));
  EXPECT_EQ(rows[id(3)], before.at(id(3)));
  EXPECT_EQ(rows[id(4)], before.at(id(4)));
  // The caller's base now has the batch in it, with the revision that the Update brought.
  EXPECT_EQ(base.get_live(id(1))->rev, rev(11));

  // A batch the base refuses settles nothing.
  Rows again = before;
  // The base has no object 9, so it refuses the unlink. The result is empty and no row changes.
  const std::vector<Op> refused = {Op::Unlink{id(9), at(0, "nothing"), std::nullopt}};
  EXPECT_TRUE(sync::settle_pushed(again, base, current, refused, commit).empty());
  EXPECT_EQ(again, before);
}

}  // namespace
}  // namespace tovik
