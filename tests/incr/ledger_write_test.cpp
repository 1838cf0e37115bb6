// Writing the ledger at the end of a round, stored in a real state.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/decide/selection.h"
#include "engine/incr/ledger.h"
#include "engine/incr/ledger_write.h"
#include "engine/incr/session.h"
#include "engine/state/config.h"
#include "incr/incr_testutil.h"
#include "state/state_testutil.h"

namespace tovik::incr {
namespace {

using test::id;
using test::link;

using test::kRoot;

Node node_of(Content content, Link l) {
  Node n;
  n.body.content = std::move(content);
  n.links = {std::move(l)};
  return n;
}

// Folder d (1) with files f (2) and g (3), agreed; g's row is racy, so it is
// looked at again.
struct Written {
  state_test::StateFile file;
  state::State state = file.open();
  Tree base;
  std::set<ObjectId> out_of_view;
  std::map<ObjectId, Row> rows;
  LocalSide local;
  std::unordered_map<ObjectId, std::optional<Hash>, Fx> digests;
  Anchor anchor;

  Written() {
    base = Tree::from_nodes({{id(1), node_of(Content::dir(), link(kRoot, "d"))},
                             {id(2), node_of(test::file_content(2, 10), link(id(1), "f"))},
                             {id(3), node_of(test::file_content(3, 10), link(id(1), "g"))}});
    for (std::uint64_t n : {1, 2, 3}) {
      const Node& node = *base.find(id(n));
      Row& r = rows[id(n)];
      r.fp = test::seen(1, 10 * n, node.body.content).fp;
      r.content = node.body.content;
      r.applied = r.scan;
      local[id(n)] = LNode{node.links, node.body.content, {}, {}, false, std::nullopt};
      digests[id(n)] = std::nullopt;
    }
    digests[id(1)] = Hash::of("d");
    rows[id(3)].racy = true;
    anchor.inputs = Hash::of("inputs");
  }

  Agreement agreement() const { return Agreement{base, out_of_view, rows, local, digests}; }

  state::LedgerUpdate plan(const Session* session, const std::set<ObjectId>& decided,
                           const std::set<ObjectId>& unchecked = {}) {
    auto p = ledger_write(agreement(), session, decided, unchecked, anchor);
    EXPECT_TRUE(p.ok());
    return p.ok() ? std::move(p).take() : state::LedgerUpdate{};
  }

  Result<void> store(const state::LedgerUpdate& p) {
    return state.store_base_with(base.nodes(), base.nodes(), 1, std::nullopt, {}, {}, &p);
  }

  std::map<ObjectId, Entry> stored() {
    std::map<ObjectId, Entry> out;
    const auto entries = state.ledger_entries();
    for (const auto& [oid, blob] : entries.value()) {
      auto e = Entry::decode(blob);
      EXPECT_TRUE(e) << oid;
      if (e) out[oid] = *e;
    }
    return out;
  }

