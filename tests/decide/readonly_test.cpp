#include <gtest/gtest.h>

#include <string>

#include "decide/merge_fixture.h"
#include "engine/decide/readonly.h"
#include "protocol/tree.h"

namespace tovik::readonly {
namespace {

using merge_test::base_tree;
using merge_test::local_side;
using merge_test::nm;
using merge_test::oid;
using merge_test::server_tree;

const std::string kGiveUpNote = ": deleted here in a folder that is read-only for you, so the server's comes back";

struct Round {
  Tree base;
  Tree server;
  LocalSide nodes;
  SharedMap shared;
  twins::ScannedMap scanned;
  std::set<ObjectId> unreadable;
  Rows rows;

  Round(std::string_view base_text, std::string_view server_text, std::string_view local_text)
      : base(base_tree(base_text)), server(server_tree(server_text)), nodes(local_side(local_text)) {
    for (const auto& [id, node] : base.nodes()) rows[id];
  }
  Sides sides() { return Sides{nodes, shared, scanned, unreadable}; }
  void scanned_at(unsigned object, std::initializer_list<std::string_view> names) {
    Path path;
    for (std::string_view n : names) path.push_back(nm(n));
    scanned[oid(object)].paths.push_back(std::move(path));
  }
};

TEST(GiveUpDeleted, FileDeletedHereAndUnchangedThereComesBack) {
  Round r("0 /; 1 d/; 2 d/a =x; 3 d/b =y", "0 /; 1 d/; 2 d/a =x; 3 d/b =y", "0 /; 1 d/; 3 d/b =y");
  GivenUp out = give_up_deleted(r.sides(), r.base, r.server, r.rows);
  EXPECT_EQ(out.ids, (std::vector<ObjectId>{oid(2)}));
  EXPECT_EQ(out.notes, (std::vector<std::string>{"d/a" + kGiveUpNote}));
  ASSERT_TRUE(r.rows.at(oid(2)).held.has_value());
  EXPECT_TRUE(r.rows.at(oid(2)).held->empty());
  EXPECT_FALSE(r.rows.at(oid(3)).held.has_value());
}

TEST(GiveUpDeleted, FolderDeletedWithItsFilesGivesOneNote) {
  Round r("0 /; 1 d/; 2 d/a =x; 3 d/e/; 4 d/e/f =z", "0 /; 1 d/; 2 d/a =x; 3 d/e/; 4 d/e/f =z",
          "0 /");
  GivenUp out = give_up_deleted(r.sides(), r.base, r.server, r.rows);
  EXPECT_EQ(out.ids, (std::vector<ObjectId>{oid(1), oid(2), oid(3), oid(4)}));
  EXPECT_EQ(out.notes, (std::vector<std::string>{"d" + kGiveUpNote}));
}

TEST(GiveUpDeleted, WhatIsNotGivenUp) {
  struct Case {
    const char* what;
    const char* server;
    bool unreadable;
    bool row;
  };
  const Case cases[] = {
      {"changed on the server", "0 /; 2 a =changed", false, true},
      {"deleted on both sides", "0 /", false, true},
      {"inside an unreadable folder", "0 /; 2 a =x", true, true},
      {"without a row", "0 /; 2 a =x", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Round r("0 /; 2 a =x", c.server, "0 /");
    if (c.unreadable) r.unreadable.insert(oid(2));
    if (!c.row) r.rows.erase(oid(2));
    GivenUp out = give_up_deleted(r.sides(), r.base, r.server, r.rows);
    EXPECT_TRUE(out.ids.empty());
    EXPECT_TRUE(out.notes.empty());
    if (c.row) {
      EXPECT_FALSE(r.rows.at(oid(2)).held.has_value());
    }
  }
}

TEST(GiveUpDeleted, AgreedStateFromTheSharedSideWins) {
  // The base tree lags behind what was agreed: the shared side says the
  // agreed content is the server's, so the server did not change it.
  Round r("0 /; 2 a =old", "0 /; 2 a =new", "0 /");
  r.shared[oid(2)].body = r.server.find(oid(2))->body;
  EXPECT_EQ(give_up_deleted(r.sides(), r.base, r.server, r.rows).ids, (std::vector<ObjectId>{oid(2)}));
}

TEST(HoldBack, LocalChangesBecomeSkipsAndTheServersNodeTakesTheirPlace) {
  Round r("0 /; 1 a =x; 2 b =x; 3 c =x #644; 4 d/",
          "0 /; 1 a =x; 2 b =x; 3 c =x #644; 4 d/",
          "0 /; 1 renamed =x; 2 b =edited; 3 c =x #755; 4 d/");
  r.nodes.at(oid(4)).stored.mtime = Timestamp{12345, 0};
  HeldBack out = hold_back(r.sides(), r.base, r.server);
  ASSERT_EQ(out.skips.size(), 3u);
  EXPECT_EQ(out.skips[0], (Skip{"a", SkipKind::ReadOnly, "moved or renamed here"}));
  EXPECT_EQ(out.skips[1], (Skip{"b", SkipKind::ReadOnly, "changed here"}));
  EXPECT_EQ(out.skips[2], (Skip{"c", SkipKind::ReadOnly, "its metadata changed here"}));
  EXPECT_TRUE(out.notes.empty());
  for (unsigned n : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(n);
    const LNode& node = r.nodes.at(oid(n));
    const Node& there = *r.server.find(oid(n));
    EXPECT_TRUE(node.carried);
    EXPECT_EQ(node.links, there.links);
    EXPECT_EQ(node.content, there.body.content);
    EXPECT_EQ(node.stored, there.body.metadata);
  }
}

TEST(HoldBack, EditMeetsDeletionOnTheServer) {
  Round r("0 /; 2 b =x", "0 /", "0 /; 2 b =edited");
  HeldBack out = hold_back(r.sides(), r.base, r.server);
  EXPECT_EQ(out.skips, (std::vector<Skip>{{"b", SkipKind::ReadOnly, "changed here, and deleted on the server"}}));
  EXPECT_FALSE(r.nodes.contains(oid(2)));
}

TEST(HoldBack, FolderTouchedHereAndDeletedThereIsLeftToTheMerge) {
  // Only the folder's time differs here, which is no change: the server's
  // deletion comes down.
  Round r("0 /; 2 b/", "0 /", "0 /; 2 b/");
  r.nodes.at(oid(2)).stored.mtime = Timestamp{1, 0};
  HeldBack out = hold_back(r.sides(), r.base, r.server);
  EXPECT_TRUE(out.skips.empty());
  ASSERT_TRUE(r.nodes.contains(oid(2)));
  EXPECT_FALSE(r.nodes.at(oid(2)).carried);
}

TEST(HoldBack, AddedFolderIsOneSkipAndAllOfItIsHeld) {
  Round r("0 /", "0 /; 9 there =s", "0 /; 5 new/; 6 new/f =x; 7 new/g/; 8 new/g/h =y; 9 there =mine");
  r.scanned_at(5, {"new"});
  r.scanned_at(6, {"new", "f"});
  r.scanned_at(9, {"there"});
  HeldBack out = hold_back(r.sides(), r.base, r.server);
  EXPECT_EQ(out.skips, (std::vector<Skip>{{"new", SkipKind::ReadOnly, "added here"}}));
  for (unsigned n : {5u, 6u, 7u, 8u}) EXPECT_FALSE(r.nodes.contains(oid(n))) << n;
  EXPECT_FALSE(r.scanned.contains(oid(6)));
}

TEST(HoldBack, NewFileAtAPathTheServerHasIsLeftToTheMerge) {
  Round r("0 /", "0 /; 1 x =s", "0 /; 5 x =mine");
  r.scanned_at(5, {"x"});
  HeldBack out = hold_back(r.sides(), r.base, r.server);
  EXPECT_TRUE(out.skips.empty());
  EXPECT_TRUE(r.nodes.contains(oid(5)));
}

TEST(HoldBack, MetadataChangedOnBothSidesIsANote) {
  Round r("0 /; 3 c =x #644", "0 /; 3 c =x #600", "0 /; 3 c =x #755");
  HeldBack out = hold_back(r.sides(), r.base, r.server);
  EXPECT_TRUE(out.skips.empty());
  EXPECT_EQ(out.notes,
            (std::vector<std::string>{"c: its metadata changed here and on the server, in a folder "
                                      "that is read-only for you, so the server's is put back"}));
  EXPECT_EQ(r.nodes.at(oid(3)).stored.mode, 0600u);
  EXPECT_FALSE(r.nodes.at(oid(3)).carried);
}

// Metadata here that already equal the server's are no note, and the root
// is shown as ".", not by its id.
TEST(HoldBack, MetadataNoteOnlyWhereHereDiffersFromTheServer) {
  Round alike("0 /; 3 c =x #644", "0 /; 3 c =x #600", "0 /; 3 c =x #600");
  HeldBack out = hold_back(alike.sides(), alike.base, alike.server);
  EXPECT_TRUE(out.skips.empty());
  EXPECT_TRUE(out.notes.empty()) << out.notes.front();
  EXPECT_EQ(alike.nodes.at(oid(3)).stored.mode, 0600u);

  Round root("0 / #755; 3 c =x", "0 / #700; 3 c =x", "0 / #711; 3 c =x");
  out = hold_back(root.sides(), root.base, root.server);
  ASSERT_EQ(out.notes.size(), 1u);
  EXPECT_TRUE(out.notes[0].starts_with(".: its metadata changed here and on the server")) << out.notes[0];
}

// Before any agreement (a reader's first sync) nothing here was changed
// against one: metadata put back are no note.
TEST(HoldBack, FirstSyncMakesNoMetadataNote) {
  Round r("0 / #755; 3 c =x #644", "0 / #700; 3 c =x #600", "0 / #711; 3 c =x #755");
  Tree::Nodes never_agreed = r.base.nodes();
  for (auto& [id, node] : never_agreed) node.rev = RevisionId{};
  r.base = Tree::from_nodes(std::move(never_agreed));
  HeldBack out = hold_back(r.sides(), r.base, r.server);
  EXPECT_TRUE(out.notes.empty()) << out.notes.front();
  EXPECT_EQ(r.nodes.at(oid(3)).stored.mode, 0600u);
}

// What the merge makes of carried nodes: the server's node for each.
std::map<ObjectId, TNode> merged_as_server(const Tree& server) {
  std::map<ObjectId, TNode> tree;
  for (const auto& [id, node] : server.nodes())
    if (id == kRootId || !node.links.empty()) tree.emplace(id, TNode{node.links, node.body, std::nullopt});
  return tree;
}

// Changes held here stay where they are on disk, in the merged tree and on
// its local side, unless the server's tree gives their place to another
// object or keeping them would hang a folder below itself.
TEST(KeepInPlace, HeldChangesStayWhereTheyAreHere) {
  struct Case {
    const char* what;
    const char* base;
    const char* server;
    const char* local;
    unsigned object;
    bool stays;
  };
  const Case cases[] = {
      {"a folder renamed here", "0 /; 1 d/; 2 d/f =x", "0 /; 1 d/; 2 d/f =new", "0 /; 1 d2/; 2 d2/f =x", 1, true},
      {"a file edited here", "0 /; 2 f =x", "0 /; 2 f =x", "0 /; 2 f =edited", 2, true},
      {"a mode changed here", "0 /; 2 f =x #644", "0 /; 2 f =x #644", "0 /; 2 f =x #600", 2, true},
      {"renamed onto a name the server gave another", "0 /; 2 f =x", "0 /; 2 f =x; 9 g =other",
       "0 /; 2 g =x", 2, false},
      {"moved into a folder the server moved below it", "0 /; 1 x/; 2 y/", "0 /; 1 x/; 2 x/y/",
       "0 /; 2 y/; 1 y/x/", 1, false},
      // b cannot keep its place here, so goes back to its name "b", which
      // a renamed here to: a goes back too.
      {"renamed onto the name of one that goes back", "0 /; 1 a =x; 2 b =y", "0 /; 1 a =x; 2 b =y; 9 c =z",
       "0 /; 1 b =x; 2 c =y", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Round r(c.base, c.server, c.local);
    const LNode here = r.nodes.at(oid(c.object));
    HeldBack out = hold_back(r.sides(), r.base, r.server);
    ASSERT_TRUE(out.kept_here.contains(oid(c.object)));
    std::map<ObjectId, TNode> tree = merged_as_server(r.server);
    LocalSide local = r.nodes;
    keep_in_place(out.kept_here, tree, local);
    // The disk's side names it where it is, as it is.
    EXPECT_EQ(local.at(oid(c.object)), here);
    const TNode& decided = tree.at(oid(c.object));
    if (c.stays) {
      EXPECT_EQ(decided.links, here.links);
      EXPECT_EQ(decided.body, (RevisionBody{here.content, here.apply_from}));
    } else {
      EXPECT_EQ(decided.links, r.server.find(oid(c.object))->links);
    }
  }
}

// A file moved here into a folder made here, which is out of the round,
// cannot be named where it is: it stays as the merge left it.
TEST(KeepInPlace, WhatIsInsideAFolderOutOfTheRoundStaysAsMerged) {
  Round r("0 /; 1 a =x", "0 /; 1 a =x", "0 /; 5 n/; 1 n/a =x");
  HeldBack out = hold_back(r.sides(), r.base, r.server);
  EXPECT_FALSE(r.nodes.contains(oid(5)));
  std::map<ObjectId, TNode> tree = merged_as_server(r.server);
  const std::map<ObjectId, TNode> merged = tree;
  LocalSide local = r.nodes;
  keep_in_place(out.kept_here, tree, local);
  EXPECT_EQ(tree, merged);
  EXPECT_EQ(local, r.nodes);
}

// What is held here and gone from the server stays on the disk where it
// is, and so does a folder the server deleted that holds it; the server's
// new entry at its name takes the name, and the held one a conflict name.
TEST(KeepHeld, WhatTheServerHasNotStaysHere) {
  struct Case {
    const char* what;
    const char* base;
    const char* server;
    const char* local;
    std::vector<unsigned> stay;  // in the merged tree where they are here
    unsigned apart;              // the one kept under a conflict name, or 0
  };
  const Case cases[] = {
      {"edited here, its name taken on the server", "0 /; 2 f =x", "0 /; 9 f =new", "0 /; 2 f =edited", {}, 2},
      {"edited here in a folder the server deleted", "0 /; 1 d/; 2 d/f =x; 3 d/g =y", "0 /",
       "0 /; 1 d/; 2 d/f =edited; 3 d/g =y", {1, 2}, 0},
      {"added here in a folder the server deleted", "0 /; 1 d/", "0 /", "0 /; 1 d/; 5 d/n =new", {1, 5}, 0},
      {"a folder renamed here that the server deleted", "0 /; 1 d/; 2 d/f =x", "0 /",
       "0 /; 1 e/; 2 e/f =x", {1, 2}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Round r(c.base, c.server, c.local);
    const LocalSide before = r.nodes;
    HeldBack out = hold_back(r.sides(), r.base, r.server);
    Merged merged;
    merged.tree = merged_as_server(r.server);
    merged.local = r.nodes;
    keep_in_place(out.kept_here, merged.tree, merged.local);
    keep_held(std::move(out.held_here), merged, r.scanned, r.server, "dev", "today");
    for (unsigned object : c.stay) {
      const LNode& here = before.at(oid(object));
      ASSERT_TRUE(merged.tree.contains(oid(object))) << object;
      EXPECT_EQ(merged.tree.at(oid(object)).links, here.links) << object;
      EXPECT_EQ(merged.local.at(oid(object)).links, here.links) << object;
    }
    // What the merged tree gives up is what no one changed here.
    EXPECT_FALSE(merged.tree.contains(oid(3)));
    if (c.apart != 0) {
      const Link& was = *before.at(oid(c.apart)).links.begin();
      ASSERT_TRUE(merged.tree.contains(oid(c.apart)));
      const Link& now = *merged.tree.at(oid(c.apart)).links.begin();
      EXPECT_EQ(now.parent, was.parent);
      EXPECT_NE(now.name, was.name);
      EXPECT_EQ(merged.local.at(oid(c.apart)).links, before.at(oid(c.apart)).links);
      EXPECT_EQ(merged.tree.at(oid(9)).links, r.server.find(oid(9))->links);
      ASSERT_EQ(merged.reports.size(), 1u);
      EXPECT_EQ(merged.reports[0].kind, ReportKind::SameNameKeptBoth);
    } else {
      EXPECT_TRUE(merged.reports.empty());
    }
  }
}

TEST(HoldBack, SkipsSortedByPathBytes) {
  Round r("0 /; 1 b =x; 2 B =x; 3 a =x", "0 /; 1 b =x; 2 B =x; 3 a =x",
          "0 /; 1 b =1; 2 B =2; 3 a =3");
  HeldBack out = hold_back(r.sides(), r.base, r.server);
  ASSERT_EQ(out.skips.size(), 3u);
  EXPECT_EQ(out.skips[0].path, "B");
  EXPECT_EQ(out.skips[1].path, "a");
  EXPECT_EQ(out.skips[2].path, "b");
}

}  // namespace
}  // namespace tovik::readonly
