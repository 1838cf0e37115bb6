// Loading the reached part of the tree, and what a pass's decisions touched
// beyond what it walked.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/incr/reach.h"
#include "engine/incr/world.h"
#include "incr/incr_testutil.h"

namespace tovik::incr {
namespace {

using test::entry;
using test::id;
using test::link;
using test::path;
using test::View;

using test::kRoot;

// The links become a set, so a link listed twice would count once. Metadata is left at its
// default, which lets two nodes built from the same arguments compare equal.
Node node_of(Content content, std::vector<Link> links) {
  Node n;
  n.body.content = std::move(content);
  n.links = std::set<Link>(links.begin(), links.end());
  return n;
}

// The state's side: base nodes and rows of d (1), d/f (2) and d/g (3); every
// call is counted.
struct Store {
  Tree::Nodes nodes;
  std::map<ObjectId, Row> rows;
  // One element per call, holding the ids asked for in that call. The tests read from these both
  // how often the state was asked and for which objects.
  std::vector<std::vector<ObjectId>> node_calls, row_calls;

  // The rows get modes 0641, 0642 and 0643, so a mode that turns up in a result tells which
  // object's row it was taken from.
  Store() {
    nodes[id(1)] = node_of(Content::dir(), {link(kRoot, "d")});
    nodes[id(2)] = node_of(test::file_content(1, 10), {link(id(1), "f")});
    nodes[id(3)] = node_of(test::file_content(3, 10), {link(id(1), "g")});
    for (std::uint64_t n : {1, 2, 3}) rows[id(n)].scan.mode = 0640 + n;
  }

  // Both functions keep a pointer to this Store, so it has to outlive the Loads. An id the Store
  // does not know is left out of the returned map and is no error; the caller has to notice the
  // gap itself.
  Loads loads() {
    return {[this](const std::vector<ObjectId>& ids) -> Result<std::map<ObjectId, Node>> {
              node_calls.push_back(ids);
              std::map<ObjectId, Node> out;
              for (const ObjectId& i : ids)
                if (auto it = nodes.find(i); it != nodes.end()) out.insert(*it);
              return out;
            },
            [this](const std::vector<ObjectId>& ids) -> Result<std::map<ObjectId, Row>> {
              row_calls.push_back(ids);
              std::map<ObjectId, Row> out;
              for (const ObjectId& i : ids)
                if (auto it = rows.find(i); it != rows.end()) out.insert(*it);
              return out;
            }};
  }
};

// A ledger, a state and a scan that agree on f and g. The ledger entries are made from the same
// scanned records f and g, which are initialized before the constructor's body runs. Folder d has
// no ledger entry. The reach starts empty, and each test fills in what it needs.
struct Loaded {
  View v;
  Store store;
  scan::ScanResult scan;
  Reach reach;
  scan::Scanned f = test::scanned_file(20, path({"d", "f"}));
  scan::Scanned g = test::scanned_file(30, path({"d", "g"}));

  Loaded() {
    v.ledger = test::ledger_of({{id(2), entry(ObjectKind::File, {link(id(1), "f")}, test::seen_of(f))},
                                {id(3), entry(ObjectKind::File, {link(id(1), "g")}, test::seen_of(g))}});
    // Slots count all additions in order, but entries and quiet records are numbered apart: f is
    // entry 0, g is quiet 0 and d is entry 1. That is why slot 2 is paired with entry 1 in the
    // tests below.
    test::ScanBuilder b;
    b.add(f);                          // slot 0
    b.add_quiet(id(3), path({"d", "g"}));  // slot 1
    b.add(test::scanned_dir(10, path({"d"})));  // slot 2
    scan = b.take();
  }

