// What writing the ledger and loading a reached part cost on a large state:
//   - the ledger write of 10 decided objects (plan and store, in the base's
//     transaction) on a state of N entries, beside the whole-tree write of
//     the same state, every entry anew (target: at most 0.01x);
//   - incr::world for the same reach of 200 objects on a state of N objects
//     and on one of N/10 (target: at most 2x).
//
//   bench_incr_ledger_write [N]      (default 1,000,000)
//
// Prints figures; never fails a build.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_map>

#include "engine/incr/agreement.h"
#include "engine/incr/before.h"
#include "engine/incr/ledger.h"
#include "engine/incr/ledger_write.h"
#include "engine/incr/reach.h"
#include "engine/incr/session.h"
#include "engine/incr/world.h"
#include "engine/state/state.h"
#include "state_bench_util.h"

using namespace tovik;
using bench::must;

namespace {

// A state of n file objects with rows that agree with their base nodes,
// written whole through the ledger write; the seconds that write took.
struct Filled {
  bench::Scratch dir;
  state::State state;
  Tree base;
  std::map<ObjectId, Row> rows;
  LocalSide local;
  std::unordered_map<ObjectId, std::optional<Hash>, incr::Fx> digests;
  std::set<ObjectId> out_of_view;
  incr::Anchor anchor;
  double whole = 0;
  // The same, again over the ledger it wrote: the plan, and plan and store.
  double again_plan = 0;
  double again = 0;

  explicit Filled(std::uint32_t n) : state(must(state::State::open(dir / "state.sqlite"), "open")) {
    Tree::Nodes nodes;
    for (std::uint32_t i = 0; i < n; ++i) {
      const ObjectId id = bench::object_id(i);
      Node node = bench::node_of(i);
      Row row = bench::row_of(node, i);
      node.body.content = row.content;
      local[id] = LNode{node.links, node.body.content, row.scan, row.scan, false, std::nullopt};
      digests[id] = std::nullopt;
      rows.emplace(id, std::move(row));
      nodes.emplace(id, std::move(node));
    }
    base = Tree::from_nodes(std::move(nodes));
    anchor.inputs = Hash::of("bench");
    state::RowList list(rows.begin(), rows.end());
    must(state.store_base_with({}, base.nodes(), 1, std::nullopt, list, {}, nullptr), "store the base");

    const auto t0 = bench::Clock::now();
    const incr::Agreement all{base, out_of_view, rows, local, digests};
    const state::LedgerUpdate plan = must(incr::ledger_write(all, nullptr, {}, {}, anchor), "plan");
    must(state.store_base_with(base.nodes(), base.nodes(), 1, std::nullopt, {}, {}, &plan), "write all");
    whole = bench::seconds_since(t0);

    const auto t1 = bench::Clock::now();
    const state::LedgerUpdate same = must(incr::ledger_write(all, nullptr, {}, {}, anchor), "plan again");
    again_plan = bench::seconds_since(t1);
    must(state.store_base_with(base.nodes(), base.nodes(), 1, std::nullopt, {}, {}, &same), "write all again");
    again = bench::seconds_since(t1);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t big = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  const std::uint32_t small = std::max<std::uint32_t>(big / 10, 1000);
  double world_secs[2] = {0, 0};
  const std::uint32_t sizes[2] = {big, small};
  for (int k = 0; k < 2; ++k) {
    Filled f(sizes[k]);
    const std::uint32_t n = sizes[k];

    // 10 decided objects, 5 of them changed; the round's rows are theirs.
    std::set<ObjectId> decided;
    std::map<ObjectId, Row> rows;
    for (std::uint32_t j = 0; j < 10; ++j) {
      const ObjectId id = bench::object_id(j * (n / 10));
      decided.insert(id);
      Row row = f.rows.at(id);
      if (j % 2) row.fp.size += 1;
      rows.emplace(id, row);
    }
    incr::Session session;
    session.ledger = *must(incr::Ledger::load(f.state), "load the ledger");
    if (k == 0) {
      double best = 1e9;
      for (int run = 0; run < 3; ++run) {
        const auto t0 = bench::Clock::now();
        const incr::Agreement some{f.base, f.out_of_view, rows, f.local, f.digests};
        const state::LedgerUpdate plan = must(incr::ledger_write(some, &session, decided, {}, f.anchor), "plan");
        must(f.state.store_base_with(f.base.nodes(), f.base.nodes(), 1, std::nullopt, {}, {}, &plan), "write");
        best = std::min(best, bench::seconds_since(t0));
      }
      std::printf("ledger write of 10 decided objects on %u entries (best of 3): %.5f s; the whole ledger anew: "
                  "%.3f s; ratio %.5fx (target: at most 0.01x)\n",
                  n, best, f.whole, best / f.whole);
      std::printf("the whole ledger again over the one it wrote (a round over the whole tree that changed "
                  "nothing): %.3f s, of which the plan %.3f s; %.2fx the first\n",
                  f.again, f.again_plan, f.again / f.whole);
    }

    // The same reach at both sizes: 200 objects spread over the tree.
    incr::Reach reach;
    for (std::uint32_t j = 0; j < 200; ++j) reach.objects.insert(bench::object_id(j * (n / 200)));
    const std::set<ObjectId> none;
    const std::map<ObjectId, Node> no_nodes;
    const std::map<ObjectId, Row> no_rows;
    const incr::Journal journal;
    const incr::Before before{session.ledger, none, no_nodes, no_rows, journal, none, false};
    const scan::ScanResult scan;
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
      const auto t0 = bench::Clock::now();
      auto w = must(incr::world(f.state, before, scan, reach), "world");
      best = std::min(best, bench::seconds_since(t0));
      bench::check(std::holds_alternative<incr::World>(w), "the world loads");
    }
    world_secs[k] = best;
    std::printf("world of a reach of 200 objects on %u objects (best of 3): %.5f s\n", n, best);
  }
  std::printf("world at %u against %u objects: %.2fx (target: at most 2x)\n", big, small,
              world_secs[0] / world_secs[1]);
  return 0;
}
