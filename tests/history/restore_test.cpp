// The operations of a restore, worked out from the trees then and now:
// each case builds both trees by replaying operations, restores a path and
// applies the operations to the tree now, as the server would.
#include <gtest/gtest.h>

#include "engine/history/restore.h"
#include "engine/state/config.h"
#include "history_testutil.h"

namespace tovik {
namespace {

using namespace history_test;

// Replays the operations in order onto a fresh tree. A refused operation is a non-fatal failure
// and the loop goes on, so a mistake in a test's script is reported here with its reason.
Tree tree_of(const std::vector<Op>& ops) {
  Tree t;
  for (const Op& op : ops) {
    auto refused = t.apply(op);
    EXPECT_FALSE(refused) << refused->to_string();
  }
  return t;
}

// The restore's operations applied to `now`; each must apply.
Tree restored(const Tree& then, std::uint64_t seq, Tree now, const Path& p, std::vector<Op>* out = nullptr) {
  // The operations are worked out against `now` before any of them is applied. `now` is this
  // function's own copy, so the caller's tree stays as it was.
  auto ops = restore::restore_ops(then, seq, now, p);
  EXPECT_TRUE(ops.ok()) << ops.error().to_string();
  // A failed result holds no operations to walk, so the unchanged tree goes back and the caller's
  // own checks still run.
  if (!ops.ok()) return now;
  for (const Op& op : *ops) {
    auto refused = now.apply(op);
    EXPECT_FALSE(refused) << refused->to_string();
  }
  if (out) *out = *ops;
  return now;
}

// An object the tree does not hold and one whose last link is gone both give the empty set, so an
// empty result reads as deleted.
std::set<Link> links_of(const Tree& t, int object) {
  const Node* n = t.find(id(object));
  return n ? n->links : std::set<Link>{};
}

// `base` has to be the revision the object is at when the update applies. make_file and make_dir
// use the object's number as its first revision, so update(1, 1, 100, ...) follows make_file(1,
// ...).
Op update(int object, int base, int revision, RevisionBody body) {
  return Op::Update{id(object), rev(base), rev(revision), std::move(body), std::nullopt};
}

TEST(RestoreAt, AFileDeletedSinceComesBackWithItsIdentity) {
  const std::vector<Op> then_ops = {make_file(1, 0, "notes.txt", 5)};
  std::vector<Op> now_ops = then_ops;
  now_ops.push_back(unlink(1, 0, "notes.txt"));
  std::vector<Op> ops;
  const Tree after = restored(tree_of(then_ops), 1, tree_of(now_ops), path({"notes.txt"}), &ops);
  EXPECT_EQ(links_of(after, 1), std::set<Link>{at(0, "notes.txt")});
  ASSERT_EQ(ops.size(), 2u);
  // The link brings object 1 back under its old id. The update then starts from rev(1), still its
  // last revision, and makes a new one that records rev(1) as its source, even though the content
  // is the same.
  EXPECT_EQ(ops[0], Op(Op::Link{id(1), at(0, "notes.txt")}));
  const auto* u = ops[1].as<Op::Update>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->base, rev(1));
  EXPECT_NE(u->revision, rev(1));
  EXPECT_EQ(u->body, file_body(5));
  EXPECT_EQ(u->restored_from, rev(1));
}

TEST(RestoreAt, ATakenNameGivesTheRestoredConflictName) {
  // notes.txt was deleted; another file holds its name now, and a third the
  // first conflict name, so the restored one takes the next counter.
  const std::vector<Op> then_ops = {make_file(1, 0, "notes.txt")};
  const std::string first = "notes (conflict restored seq 42).txt";
  // The counter starts at zero, so 1 is the second try and appears in the name as 2, as the last
  // check of this test spells out.
  const Name second = name::conflict_name(Name::trusted("notes.txt"), "restored", "seq 42", 1, name::ConflictForm::Plain);
  for (bool both : {false, true}) {
    std::vector<Op> now_ops = then_ops;
    now_ops.push_back(unlink(1, 0, "notes.txt"));
    now_ops.push_back(make_file(2, 0, "notes.txt", 7));
    if (both) now_ops.push_back(make_file(3, 0, first, 8));
    const Tree after = restored(tree_of(then_ops), 42, tree_of(now_ops), path({"notes.txt"}));
    // With only the plain name taken, the file gets `first`. When object 3 holds that too, it gets
    // `second`. Object 2 keeps notes.txt both times.
    EXPECT_EQ(links_of(after, 1), std::set<Link>{both ? Link(kRootId, second) : at(0, first)});
    EXPECT_EQ(links_of(after, 2), std::set<Link>{at(0, "notes.txt")});
  }
  EXPECT_EQ(second.bytes(), "notes (conflict restored seq 42 2).txt");
}

TEST(RestoreAt, InsideAGitFolderTheConflictNameTakesTheTagForm) {
  const std::vector<Op> then_ops = {make_dir(1, 0, "proj"), make_dir(2, 1, ".git"), make_file(3, 2, "HEAD")};
  std::vector<Op> now_ops = then_ops;
  now_ops.push_back(unlink(3, 2, "HEAD"));
  now_ops.push_back(make_file(4, 2, "HEAD", 3));
  const Tree after = restored(tree_of(then_ops), 9, tree_of(now_ops), path({"proj", ".git", "HEAD"}));
  // Counter 0, because no other conflict name is in the way. The .git folder above HEAD is what
  // selects the tag form.
  const Name tagged = name::conflict_name(Name::trusted("HEAD"), "restored", "seq 9", 0, name::ConflictForm::Tag);
  EXPECT_EQ(links_of(after, 3), std::set<Link>{Link(id(2), tagged)});
}

TEST(RestoreAt, AFolderLosesWhatArrivedInItButAHardLinkElsewhereStays) {
  const std::vector<Op> then_ops = {make_dir(1, 0, "docs"), make_file(2, 1, "a")};
  std::vector<Op> now_ops = then_ops;
  now_ops.push_back(make_file(3, 1, "new"));
  now_ops.push_back(make_file(4, 1, "linked"));
  now_ops.push_back(Op::Link{id(4), at(0, "elsewhere")});
  // Object 4 has one link in docs and one at the root. Only the link inside the restored folder
  // goes, so the file lives on, while object 3 loses its only link.
  const Tree after = restored(tree_of(then_ops), 2, tree_of(now_ops), path({"docs"}));
  EXPECT_TRUE(links_of(after, 3).empty());
  EXPECT_EQ(links_of(after, 4), std::set<Link>{at(0, "elsewhere")});
  EXPECT_EQ(links_of(after, 2), std::set<Link>{at(1, "a")});
}

TEST(RestoreAt, TheWholeRootComesBackAsItWas) {
  const std::vector<Op> then_ops = {make_file(1, 0, "a", 1), make_dir(2, 0, "d"), make_file(3, 2, "x")};
  std::vector<Op> now_ops = then_ops;
  now_ops.push_back(update(1, 1, 100, file_body(9)));
  now_ops.push_back(unlink(3, 2, "x"));
  now_ops.push_back(Op::Move{id(2), at(0, "d"), at(0, "e")});
  // Links name their parent by id, so this file lands in the folder now called "e", and it has to
  // go although that folder itself comes back as "d".
  now_ops.push_back(make_file(5, 2, "b"));
  const Tree then = tree_of(then_ops);
  const Tree after = restored(then, 3, tree_of(now_ops), {});
  for (int o : {1, 2, 3}) {
    EXPECT_EQ(links_of(after, o), links_of(then, o)) << o;
    // Bodies are compared rather than revisions, since a restore gives the object a new revision
    // with the old content.
    EXPECT_EQ(after.find(id(o))->body, then.find(id(o))->body) << o;
  }
  EXPECT_TRUE(links_of(after, 5).empty());
}

TEST(RestoreAt, FoldersGoneAboveThePathComeBack) {
  const std::vector<Op> then_ops = {make_dir(1, 0, "a"), make_dir(2, 1, "b"), make_file(3, 2, "c")};
  std::vector<Op> now_ops = then_ops;
  now_ops.push_back(unlink(3, 2, "c"));
  now_ops.push_back(unlink(2, 1, "b"));
  now_ops.push_back(unlink(1, 0, "a"));
  // Only c is asked for, but its link hangs under object 2, which hangs under object 1. Without
  // both folders back, a/b/c would not be a path again.
  const Tree after = restored(tree_of(then_ops), 3, tree_of(now_ops), path({"a", "b", "c"}));
  EXPECT_EQ(links_of(after, 1), std::set<Link>{at(0, "a")});
  EXPECT_EQ(links_of(after, 3), std::set<Link>{at(2, "c")});
}

TEST(RestoreAt, NothingChangedNeedsNoOperation) {
  const std::vector<Op> ops = {make_dir(1, 0, "docs"), make_file(2, 1, "a"), make_file(3, 0, "b")};
  std::vector<Op> later = ops;
  later.push_back(update(3, 3, 30, file_body(4)));  // outside docs
  for (const Path& p : {path({"docs"}), path({"docs", "a"})}) {
    // The change to b must not leak into a restore of docs or of a file in it. An empty list
    // matters, because commit_restore then sends nothing.
    auto got = restore::restore_ops(tree_of(ops), 3, tree_of(later), p);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_TRUE(got->empty());
  }
  auto whole = restore::restore_ops(tree_of(ops), 3, tree_of(ops), {});
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  EXPECT_TRUE(whole->empty());
}

TEST(RestoreAt, ThePathMustNameSomethingThen) {
  const Tree then = tree_of({make_dir(1, 0, "docs")});
  // docs exists in the tree but plan.txt does not, so the lookup fails on the last name, and the
  // error gives the whole path and the sequence passed in.
  auto got = restore::restore_ops(then, 7, then, path({"docs", "plan.txt"}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "nothing at docs/plan.txt as of sequence 7");
}

TEST(RestoreAt, TheRootBeforeAnyRevisionKeepsItsMetadata) {
  // A root whose metadata changed since: restoring it to sequence 0 would
  // give it the all-zero metadata of no revision; it keeps its own.
  std::vector<Op> now_ops = {make_file(1, 0, "a")};
  now_ops.push_back(update(0, 0, 50, dir_body(0700)));
  // The helper builds its ids from plain numbers, and only at() turns 0 into the root, so the
  // object and base are set by hand. A default RevisionId is the base of a root that was never
  // updated.
  std::get<Op::Update>(now_ops.back().value).object = kRootId;
  std::get<Op::Update>(now_ops.back().value).base = RevisionId();
  std::vector<Op> ops;
  const Tree after = restored(Tree(), 0, tree_of(now_ops), {}, &ops);
  EXPECT_TRUE(links_of(after, 1).empty());
  // The one operation unlinks "a". An update of the root would show up here as a second one.
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_TRUE(ops[0].is<Op::Unlink>());
  EXPECT_EQ(after.find(kRootId)->body.metadata.mode, 0700u);
}

TEST(RestoreRevision, FindsTheRevisionOfThatObjectOnly) {
  const std::vector<Change> changes = {change_of(1, {make_file(1, 0, "a", 1), make_file(2, 0, "b", 2)}),
                                       change_of(2, {update(1, 1, 11, file_body(11))})};
  Tree now;
  for (const Change& c : changes)
    for (const Op& op : c.ops) ASSERT_FALSE(now.apply(op));

  // rev(2) is in the journal, but as the first revision of b, so finding the id is not enough: it
  // must belong to the object at the path.
  auto other = restore::revision_op(now, changes, path({"a"}), rev(2));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().to_string(), "a has no revision " + rev(2).to_string());

  // rev(1) exists, yet the error is about the path, which is looked up in the tree as it is now.
  auto missing = restore::revision_op(now, changes, path({"c"}), rev(1));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "nothing at c now; to bring back something deleted, use --at SEQ");