  // The Before is taken at the call, so a test may still change the ledger, journal, dirty set or
  // reach after constructing Loaded.
  Result<std::variant<World, std::string>> load() { return world(store.loads(), v.before(), scan, reach); }
};

TEST(World, NothingReached) {
  Loaded l;
  // The journal names object 2, which is not in the reach. A note does not stop the load, unlike
  // the move of an unloaded object in GivesUpOrFails.
  l.v.journal.add(Op(Op::Note{id(2), "a note", {}}));
  auto got = l.load();
  ASSERT_TRUE(got.ok());
  const World& w = std::get<World>(*got);
  EXPECT_EQ(w.base, Tree());
  EXPECT_EQ(w.server, Tree());
  EXPECT_TRUE(w.rows.empty());
  EXPECT_TRUE(w.scan.entries.empty());
  // Each loader is called once even though no object is reached.
  EXPECT_EQ(l.store.node_calls.size(), 1u);
  EXPECT_EQ(l.store.row_calls.size(), 1u);
}

TEST(World, LoadsTheReachOnceAndKeepsScanOrder) {
  Loaded l;
  // 2 is dirty: its node and row come from the Before, not the state.
  l.v.dirty = {id(2)};
  // The Store also has object 2, with mode 0642. Mode 0600 in the result therefore shows that the
  // row of the Before was used.
  l.v.nodes[id(2)] = node_of(test::file_content(1, 10), {link(id(1), "f")});
  l.v.rows[id(2)].scan.mode = 0600;
  // The move sets the two trees apart: base keeps object 3 under the name g, while server, with
  // the journal replayed, has it as h.
  l.v.journal.add(Op(Op::Move{id(3), link(id(1), "g"), link(id(1), "h")}));
  // Object 9 is in neither the Before nor the Store. It is asked for all the same, and ends up
  // without node or row.
  l.reach.objects = {id(1), id(2), id(3), id(9)};
  // Given as slots 2, 0, 1, but the loaded scan must come out as 0, 1, 2: f, then g, then d.
  l.reach.slots = {{2, scan::Slot::entry(1)}, {0, scan::Slot::entry(0)}, {1, scan::Slot::quiet(0)}};
  auto got = l.load();
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  const World& w = std::get<World>(*got);
  // One call for the whole reach, without 2, which the Before supplies.
  EXPECT_EQ(l.store.node_calls, (std::vector<std::vector<ObjectId>>{{id(1), id(3), id(9)}}));
  EXPECT_EQ(l.store.row_calls, l.store.node_calls);
  EXPECT_EQ(w.rows.size(), 3u);
  EXPECT_EQ(w.rows.at(id(2)).scan.mode, 0600u);
  EXPECT_FALSE(w.base.find(id(9)));
  EXPECT_EQ(w.base.child(id(1), Name::trusted("g")), id(3));
  EXPECT_EQ(w.server.child(id(1), Name::trusted("h")), id(3));
  ASSERT_EQ(w.scan.entries.size(), 3u);
  EXPECT_EQ(w.scan.entries[0]->paths[0], path({"d", "f"}));
  // The quiet record, rebuilt, with its row's metadata.
  EXPECT_EQ(w.scan.entries[1]->paths[0], path({"d", "g"}));
  // 0643 is 0640 + 3, the Store's row of object 3; a quiet record brings no metadata of its own
  // from the scan.
  EXPECT_EQ(w.scan.entries[1]->metadata.mode, 0643u);
  EXPECT_EQ(w.scan.entries[2]->paths[0], path({"d"}));
}

// Two kinds of outcome are told apart: giving up is a successful Result that holds a string with
// the reason, while a failure is an error Result.
TEST(World, GivesUpOrFails) {
  {
    Loaded l;
    // The same move replays in the test above, where objects 1 and 3 are reached. Here the reach
    // is empty, so there is no object 3 to move.
    l.v.journal.add(Op(Op::Move{id(3), link(id(1), "g"), link(id(1), "h")}));
    auto got = l.load();
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(std::get<std::string>(*got).starts_with(
        "the journal since the cursor does not replay on the part of the tree loaded for it ("));
  }
  {
    Loaded l;
    // The quiet slot belongs to object 3, but only object 1 is reached. The Store has a row for 3
    // and is not asked for it, so the record cannot get its metadata.
    l.reach.objects = {id(1)};
    l.reach.slots = {{1, scan::Slot::quiet(0)}};
    auto got = l.load();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "the row of " + id(3).to_string() + ", which the scan found as the ledger has it, is not in the state");
  }
  {
    Loaded l;
    // This entry has a link but no Seen, so there is nothing to rebuild the quiet record from,
    // although node and row of 3 do load. The result is a reason, not an error.
    l.v.ledger = test::ledger_of({{id(3), entry(ObjectKind::File, {link(id(1), "g")})}});
    l.reach.objects = {id(1), id(3)};
    l.reach.slots = {{1, scan::Slot::quiet(0)}};
    auto got = l.load();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::get<std::string>(*got),
              id(3).to_string() + ", which the scan found as the ledger has it, has no entry in it");
  }
  {
    Loaded l;
    l.store.node_calls.clear();
    Loads failing = l.store.loads();
    // Only the row loader is replaced. The reach is empty, so the case relies on the loader being
    // called even then, and its error must come back unchanged.
    failing.rows_of = [](const std::vector<ObjectId>&) -> Result<std::map<ObjectId, Row>> {
      return Error::other("the disk is gone");
    };
    auto got = world(failing, l.v.before(), l.scan, l.reach);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "the disk is gone");
  }
}