  Session session() {
    Session s;
    s.ledger = *Ledger::load(state).value();
    return s;
  }
};

std::vector<ObjectId> ids_of(const std::vector<std::pair<ObjectId, std::vector<std::uint8_t>>>& entries) {
  std::vector<ObjectId> out;
  for (const auto& [oid, blob] : entries) out.push_back(oid);
  return out;
}

TEST(LedgerWrite, WithoutSessionEverythingAnew) {
  Written w;
  ASSERT_TRUE(w.state.mark_dirty({id(9)}).ok());
  const auto plan = w.plan(nullptr, {});
  EXPECT_TRUE(plan.anew);
  EXPECT_FALSE(plan.producer);
  EXPECT_EQ(ids_of(plan.entries), (std::vector<ObjectId>{id(1), id(2)}));
  EXPECT_TRUE(plan.removed.empty() && plan.clean.empty());
  EXPECT_EQ(plan.dirty, std::vector<ObjectId>{id(3)});
  EXPECT_EQ(*plan.anchor, "{\"format\":2,\"inputs\":\"" + Hash::of("inputs").to_string() + "\",\"reserved\":[]}");
  ASSERT_TRUE(w.store(plan).ok());
  const auto stored = w.stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.at(id(1)).seen->digest, Hash::of("d"));
  EXPECT_EQ(stored.at(id(2)).links, std::vector<Link>{link(id(1), "f")});
  EXPECT_EQ(w.state.dirty().value(), std::set<ObjectId>{id(3)});
  EXPECT_EQ(w.state.ledger_anchor().value(), plan.anchor);
}

// Without a session every object of the base and every object with a row
// is considered, once, in id order, whichever of the two holds it.
TEST(LedgerWrite, WithoutSessionTheBaseAndTheRowsAreWalkedTogether) {
  Written w;
  Tree::Nodes nodes = w.base.nodes();
  nodes[id(0x20)] = node_of(Content::dir(), link(kRoot, "out"));      // out of view: no row, no local node
  nodes[id(0x21)] = node_of(Content::dir(), link(kRoot, "unread"));   // in view, never read here
  w.base = Tree::from_nodes(std::move(nodes));
  w.out_of_view = {id(0x20)};
  w.rows[id(0x10)] = w.rows[id(2)];   // a row whose object left the base
  w.rows[id(0x30)] = w.rows[id(2)];
  const auto plan = w.plan(nullptr, {});
  EXPECT_EQ(ids_of(plan.entries), (std::vector<ObjectId>{id(1), id(2), id(0x20)}));
  EXPECT_EQ(plan.dirty, (std::vector<ObjectId>{id(3), id(0x10), id(0x21), id(0x30)}));
  ASSERT_TRUE(w.store(plan).ok());
  EXPECT_FALSE(w.stored().at(id(0x20)).seen);
}

// A round without a session over a stored ledger leaves exactly what it
// would write into empty tables: entries that changed are rewritten, those
// gone or no longer vouched for deleted, the dirty set replaced.
TEST(LedgerWrite, AnewOverAStoredLedgerLeavesOnlyTheNewPlan) {
  Written w;
  ASSERT_TRUE(w.state.mark_dirty({id(9)}).ok());
  ASSERT_TRUE(w.store(w.plan(nullptr, {})).ok());
  w.rows[id(3)].racy = false;                  // now vouched for
  w.rows[id(2)].racy = true;                   // looked at again
  w.digests[id(1)] = Hash::of("d, changed");   // rewritten
  const auto plan = w.plan(nullptr, {});
  ASSERT_TRUE(w.store(plan).ok());
  const auto stored = w.stored();
  std::vector<ObjectId> ids;
  for (const auto& [oid, e] : stored) ids.push_back(oid);
  EXPECT_EQ(ids, (std::vector<ObjectId>{id(1), id(3)}));
  EXPECT_EQ(stored.at(id(1)).seen->digest, Hash::of("d, changed"));
  EXPECT_EQ(w.state.dirty().value(), std::set<ObjectId>{id(2)});
  // Stored again unchanged, the tables stay as they are.
  ASSERT_TRUE(w.store(plan).ok());
  EXPECT_EQ(w.stored().size(), 2u);
  EXPECT_EQ(w.state.dirty().value(), std::set<ObjectId>{id(2)});
}

TEST(LedgerWrite, IncrementalWritesOnlyWhatChanged) {
  Written w;
  ASSERT_TRUE(w.store(w.plan(nullptr, {})).ok());
  w.anchor.inputs = Hash::of("later");
  const Session s = w.session();
  // Nothing changed: no entry written, the decided ones clean, a new anchor.
  auto plan = w.plan(&s, {id(1), id(2)});
  EXPECT_FALSE(plan.anew);
  EXPECT_TRUE(plan.entries.empty());
  EXPECT_EQ(plan.clean, (std::vector<ObjectId>{id(1), id(2)}));
  EXPECT_EQ(plan.dirty, std::vector<ObjectId>{id(3)});
  // Written without comparing.
  plan = w.plan(&s, {id(1), id(2)}, {id(2)});
  EXPECT_EQ(ids_of(plan.entries), std::vector<ObjectId>{id(2)});
  // A changed entry.
  w.rows[id(2)].fp.size = 99;
  plan = w.plan(&s, {id(2)});
  EXPECT_EQ(ids_of(plan.entries), std::vector<ObjectId>{id(2)});
  ASSERT_TRUE(w.store(plan).ok());
  EXPECT_EQ(w.stored().at(id(2)).seen->fp.size, 99u);
  EXPECT_EQ(*w.state.ledger_anchor().value(), *plan.anchor);
  // Gone: its row deleted when the ledger had one, cleared either way.
  w.rows.erase(id(2));
  w.base = Tree::from_nodes({{id(1), *w.base.find(id(1))}, {id(3), *w.base.find(id(3))}});
  plan = w.plan(&s, {id(2), id(8)});
  EXPECT_EQ(plan.removed, std::vector<ObjectId>{id(2)});
  // Every object with a row is considered too.
  EXPECT_EQ(plan.clean, (std::vector<ObjectId>{id(1), id(2), id(8)}));
  ASSERT_TRUE(w.store(plan).ok());
  EXPECT_FALSE(w.stored().contains(id(2)));
}

TEST(LedgerWrite, AFailedStoreLeavesTheOldLedger) {
  Written w;
  ASSERT_TRUE(w.store(w.plan(nullptr, {})).ok());
  const auto before = w.stored();
  const auto anchor = w.state.ledger_anchor().value();
  w.anchor.inputs = Hash::of("later");
  w.rows[id(3)].racy = false;
  auto plan = w.plan(nullptr, {});
  plan.producer = [](const state::LedgerSink& sink) -> Result<void> {
    TOVIK_TRY(sink(id(7), test::entry(ObjectKind::File, {link(kRoot, "x")}).encode()));
    return Error::other("the disk is full");
  };
  EXPECT_FALSE(w.store(plan).ok());
  EXPECT_EQ(w.stored(), before);
  EXPECT_EQ(w.state.dirty().value(), std::set<ObjectId>{id(3)});
  EXPECT_EQ(w.state.ledger_anchor().value(), anchor);
}

TEST(LedgerWrite, RebuiltLedgerStreamsWhatTheRoundLeft) {
  Written w;
  Config config;
  config.server = "http://127.0.0.1:9";
  config.ns = "folder";
  config.device_name = "host";
  const selection::Selection selection(selection::Excluded{}, rules::Rules{});
  Session s = Session::rebuilding(config, w.state, selection, "rebuilt").take();
  // The rebuilt ledger holds 2 (which the round decides), 5 and 6 (left
  // unsettled).
  s.ledger = test::ledger_of({{id(2), test::entry(ObjectKind::File, {link(id(1), "old")})},
                              {id(5), test::entry(ObjectKind::File, {link(id(1), "e")})},
                              {id(6), test::entry(ObjectKind::File, {link(id(1), "u")})}});
  s.unsettled = {id(6)};
  const std::set<ObjectId> decided{id(2)};
  const auto plan = w.plan(&s, decided);
  EXPECT_TRUE(plan.anew);
  ASSERT_TRUE(plan.producer);
  ASSERT_TRUE(w.store(plan).ok());
  const auto stored = w.stored();
  EXPECT_EQ(stored.at(id(2)).links, std::vector<Link>{link(id(1), "f")});
  EXPECT_TRUE(stored.contains(id(5)));
  EXPECT_FALSE(stored.contains(id(6)));
}

}  // namespace
}  // namespace tovik::incr
