// The selection's view of the base and server trees.

#include "decide/selection_testutil.h"

namespace tovik::selection {
namespace {

using namespace testing;

// root
//   top/          T
//     docs/       D (the folder to exclude)
//       a         A
//   x             X
const ObjectId T = id(1), D = id(2), A = id(3), X = id(4);

Tree sample() {
  return tree({{T, folder({top("top")})},
               {D, folder({link(T, "docs")})},
               {A, file({link(D, "a")})},
               {X, file({top("x")})}});
}

Excluded excluding(std::set<ObjectId> objects) {
  Excluded e;
  e.objects = std::move(objects);
  return e;
}

TEST(SelectionView, NothingLeftOutBorrowsTheTrees) {
  const Tree base = sample(), server = sample();
  Rows rows = {{A, row_at(1, 10)}, {X, row_at(1, 11)}};
  const Rows before = rows;
  // Kept copies alone leave the trees as they are.
  Excluded copies;
  copies.copies = {KeptCopy{1, 99, std::nullopt, path({"old"}), std::nullopt}};
  for (const Selection& s : {Selection(), Selection(copies, rules::Rules()), with_rules("# nothing\n")}) {
    const View v = s.view(base, server, rows);
    EXPECT_TRUE(v.base.borrowed());
    EXPECT_TRUE(v.server.borrowed());
    EXPECT_EQ(&*v.base, &base);
    EXPECT_EQ(&*v.server, &server);
    EXPECT_TRUE(v.gone.empty() && v.unlinked.empty() && v.holding.empty() && v.reserved.empty() && v.out.empty());
    EXPECT_EQ(rows, before);
  }
}

TEST(SelectionView, FolderExcludedHere) {
  // `exclude` here dropped the folder's rows; a stale row of the file inside
  // is gone with it.
  Tree::Nodes with_deleted = sample().nodes();
  with_deleted.emplace(id(30), file({}));
  const Tree base = Tree::from_nodes(with_deleted), server = sample();
  Rows rows = {{A, row_at(1, 10)}, {X, row_at(1, 11)}};
  const View v = Selection(excluding({D}), rules::Rules()).view(base, server, rows);
  ASSERT_NE(v.base->find(id(30)), nullptr);
  for (const Tree* t : {&*v.base, &*v.server}) {
    EXPECT_EQ(t->get_live(D), nullptr);
    EXPECT_EQ(t->get_live(A), nullptr);
    EXPECT_NE(t->get_live(T), nullptr);
    EXPECT_NE(t->get_live(X), nullptr);
  }
  EXPECT_EQ(v.out, (std::set<ObjectId>{D, A}));
  EXPECT_EQ(v.reserved, (std::set<Link>{link(T, "docs")}));
  EXPECT_EQ(v.holding, (std::set<ObjectId>{T}));
  EXPECT_EQ(v.gone, (std::vector<ObjectId>{A}));
  EXPECT_EQ(rows.count(A), 0u);
  EXPECT_EQ(rows.count(X), 1u);
  EXPECT_TRUE(v.unlinked.empty());
  // Out-of-view objects leave the cut trees; deleted ones stay as they were.
  EXPECT_EQ(v.server->find(D), nullptr);
}

TEST(SelectionView, FolderExcludedElsewhereWhileRowsRemainHere) {
  const Tree base = sample(), server = sample();
  Rows rows = {{D, row_at(1, 9)}, {A, row_at(1, 10)}};
  const View v = Selection(excluding({D}), rules::Rules()).view(base, server, rows);
  EXPECT_EQ(v.server->get_live(D), nullptr);
  EXPECT_EQ(v.server->get_live(A), nullptr);
  EXPECT_EQ(links_of(*v.base, D), (std::set<Link>{link(T, "docs")}));
  EXPECT_EQ(links_of(*v.base, A), (std::set<Link>{link(D, "a")}));
  EXPECT_EQ(v.out, (std::set<ObjectId>{D, A}));
  EXPECT_TRUE(v.gone.empty());
  EXPECT_TRUE(v.unlinked.empty());
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows.at(D).held.has_value());
}

TEST(SelectionView, ObjectWithTwoNamesOneLeftOutByARule) {
  const ObjectId F = id(5);
  const Tree both = tree({{F, file({top("a.log"), top("keep.txt")})}});
  Rows rows = {{F, row_at(1, 12)}};
  rows.at(F).held.emplace();  // held nowhere yet
  const View v = with_rules("*.log\n").view(both, both, rows);
  EXPECT_EQ(links_of(*v.base, F), (std::set<Link>{top("keep.txt")}));
  EXPECT_EQ(links_of(*v.server, F), (std::set<Link>{top("keep.txt")}));
  EXPECT_TRUE(v.out.empty());
  EXPECT_TRUE(v.gone.empty());
  EXPECT_EQ(v.reserved, (std::set<Link>{top("a.log")}));
  EXPECT_TRUE(v.holding.empty());  // the root is never listed
  EXPECT_EQ(v.unlinked, (std::vector<ObjectId>{F}));
  EXPECT_EQ(rows.at(F).held, (std::set<Link>{top("a.log")}));

  // A row without a held part starts from its base links, which already
  // name the place: nothing is added, and it is not listed.
  Rows plain = {{F, row_at(1, 12)}};
  const View again = with_rules("*.log\n").view(both, both, plain);
  EXPECT_TRUE(again.unlinked.empty());
  EXPECT_EQ(plain.at(F).held, (std::set<Link>{top("a.log"), top("keep.txt")}));

  // A place only the server has is added on top of the base links.
  const Tree base_one = tree({{F, file({top("keep.txt")})}});
  Rows third = {{F, row_at(1, 12)}};
  const View v3 = with_rules("*.log\n").view(base_one, both, third);
  EXPECT_EQ(v3.unlinked, (std::vector<ObjectId>{F}));
  EXPECT_EQ(third.at(F).held, (std::set<Link>{top("a.log"), top("keep.txt")}));
}

TEST(SelectionView, TrailingSlashRuleAsksAsAFolderOnlyForFolders) {
  const ObjectId B = id(6), F = id(7), S = id(8);
  const Tree t = tree({{T, folder({top("top")})},
                       {B, folder({top("build")})},
                       {S, file({link(B, "out.o")})},
                       {F, file({link(T, "build")})}});
  Rows rows;
  const View v = with_rules("build/\n").view(t, t, rows);
  EXPECT_EQ(v.server->get_live(B), nullptr);
  EXPECT_EQ(v.server->get_live(S), nullptr);  // never visited below
  EXPECT_NE(v.server->get_live(F), nullptr);
  EXPECT_EQ(v.out, (std::set<ObjectId>{B, S}));
  EXPECT_EQ(v.reserved, (std::set<Link>{top("build")}));
}

TEST(SelectionView, UnheldPlace) {
  const Tree base = sample(), server = sample();
  Excluded e;
  e.unheld = {Unheld{X, top("x"), "twin", true}, Unheld{A, link(D, "elsewhere"), "w", false}};
  Rows rows = {{X, row_at(1, 11)}};
  const View v = Selection(e, rules::Rules()).view(base, server, rows);
  EXPECT_EQ(v.base->get_live(X), nullptr);
  EXPECT_EQ(v.server->get_live(X), nullptr);
  EXPECT_NE(v.server->get_live(A), nullptr);  // not at that place
  EXPECT_EQ(v.out, (std::set<ObjectId>{X}));
  EXPECT_EQ(v.gone, (std::vector<ObjectId>{X}));
  EXPECT_EQ(v.reserved, (std::set<Link>{top("x")}));
}

TEST(SelectionView, ExcludedServerObjectWithAPlaceOnlyInTheBase) {
  // The server moved a kept-in-view object into the excluded folder: it
  // goes out of view there, and its base place joins its held links.
  const Tree base = sample();
  const Tree server = tree({{T, folder({top("top")})},
                            {D, folder({link(T, "docs")})},
                            {A, file({link(D, "a")})},
                            {X, file({link(D, "x")})}});
  Rows rows = {{D, row_at(1, 9)}, {A, row_at(1, 10)}, {X, row_at(1, 11)}};
  rows.at(X).held = std::set<Link>{};
  const View v = Selection(excluding({D}), rules::Rules()).view(base, server, rows);
  EXPECT_EQ(links_of(*v.base, X), (std::set<Link>{top("x")}));
  EXPECT_EQ(v.server->get_live(X), nullptr);
  EXPECT_EQ(v.unlinked, (std::vector<ObjectId>{X}));
  EXPECT_EQ(rows.at(X).held, (std::set<Link>{link(D, "x")}));
}

TEST(SelectionView, Settle) {
  const ObjectId F = id(5);
  const Tree both = tree({{F, file({top("a"), top("b")})}, {X, file({top("x")})}});
  Rows rows = {{F, row_at(1, 1)}, {X, row_at(1, 2)}};
  View v = Selection().view(both, both, rows);

  // No held parts, or every link held: the view stays as it is.
  v.settle(rows);
  EXPECT_EQ(&*v.base, &both);
  rows.at(F).held = std::set<Link>{top("a"), top("b"), top("c")};
  v.settle(rows);
  EXPECT_EQ(&*v.base, &both);

  rows.at(F).held = std::set<Link>{top("b"), top("c")};
  rows.at(X).held = std::set<Link>{};
  v.settle(rows);
  EXPECT_FALSE(v.base.borrowed());
  EXPECT_EQ(links_of(*v.base, F), (std::set<Link>{top("b")}));
  EXPECT_EQ(v.base->get_live(X), nullptr);
  EXPECT_EQ(v.base->child(kRootId, Name::trusted("a")), std::nullopt);
  EXPECT_EQ(v.base->child(kRootId, Name::trusted("b")), F);
  EXPECT_EQ(&*v.server, &both);
}

TEST(SelectionView, GoneFilter) {
  const Tree full = sample();
  const Tree cut = tree({{T, folder({top("top")})}});
  EXPECT_FALSE(gone_filter(kRootId, full, full, Tree(), Tree()));
  EXPECT_TRUE(gone_filter(A, full, full, cut, cut));
  EXPECT_FALSE(gone_filter(T, full, full, cut, cut));
  EXPECT_FALSE(gone_filter(id(40), full, full, cut, cut));  // in neither tree
  EXPECT_FALSE(gone_filter(A, full, full, cut, full));
}

}  // namespace
}  // namespace tovik::selection