// -- Decided outside: objects 1 and 2 walked, 3 to 6 only loaded.
struct Decided {
  Reach reach;
  Tree server;
  LocalSide held, local;
  Merged merged;
  std::map<ObjectId, Row> loaded, now;

  // All the sides agree on all six objects, and each loaded row equals its row now. A single
  // change to one side is then the sole difference there is to find.
  Decided() {
    reach.objects = {id(1), id(2), id(3), id(4), id(5), id(6)};
    reach.walked = {id(1), id(2)};
    Tree::Nodes nodes;
    for (std::uint64_t n = 1; n <= 6; ++n) nodes[id(n)] = node_of(test::file_content(1, 10), {link(kRoot, "n" + std::to_string(n))});
    server = Tree::from_nodes(nodes);
    for (const auto& [oid, node] : nodes) {
      merged.tree[oid] = TNode{node.links, node.body, std::nullopt};
      LNode l{node.links, node.body.content, node.body.metadata, node.body.metadata, false, std::nullopt};
      merged.local[oid] = l;
      held[oid] = l;
      local[oid] = l;
      loaded[oid] = Row{};
      now[oid] = Row{};
    }
  }
};

TEST(DecidedOutside, EverySourceAndNeverAWalkedObject) {
  using Change = std::function<void(Decided&, const ObjectId&)>;
  // Each change disturbs one source for the object it is given. The holds show as a difference
  // between held and local, the rows as one between loaded and now; in the last case the row
  // exists now but was not loaded.
  const std::vector<std::pair<const char*, Change>> sources = {
      {"renumbered", [](Decided& d, const ObjectId& o) { d.merged.renumbered[o] = id(50); }},
      {"a conflict copy", [](Decided& d, const ObjectId& o) { d.merged.copies.push_back({o, id(51), {}, {}}); }},
      {"a report", [](Decided& d, const ObjectId& o) { d.merged.reports.push_back({ReportKind::ConflictCopy, o, "x"}); }},
      {"a note", [](Decided& d, const ObjectId& o) { d.merged.notes.emplace_back(o, "x"); }},
      {"merged otherwise than the server has it",
       [](Decided& d, const ObjectId& o) { d.merged.tree[o].body.content = test::file_content(2, 10); }},
      {"carried here", [](Decided& d, const ObjectId& o) { d.merged.local[o].carried = true; }},
      {"deleted by the merge", [](Decided& d, const ObjectId& o) { d.merged.tree.erase(o); }},
      {"changed by the holds", [](Decided& d, const ObjectId& o) { d.local[o].stored.mode = 0600; }},
      {"dropped by the holds", [](Decided& d, const ObjectId& o) { d.local.erase(o); }},
      {"a row rewritten", [](Decided& d, const ObjectId& o) { d.now[o].racy = true; }},
      {"a row written", [](Decided& d, const ObjectId& o) { d.loaded.erase(o); }},
  };
  {
    // Without a change the answer is empty, so whatever the loop below finds comes from the change
    // alone.
    const Decided d;
    EXPECT_TRUE(decided_outside(d.reach, d.server, d.held, d.local, d.merged, d.loaded, d.now).empty());
  }
  for (const auto& [what, change] : sources) {
    SCOPED_TRACE(what);
    // A new fixture for each source, so that changes do not pile up and hide a source that goes
    // unnoticed.
    Decided d;
    // The same change goes to object 4, which was only loaded, and to 2, which was walked. Just 4
    // may be reported, and neither may the new ids 50 and 51 be.
    change(d, id(4));
    change(d, id(2));
    EXPECT_EQ(decided_outside(d.reach, d.server, d.held, d.local, d.merged, d.loaded, d.now),
              std::set<ObjectId>{id(4)});
  }
}

}  // namespace
}  // namespace tovik::incr
