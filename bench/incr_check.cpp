// What the incremental round's self-checks cost on a large root:
//   - incr::check_finalized on a state of N objects (base, rows, ledger and
//     the manifests of every file), beside the bare reads of the same base,
//     rows, ledger, dirty set and manifest hashes through the state (target:
//     at most 1.5x);
//   - incr::compare of two equal decisions over N objects, half of them in
//     the pass's set, against the same over N/10 (target: linear, at most
//     12x).
// Each prints the peak memory of the process so far.
//
//   bench_incr_check [N]      (default 1,000,000)
//
// Prints figures; never fails a build.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_map>

#include "engine/incr/agreement.h"
#include "engine/incr/anchor.h"
#include "engine/incr/check_finalized.h"
#include "engine/incr/compare.h"
#include "engine/incr/ledger_write.h"
#include "engine/state/state.h"
#include "state_bench_util.h"

using namespace tovik;
using bench::must;

namespace {

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// n file objects whose base node, row and local node agree, as a full
// finalize leaves them.
struct Objects {
  Tree::Nodes nodes;
  std::map<ObjectId, Row> rows;
  LocalSide local;

  explicit Objects(std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
      const ObjectId id = bench::object_id(i);
      Node node = bench::node_of(i);
      Row row = bench::row_of(node, i);
      node.body.content = row.content;
      node.body.metadata = row.scan;
      row.held = node.links;
      local.emplace(id, LNode{node.links, node.body.content, row.scan, row.scan, false, std::nullopt});
      rows.emplace(id, std::move(row));
      nodes.emplace(id, std::move(node));
    }
  }
};

void bench_check(std::uint32_t n) {
  bench::Scratch dir;
  state::State state = must(state::State::open(dir / "state.sqlite"), "open");
  Objects o(n);
  const Tree server = Tree::from_nodes(o.nodes);
  o.nodes.clear();
  std::unordered_map<ObjectId, std::optional<Hash>, incr::Fx> digests;
  for (const auto& [id, row] : o.rows) digests.emplace(id, std::nullopt);
  const std::set<ObjectId> out_of_view;

  {
    const incr::Agreement all{server, out_of_view, o.rows, o.local, digests};
    const state::LedgerUpdate plan = must(incr::ledger_write(all, nullptr, {}, {}, incr::Anchor{}), "plan");
    const state::RowList list(o.rows.begin(), o.rows.end());
    must(state.store_base_with({}, server.nodes(), 1, std::nullopt, list, {}, &plan), "store");
    std::vector<std::pair<Hash, std::string>> manifests;
    for (const auto& [id, row] : o.rows) manifests.emplace_back(row.content.file()->manifest, "{}");
    must(state.put_manifests(manifests), "manifests");
  }

  const incr::Finalized round{server, o.local, out_of_view, digests};
  double check = 1e9, bare = 1e9;
  for (int run = 0; run < 3; ++run) {
    auto t0 = bench::Clock::now();
    {
      auto base_rows = must(state.load_base_and_rows(), "base and rows");
      auto entries = must(state.ledger_entries(), "ledger");
      auto dirty = must(state.dirty(), "dirty");
      auto hashes = must(state.manifest_hashes(), "manifest hashes");
      bench::check(base_rows.second.size() == n && entries.size() == n && dirty.empty() && hashes.size() == n,
                   "the state holds what was stored");
    }
    bare = std::min(bare, bench::seconds_since(t0));

    t0 = bench::Clock::now();
    must(incr::check_finalized(state, round), "check_finalized");
    check = std::min(check, bench::seconds_since(t0));
  }
  std::printf("check_finalized on %u objects (best of 3): %.3f s; bare reads of base, rows, ledger, dirty set and "
              "manifest hashes: %.3f s; ratio %.2fx (target: at most 1.5x); peak memory so far %.0f MiB\n",
              n, check, bare, check / bare, mib(bench::proc_status("VmHWM")));
}

// Two equal decisions over n objects, every other one in the set; outside
// it the full pass decides what the server and the disk agree on.
double bench_compare(std::uint32_t n) {
  Objects o(n);
  std::set<ObjectId> set;
  incr::Decisions full;
  std::uint32_t i = 0;
  for (const auto& [id, node] : o.nodes) {
    if (i++ % 2 == 0) set.insert(id);
    full.target.emplace(id, TNode{node.links, node.body, std::nullopt});
    if (i % 10 == 0) {
      Op::Update u;
      u.object = id;
      u.base = node.rev;
      u.body = node.body;
      full.operations.emplace_back(std::move(u));
    }
  }
  full.identified = std::move(o.local);
  full.rows = o.rows;
  const std::map<ObjectId, Row> stored = std::move(o.rows);
  const Tree server = Tree::from_nodes(std::move(o.nodes));

  // The incremental pass holds only the objects of its set.
  incr::Decisions incremental;
  for (const ObjectId& id : set) {
    incremental.identified.emplace(id, full.identified.at(id));
    incremental.rows.emplace(id, full.rows.at(id));
    incremental.target.emplace(id, full.target.at(id));
  }
  incremental.operations = full.operations;
  for (Op& op : incremental.operations) std::get<Op::Update>(op.value).revision.bytes().fill(1);

  double best = 1e9;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = bench::Clock::now();
    const auto text = incr::compare(incremental, full, set, stored, server);
    best = std::min(best, bench::seconds_since(t0));
    bench::check(!text, "equal decisions compare equal");
  }
  std::printf("compare of two equal decisions over %u objects (best of 5): %.3f s; peak memory so far %.0f MiB\n", n,
              best, mib(bench::proc_status("VmHWM")));
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t big = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  const std::uint32_t small = std::max<std::uint32_t>(big / 10, 1000);
  bench_check(big);
  const double small_secs = bench_compare(small);
  const double big_secs = bench_compare(big);
  std::printf("compare over %u objects against %u: %.2fx (target: linear, at most 12x)\n", big, small,
              big_secs / small_secs);
  return 0;
}