  // The current revision still makes one update.
  for (int wanted : {1, 11}) {
    auto op = restore::revision_op(now, changes, path({"a"}), rev(wanted));
    ASSERT_TRUE(op.ok()) << op.error().to_string();
    const Op::Update* u = &*op;
    EXPECT_EQ(u->base, rev(11));
    // Sizes match revision numbers in this script: a has 1 byte at rev(1) and 11 at rev(11). The
    // base is rev(11) both times, since that is the head whichever revision is wanted.
    EXPECT_EQ(u->body, file_body(wanted));
    EXPECT_EQ(u->restored_from, rev(wanted));
    // Applied to a copy, so the head is still rev(11) in the second round.
    Tree copy = now;
    EXPECT_FALSE(copy.apply(Op(*op)));
  }
}

TEST(CommitRestore, SendsOneCommitOrNothing) {
  Journal j({});
  auto c = j.client();
  Config config;
  config.device = DeviceId::random();
  config.device_name = "laptop";
  auto none = restore::commit_restore(c, config, {});
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_EQ(none->kind, restore::RestoreOutcome::Kind::Nothing);
  // An empty list is settled without asking the server.
  EXPECT_EQ(j.requests(), 0u);

  const std::vector<Op> ops = {Op::Link{id(1), at(0, "a")}, update(1, 1, 2, file_body(3))};
  j.commit_answer = CommitResponse{Committed{77}};
  auto done = restore::commit_restore(c, config, ops);
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  // 77 is the sequence from the server's answer and 2 the number of operations sent.
  EXPECT_EQ(*done, (restore::RestoreOutcome{restore::RestoreOutcome::Kind::Committed, 77, 2}));

  // Another device moved the object on in between: refused, not retried.
  j.commit_answer = CommitResponse{Rejected{RejectReason{RejectedOp{1, OpReject{OpRejectKind::StaleBase, id(1)}}}}};
  // The rejection names index 1, the update after the link. It arrives as an ordinary answer, not
  // a failed request, and still has to become an error.
  auto refused = restore::commit_restore(c, config, ops);
  ASSERT_FALSE(refused.ok());
  const std::string text = refused.error().to_string();
  EXPECT_TRUE(text.starts_with("the server refused the restore, probably because something just changed; try again: "))
      << text;
  EXPECT_TRUE(text.ends_with("revision base of " + id(1).to_string() + " is not the head: another device changed it first"))
      << text;
  // One accepted and one refused. A retry after the refusal would make it three.
  EXPECT_EQ(j.commits(), 2u);
}

}  // namespace
}  // namespace tovik
