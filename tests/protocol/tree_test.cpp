/*
 * Checks which operations on the tree are refused, with which reason, and what the accepted ones
 * change. The tables go through run(), which tries each case on a copy of one fixture and again
 * through an overlay; many rows break several rules at once, so they also pin which check comes
 * first. Further tests look at queries, damaged input and the store operations directly. At the
 * end, random operations drive a tree, a tree rebuilt from its nodes and an overlay side by side,
 * and they must agree.
 */
#include "protocol/tree.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/random_ops.h"

namespace tovik {
namespace {

ObjectId tree_oid(std::uint8_t n) {
  ObjectId id;
  id.bytes()[15] = n;
  return id;
}
RevisionId rid(std::uint8_t n) {
  RevisionId id;
  id.bytes()[0] = 0xee;
  id.bytes()[15] = n;
  return id;
}
Name nm(std::string_view s) { return Name::trusted(s); }
Link lk(const ObjectId& parent, std::string_view name) { return Link{parent, nm(name)}; }

RevisionBody body(Content c) { return RevisionBody{std::move(c), Metadata{}}; }
RevisionBody dir_body() { return body(Content::dir()); }
// The hash is the same for every size, so two file bodies differ by their size alone: file_body(2)
// is a change against file_body().
RevisionBody file_body(std::uint64_t size = 1) { return body(Content::file(size, Hash::of("x"))); }

Node node(RevisionId rev, RevisionBody b, std::set<Link> links) {
  return Node{rev, std::move(b), std::move(links)};
}

// The objects of the fixture tree.
const ObjectId A = tree_oid(1);   // folder "a" in the root
const ObjectId B = tree_oid(2);   // folder "a/b"
const ObjectId F = tree_oid(3);   // file "f"
const ObjectId H = tree_oid(4);   // file hard-linked as "h1" and "a/h2"
const ObjectId D = tree_oid(5);   // file, unlinked
const ObjectId X = tree_oid(6);   // folder, unlinked
const ObjectId E = tree_oid(7);   // empty folder "e"
const ObjectId S = tree_oid(8);   // symbolic link "s"
const ObjectId Y = tree_oid(9);   // folder "y" inside the unlinked X
const ObjectId N = tree_oid(50);  // not in the tree
const ObjectId U = tree_oid(51);  // not in the tree

// The tree is root/{a/{b, h2}, f, h1, e, s}, with h1 and a/h2 the same object. D and X have no
// link, and Y has one but hangs below X, so none of the three can be reached from the root.
// Revision rid(n) belongs to object tree_oid(n): the right base for F is rid(3), and rid(99) is
// stale for everything. The nodes are handed to from_nodes because apply refuses to unlink a
// folder with entries, so Y below an unlinked X could not come about that way.
Tree fixture() {
  Tree::Nodes nodes;
  nodes[A] = node(rid(1), dir_body(), {lk(kRootId, "a")});
  nodes[B] = node(rid(2), dir_body(), {lk(A, "b")});
  nodes[F] = node(rid(3), file_body(), {lk(kRootId, "f")});
  nodes[H] = node(rid(4), file_body(), {lk(kRootId, "h1"), lk(A, "h2")});
  nodes[D] = node(rid(5), file_body(), {});
  nodes[X] = node(rid(6), dir_body(), {});
  nodes[E] = node(rid(7), dir_body(), {lk(kRootId, "e")});
  nodes[S] = node(rid(8), body(Content::symlink("t")), {lk(kRootId, "s")});
  nodes[Y] = node(rid(9), dir_body(), {lk(X, "y")});
  return Tree::from_nodes(std::move(nodes));
}

// An empty expect means the operation is accepted; otherwise both the kind of refusal and the
// object it names must match.
struct TreeCase {
  const char* what;
  Op op;
  std::optional<OpReject> expect;
};

std::optional<OpReject> no() { return std::nullopt; }
// The id is part of the expectation. It is mostly the object of the operation, but a note names
// whichever id was unknown.
std::optional<OpReject> rej(OpRejectKind k, const ObjectId& id) { return OpReject{k, id}; }

// The new revisions rid(100) here and rid(101) in update lie outside the fixture's 1 to 9, so an
// accepted operation always leaves a revision that was not there before.
Op create(const ObjectId& id, Link link, RevisionBody b = file_body()) {
  return Op::Create{id, rid(100), std::move(b), std::move(link), std::nullopt};
}
Op link(const ObjectId& id, Link l) { return Op::Link{id, std::move(l)}; }
// Without a base the head is not compared; with one, it must be the object's current revision.
Op unlink(const ObjectId& id, Link l, std::optional<RevisionId> base = std::nullopt) {
  return Op::Unlink{id, std::move(l), base};
}
Op move(const ObjectId& id, Link from, Link to) { return Op::Move{id, std::move(from), std::move(to)}; }
Op update(const ObjectId& id, const RevisionId& base, RevisionBody b) {
  return Op::Update{id, base, rid(101), std::move(b), std::nullopt};
}
Op note(const ObjectId& id, std::vector<ObjectId> also = {}) {
  return Op::Note{id, "n", std::move(also)};
}

using K = OpRejectKind;

// Each case on a copy of the fixture, and over it through an overlay,
// which refuses the same and leads to the same tree.
void run(const std::vector<TreeCase>& cases) {
  const Tree base = fixture();
  for (const TreeCase& c : cases) {
    // A fresh copy for each case, so that no row depends on the rows before it.
    Tree t = base;
    EXPECT_EQ(t.apply(c.op), c.expect) << c.what;
    // The overlay works over base itself, not over a copy. The comparisons with base below would
    // therefore also notice if it wrote through.
    TreeOverlay over(base);
    EXPECT_EQ(over.apply(c.op), c.expect) << c.what << " (overlay)";
    // into_tree uses the overlay up, hence the move; it comes after the last use of over.
    EXPECT_EQ(std::move(over).into_tree(), t) << c.what << " (overlay)";
    if (c.expect) {
      EXPECT_EQ(t, base) << c.what << ": a refused operation changed the tree";
    } else if (!c.op.is<Op::Note>()) {
      EXPECT_NE(t, base) << c.what << ": an accepted operation changed nothing";
    } else {
      EXPECT_EQ(t, base) << c.what << ": a note changed the tree";
    }
  }
}

// Rows that break two rules show the order: F with the name .tovik is refused as existing, not as
// reserved, and the root is refused before both. The name .tovik is reserved in the root only, and
// a parent must be a folder that is itself linked.
TEST(TreeApply, CreateCheckOrder) {
  run({
      {"the root, before anything else", create(kRootId, lk(kRootId, ".tovik")), rej(K::RootEntry, kRootId)},
      {"an existing object", create(F, lk(kRootId, ".tovik")), rej(K::ObjectExists, F)},
      {"an unlinked object still exists", create(D, lk(kRootId, "new")), rej(K::ObjectExists, D)},
      {".tovik in the root, free", create(N, lk(kRootId, ".tovik")), rej(K::ReservedName, N)},
      {".tovik one level down", create(N, lk(A, ".tovik")), no()},
      {"a file as parent", create(N, lk(F, "x")), rej(K::BadParent, N)},
      {"a symbolic link as parent", create(N, lk(S, "x")), rej(K::BadParent, N)},
      {"an unlinked folder as parent", create(N, lk(X, "x")), rej(K::BadParent, N)},
      {"an unknown parent", create(N, lk(U, "x")), rej(K::BadParent, N)},
      {"a taken name", create(N, lk(kRootId, "a")), rej(K::NameTaken, N)},
      {"a taken name of a hard link", create(N, lk(A, "h2")), rej(K::NameTaken, N)},
      {"a folder", create(N, lk(B, "c"), dir_body()), no()},
  });
}

// A folder may have one link, a file many. That check comes after the ones on name and parent, so
// A, which is already linked, is still refused for a reserved name, a bad parent or a taken name
// first. X below itself is a bad parent because X has no link; Y does have one and passes as a
// parent, and only the walk up from Y meets X and reports the cycle.
TEST(TreeApply, LinkCheckOrder) {
  // Y lives in the unlinked folder X: linking X below Y would close a loop.
  run({
      {"the root", link(kRootId, lk(U, "x")), rej(K::RootEntry, kRootId)},
      {"an unknown object", link(N, lk(kRootId, ".tovik")), rej(K::NoSuchObject, N)},
      {"reserved before multi-link", link(A, lk(kRootId, ".tovik")), rej(K::ReservedName, A)},
      {"bad parent before multi-link", link(A, lk(F, "x")), rej(K::BadParent, A)},
      {"taken before multi-link", link(A, lk(kRootId, "f")), rej(K::NameTaken, A)},
      {"a linked folder again", link(A, lk(kRootId, "a2")), rej(K::DirMultiLink, A)},
      {"a file at its own place", link(F, lk(kRootId, "f")), rej(K::NameTaken, F)},
      {"a hard link", link(F, lk(A, "f")), no()},
      {"a deleted file back to life", link(D, lk(kRootId, "d")), no()},
      {"an unlinked folder into itself", link(X, lk(X, "x")), rej(K::BadParent, X)},
      {"an unlinked folder below itself", link(X, lk(Y, "x")), rej(K::Cycle, X)},
      {"an unlinked folder at a free place", link(X, lk(E, "x")), no()},
  });
}

// The entry is looked up first and must lead to the named object. That is why an unknown object
// gives NoSuchEntry here and not NoSuchObject, and why F at "a" is refused for the entry although
// its base is stale too. The base comes next, and whether a folder is empty comes last.
TEST(TreeApply, UnlinkCheckOrder) {
  run({
      {"the root", unlink(kRootId, lk(U, "x")), rej(K::RootEntry, kRootId)},
      {"a link leading elsewhere", unlink(F, lk(kRootId, "a"), rid(99)), rej(K::NoSuchEntry, F)},
      {"a link that is not there", unlink(F, lk(kRootId, "zz")), rej(K::NoSuchEntry, F)},
      {"an unknown object", unlink(N, lk(kRootId, "f")), rej(K::NoSuchEntry, N)},
      {"a stale base", unlink(F, lk(kRootId, "f"), rid(99)), rej(K::StaleBase, F)},
      {"stale before not empty", unlink(A, lk(kRootId, "a"), rid(99)), rej(K::StaleBase, A)},
      {"a folder with entries", unlink(A, lk(kRootId, "a"), rid(1)), rej(K::NotEmpty, A)},
      {"an empty folder", unlink(E, lk(kRootId, "e")), no()},
      {"a file at its head", unlink(F, lk(kRootId, "f"), rid(3)), no()},
      {"a file without base", unlink(F, lk(kRootId, "f")), no()},
      {"one hard link", unlink(H, lk(A, "h2")), no()},
  });
}

// The entry to move from is checked before anything about the target. The old place still counts
// as taken, so a move onto itself is NameTaken. A into itself is a Cycle here, while X into itself
// in LinkCheckOrder is a BadParent: A is linked and passes as a parent, X is not.
TEST(TreeApply, MoveCheckOrder) {
  run({
      {"the root", move(kRootId, lk(U, "x"), lk(kRootId, "x")), rej(K::RootEntry, kRootId)},
      {"from leading elsewhere", move(F, lk(kRootId, "a"), lk(kRootId, ".tovik")), rej(K::NoSuchEntry, F)},
      {"onto its own place", move(F, lk(kRootId, "f"), lk(kRootId, "f")), rej(K::NameTaken, F)},
      {"to .tovik in the root", move(F, lk(kRootId, "f"), lk(kRootId, ".tovik")), rej(K::ReservedName, F)},
      {"under a file", move(F, lk(kRootId, "f"), lk(S, "f")), rej(K::BadParent, F)},
      {"taken before cycle", move(A, lk(kRootId, "a"), lk(A, "b")), rej(K::NameTaken, A)},
      {"a folder into itself", move(A, lk(kRootId, "a"), lk(A, "a")), rej(K::Cycle, A)},
      {"a folder below itself", move(A, lk(kRootId, "a"), lk(B, "a")), rej(K::Cycle, A)},
      {"a rename", move(A, lk(kRootId, "a"), lk(kRootId, "a2")), no()},
      {"a folder up", move(B, lk(A, "b"), lk(kRootId, "b")), no()},
      {"a file into a folder", move(F, lk(kRootId, "f"), lk(B, "f")), no()},
      {"one hard link", move(H, lk(kRootId, "h1"), lk(E, "h1")), no()},
  });
}

// The order is base, then kind, then deleted. D shows it in three rows: with rid(99) it is stale,
// with rid(5) and a folder body it is a change of kind, and only with rid(5) and a file body is it
// refused as deleted. The root can be updated, from the base RevisionId{}. An equal body is still
// a change, since the head moves on to rid(101).
TEST(TreeApply, UpdateCheckOrder) {
  run({
      {"an unknown object", update(N, rid(1), file_body()), rej(K::NoSuchObject, N)},
      {"a stale base", update(F, rid(99), file_body(2)), rej(K::StaleBase, F)},
      {"stale before kind", update(F, rid(99), dir_body()), rej(K::StaleBase, F)},
      {"a file into a folder", update(F, rid(3), dir_body()), rej(K::KindChange, F)},
      {"a link into a file", update(S, rid(8), file_body()), rej(K::KindChange, S)},
      {"deleted, stale base", update(D, rid(99), file_body()), rej(K::StaleBase, D)},
      {"deleted, kind before deleted", update(D, rid(5), dir_body()), rej(K::KindChange, D)},
      {"deleted, right base", update(D, rid(5), file_body(2)), rej(K::Deleted, D)},
      {"the root", update(kRootId, RevisionId{}, dir_body()), no()},
      {"a file", update(F, rid(3), file_body(2)), no()},
      {"same body, new revision", update(F, rid(3), file_body()), no()},
  });
}

// The object is checked first, then the ids of also in their order: {A, U, N} is refused for U,
// though N is unknown as well. Deleted objects still count as known.
TEST(TreeApply, NoteChecksEveryId) {
  run({
      {"about the root", note(kRootId), no()},
      {"about a deleted object", note(D, {X}), no()},
      {"an unknown object", note(N, {U}), rej(K::NoSuchObject, N)},
      {"the first unknown of also", note(F, {A, U, N}), rej(K::NoSuchObject, U)},
  });
}

// The steps share one tree and build on each other, so their order matters: F must be unlinked
// before it can come back as "again", and the update relies on its head still being rid(3).
TEST(TreeApply, AcceptedOperationsHaveTheirEffect) {
  Tree t = fixture();
  // apply returns the refusal, so an empty result means accepted.
  ASSERT_FALSE(t.apply(move(A, lk(kRootId, "a"), lk(E, "a"))));
  // Only the link of A changed. B is found at its new path because its own link names A by id, not
  // by path.
  EXPECT_EQ(t.resolve({nm("e"), nm("a"), nm("b")}), B);
  EXPECT_FALSE(t.child(kRootId, nm("a")));
  EXPECT_EQ(t.find(A)->links, (std::set<Link>{lk(E, "a")}));

  // H had two links and stays live through the other one, which now lies at e/a/h2.
  ASSERT_FALSE(t.apply(unlink(H, lk(kRootId, "h1"))));
  ASSERT_NE(t.get_live(H), nullptr);
  EXPECT_EQ(t.get_live(H)->links, (std::set<Link>{lk(A, "h2")}));

  // Without its last link F is no longer live, but find still returns the node with its revision.
  // This is what lets the link below bring it back.
  ASSERT_FALSE(t.apply(unlink(F, lk(kRootId, "f"), rid(3))));
  EXPECT_EQ(t.get_live(F), nullptr);
  ASSERT_NE(t.find(F), nullptr);
  EXPECT_EQ(t.find(F)->rev, rid(3));
  ASSERT_FALSE(t.apply(link(F, lk(kRootId, "again"))));
  EXPECT_EQ(t.resolve({nm("again")}), F);

  ASSERT_FALSE(t.apply(update(F, rid(3), file_body(9))));
  EXPECT_EQ(t.find(F)->rev, rid(101));
  EXPECT_EQ(t.find(F)->body, file_body(9));
  EXPECT_EQ(t.find(F)->links, (std::set<Link>{lk(kRootId, "again")}));

  // A create that names the file it conflicts with adds its node like any other; rid(7) is also
  // the revision of E, which does not stand in the way.
  Op::Create c{N, rid(7), dir_body(), lk(kRootId, "n"), ConflictOf{F, rid(3)}};
  ASSERT_FALSE(t.apply(c));
  EXPECT_EQ(t.find(N)->rev, rid(7));
  EXPECT_TRUE(t.find(N)->body.content.is_dir());
}

// A base tree whose folders P and Q sit in each other: apply never builds
// one, but stored nodes may be damaged. The checks must end, and refuse.
TEST(TreeApply, CycleInDamagedTreeIsRefusedNotLooped) {
  const ObjectId P = tree_oid(20), Q = tree_oid(21);
  Tree::Nodes nodes;
  nodes[P] = node(rid(1), dir_body(), {lk(Q, "p")});
  nodes[Q] = node(rid(2), dir_body(), {lk(P, "q")});
  nodes[X] = node(rid(3), dir_body(), {});
  nodes[A] = node(rid(4), dir_body(), {lk(kRootId, "a")});
  const Tree base = Tree::from_nodes(nodes);

  Tree t = base;
  // X is not part of the loop, so a walk up from P goes P, Q, P and meets neither X nor the root.
  // A check that waits for one of the two would never end.
  EXPECT_EQ(t.apply(link(X, lk(P, "x"))), rej(K::Cycle, X));
  EXPECT_EQ(t.apply(move(A, lk(kRootId, "a"), lk(Q, "a"))), rej(K::Cycle, A));
  EXPECT_EQ(t, base);
  // The same walk, asked for a path: it never arrives at the root, so there is none.
  EXPECT_FALSE(t.path_of_link(lk(P, "x")));
  // Files take no cycle check and may still go there.
  EXPECT_FALSE(t.apply(create(N, lk(P, "file"))));
}

// from_nodes adds the root when the nodes lack it, so even an empty input gives a usable tree,
// equal to a default one. The empty path resolves to the root itself.
TEST(TreeQueries, FromEmptyHoldsOnlyTheRoot) {
  const Tree t = Tree::from_nodes({});
  ASSERT_EQ(t.nodes().size(), 1u);
  EXPECT_TRUE(t.children().empty());
  EXPECT_EQ(t.resolve({}), kRootId);
  EXPECT_FALSE(t.resolve({nm("a")}));
  const Node* root = t.get_live(kRootId);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(*root, tree::root_node());
  EXPECT_EQ(root->body.metadata.time_precision_ns, 0u);
  EXPECT_TRUE(root->links.empty());
  EXPECT_EQ(root->rev, RevisionId{});
  EXPECT_EQ(t, Tree());
}

// A stored root is not replaced by the default one, as its revision 42 shows. When two nodes claim
// the same link, from_nodes does not refuse: the lookup gives tree_oid(2), the later of the two.
TEST(TreeQueries, StoredRootIsKeptAndLaterIdWinsALink) {
  Tree::Nodes nodes;
  Node root = tree::root_node();
  root.rev = rid(42);
  nodes[kRootId] = root;
  nodes[tree_oid(1)] = node(rid(1), file_body(), {lk(kRootId, "same")});
  nodes[tree_oid(2)] = node(rid(2), file_body(), {lk(kRootId, "same")});
  const Tree t = Tree::from_nodes(nodes);
  EXPECT_EQ(t.find(kRootId)->rev, rid(42));
  EXPECT_EQ(t.child(kRootId, nm("same")), tree_oid(2));
}

TEST(TreeQueries, ResolveSubtreePathAndLiveness) {
  const Tree t = fixture();
  EXPECT_EQ(t.resolve({nm("a"), nm("b")}), B);
  EXPECT_EQ(t.resolve({nm("a"), nm("h2")}), H);
  EXPECT_FALSE(t.resolve({nm("a"), nm("zz")}));
  // "f" is a file, so nothing can be found below it; the answer is empty, not an error.
  EXPECT_FALSE(t.resolve({nm("f"), nm("x")}));

  EXPECT_EQ(t.subtree(A), (std::set<ObjectId>{A, B, H}));
  EXPECT_EQ(t.subtree(F), (std::set<ObjectId>{F}));
  // A subtree includes its start, even when the tree does not know that id.
  EXPECT_EQ(t.subtree(N), (std::set<ObjectId>{N}));
  // D, X and Y are missing because no chain of links joins them to the root. H is there once in
  // spite of its two links.
  EXPECT_EQ(t.subtree(kRootId), (std::set<ObjectId>{kRootId, A, B, F, H, E, S}));
  EXPECT_EQ(t.subtree(X), (std::set<ObjectId>{X, Y}));

  EXPECT_EQ(t.path_of_link(lk(kRootId, "f")), (Path{nm("f")}));
  // The link itself need not exist: there is no "new" in B. Only its parent has to lead up to the
  // root.
  EXPECT_EQ(t.path_of_link(lk(B, "new")), (Path{nm("a"), nm("b"), nm("new")}));
  EXPECT_FALSE(t.path_of_link(lk(Y, "z")));  // ends at the unlinked X
  EXPECT_FALSE(t.path_of_link(lk(N, "z")));

  EXPECT_NE(t.get_live(F), nullptr);
  EXPECT_EQ(t.get_live(D), nullptr);
  EXPECT_EQ(t.get_live(N), nullptr);
  EXPECT_NE(t.find(D), nullptr);
}

// These calls go to the tree without apply. The queries return either a value or a refusal, and
// std::get throws if the other one is held, which fails the test. An unknown object is refused by
// the calls that change it, but object() answers for it with an empty head.
TEST(TreeStoreOps, StoreOperationsOnTheTree) {
  Tree t = fixture();
  EXPECT_EQ(t.remove_link(N, lk(kRootId, "f")), rej(K::NoSuchObject, N));
  EXPECT_EQ(t.add_link(N, lk(kRootId, "n")), rej(K::NoSuchObject, N));
  EXPECT_EQ(t.set_head(N, rid(1), file_body()), rej(K::NoSuchObject, N));
  EXPECT_EQ(std::get<bool>(t.has_children(A)), true);
  EXPECT_EQ(std::get<bool>(t.has_children(E)), false);
  EXPECT_EQ(std::get<bool>(t.has_children(F)), false);
  EXPECT_EQ(std::get<std::optional<ObjectHead>>(t.object(S)),
            (ObjectHead{ObjectKind::Symlink, rid(8)}));
  EXPECT_EQ(std::get<std::optional<ObjectHead>>(t.object(N)), std::nullopt);
  EXPECT_EQ(std::get<bool>(Tree().has_children(kRootId)), false);
}

// Random operations, mostly valid, on a small pool of ids and names.
// What apply promises to keep, checked on the whole tree.
void expect_invariants(const Tree& t) {
  for (const auto& [id, n] : t.nodes()) {
    if (id == kRootId) {
      EXPECT_TRUE(n.links.empty());
      continue;
    }
    // A second link would give a folder two paths and would open the way to loops.
    if (n.body.content.is_dir()) {
      EXPECT_LE(n.links.size(), 1u);
    }
    for (const Link& l : n.links) {
      EXPECT_FALSE(l.parent == kRootId && l.name.view() == ".tovik");
      EXPECT_NE(t.get_live(l.parent), nullptr);
      EXPECT_TRUE(t.find(l.parent)->body.content.is_dir());
      // A path exists only if the walk up ends at the root, so this rules out loops and entries
      // below unlinked folders alike.
      EXPECT_TRUE(t.path_of_link(l)) << "an entry that does not lead to the root";
      // children() is the way back from a link to its object and must agree with the links kept in
      // the nodes.
      EXPECT_EQ(t.children().at(l), id);
    }
  }
}

// Both trees get the same operations, but one is rebuilt from the nodes of the other every 50
// steps. Anything the tree keeps besides its nodes must therefore come out the same whether it was
// kept up step by step or derived afresh.
TEST(TreeRandom, ReplayedTreeEqualsTreeRebuiltFromItsNodes) {
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    testutil::RandomOps gen(seed);
    Tree replayed;
    Tree rebuilt;
    std::size_t accepted = 0;
    for (int i = 0; i < 5000; ++i) {
      const Op op = gen.next(replayed);
      // Kept to show that a refused operation leaves no trace.
      const Tree before = replayed;
      const auto r1 = replayed.apply(op);
      const auto r2 = rebuilt.apply(op);
      ASSERT_EQ(r1, r2) << "seed " << seed << " op " << i;
      if (r1) {
        ASSERT_EQ(replayed, before) << "seed " << seed << " op " << i << ": " << *r1;
      } else {
        ++accepted;
      }
      if (i % 50 == 0) {
        // Compared before the rebuild for the steps since the last one, and after it for
        // from_nodes itself. The last 49 operations, 4951 to 4999, are covered by the comparison
        // after the loop.
        ASSERT_EQ(replayed, rebuilt) << "seed " << seed << " op " << i;
        rebuilt = Tree::from_nodes(replayed.nodes());
        ASSERT_EQ(replayed, rebuilt) << "seed " << seed << " op " << i;
      }
    }
    EXPECT_EQ(replayed, rebuilt);
    // If nearly everything were refused, the trees would hardly change and their being equal would
    // show little.
    EXPECT_GT(accepted, 1000u) << "the generator should mostly make valid operations";
    expect_invariants(replayed);
  }
}

// Runs of operations over an overlay of a tree that stays as it was: the
// same refusals, nodes and tree as applying them to the tree itself.
TEST(TreeRandom, OverlayLeadsWhereTheTreeGoes) {
  for (std::uint32_t seed : {5u, 6u, 7u}) {
    testutil::RandomOps gen(seed);
    Tree replayed;
    for (int run = 0; run < 25; ++run) {
      // The tree below is a copy that stays put while replayed moves on. Each run starts a new
      // overlay from where the last one ended, so 25 runs of 200 make 5000 operations per seed.
      const Tree under = replayed;
      TreeOverlay over(under);
      for (int i = 0; i < 200; ++i) {
        const Op op = gen.next(replayed);
        ASSERT_EQ(over.apply(op), replayed.apply(op)) << "seed " << seed << " run " << run << " op " << i;
        const ObjectId& object = op.object();
        const Node* mine = over.get_live(object);
        const Node* theirs = replayed.get_live(object);
        // The two nodes live in different trees, so their addresses say nothing. First both must
        // be present or both absent, then their contents are compared.
        ASSERT_EQ(mine == nullptr, theirs == nullptr) << "seed " << seed << " run " << run << " op " << i;
        if (mine) ASSERT_EQ(*mine, *theirs);
      }
      ASSERT_EQ(std::move(over).into_tree(), replayed) << "seed " << seed << " run " << run;
    }
  }
}

}  // namespace
}  // namespace tovik
