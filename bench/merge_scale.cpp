// The merge of a whole tree: 100,000 and 1,000,000 objects, with 1% of the
// files edited differently on both sides (each a conflict copy), 1% edited
// here only and 1% on the server only. Every local entry is a change of its
// own (nothing carried), so every object takes the full three-way path.
// Each size runs in a child process so that its peak memory is its own. The
// yardstick beside it is building the base tree from its nodes (the same
// objects, a plain linear pass) in the same run; the merge should grow
// linearly: the 1M merge within 12 times the 100k one.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "bench_util.h"
#include "engine/decide/merge.h"
#include "engine/decide/selection.h"
#include "protocol/tree.h"

using namespace tovik;

namespace {

RevisionId rev_of(std::uint64_t n, std::uint8_t side) {
  RevisionId r;
  for (int i = 0; i < 8; ++i) r.bytes()[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  r.bytes()[0] = side;
  return r;
}

Metadata metadata_of(std::uint64_t n) {
  Metadata m;
  m.mode = 0644;
  m.owner = Owner{501, 20, std::string("someone"), std::string("staff")};
  m.mtime = {1700000000 + static_cast<std::int64_t>(n), 123456789};
  return m;
}

Content file_of(std::uint64_t n, std::uint64_t version) {
  Hash h;
  for (int i = 0; i < 8; ++i) {
    h.bytes()[i] = static_cast<std::uint8_t>(n >> (8 * i));
    h.bytes()[8 + i] = static_cast<std::uint8_t>(version >> (8 * i));
  }
  return Content::file(1000 + n % 5000, h);
}

struct Figures {
  // The first merge (which also pays for fresh memory) and the best of all.
  double first_s = 0, merge_s = 0, from_nodes_s = 0;
  std::size_t copies = 0, reports = 0, objects = 0;
};

Figures run(std::uint64_t n, int rounds) {
  // One folder for every 50 objects, in a 16-ary tree of folders.
  const std::uint64_t folders = n / 50;
  Tree::Nodes nodes;
  for (std::uint64_t k = 0; k < folders; ++k) {
    const ObjectId parent = k == 0 ? kRootId : bench::numbered_id((k - 1) / 16);
    nodes[bench::numbered_id(k)] = Node{rev_of(k, 1), RevisionBody{Content::dir(), metadata_of(k)},
                           {Link{parent, Name::trusted("d" + std::to_string(k))}}};
  }
  for (std::uint64_t j = folders; j < n; ++j)
    nodes[bench::numbered_id(j)] = Node{rev_of(j, 1), RevisionBody{file_of(j, 0), metadata_of(j)},
                           {Link{bench::numbered_id(j % folders), Name::trusted("f" + std::to_string(j))}}};

  LocalSide local;
  for (auto& [id, node] : nodes)
    local.emplace_hint(local.end(), id,
                       LNode{node.links, node.body.content, node.body.metadata,
                             node.body.metadata, false, std::nullopt});
  Tree::Nodes theirs = nodes;

  Figures f;
  auto t0 = bench::Clock::now();
  const Tree base = Tree::from_nodes(std::move(nodes));
  f.from_nodes_s = bench::seconds_since(t0);

  for (std::uint64_t j = folders; j < n; ++j) {
    const int what = static_cast<int>(j % 100);
    if (what > 2) continue;
    const ObjectId id = bench::numbered_id(j);
    if (what == 0 || what == 1) local.at(id).content = file_of(j, 1);
    if (what == 0 || what == 2) {
      Node& s = theirs.at(id);
      s.body.content = file_of(j, 2);
      s.rev = rev_of(j, 2);
    }
  }
  const Tree server = Tree::from_nodes(std::move(theirs));
  const std::map<ObjectId, merge::Shared> shared;
  const selection::View view{selection::TreeRef(base), selection::TreeRef(server), {}, {}, {},
                             {}, {}};
  for (int round = 0; round < rounds; ++round) {
    std::uint64_t minted = 0;
    const auto new_id = [&minted] { return bench::numbered_id(std::uint64_t{1} << 40 | minted++); };
    t0 = bench::Clock::now();
    const Merged m =
        merge::merge(MergeInput{base, local, server, shared, view, "bench", "T", new_id});
    const double took = bench::seconds_since(t0);
    if (round == 0) f.first_s = f.merge_s = took;
    f.merge_s = std::min(f.merge_s, took);
    f.copies = m.copies.size();
    f.reports = m.reports.size();
    f.objects = m.tree.size();
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {  // one size, in this process (for a profiler)
    const Figures f = run(std::stoull(argv[1]), 1);
    std::printf("merge %.3f s, from_nodes %.3f s\n", f.merge_s, f.from_nodes_s);
    return 0;
  }
  bench::TwoSizes<Figures> sizes;
  if (!bench::at_two_sizes<Figures>(run, 5, 2, sizes)) return 1;
  const bench::Measured<Figures>& small = sizes.small;
  const bench::Measured<Figures>& large = sizes.large;
  for (const auto& [n, r] : {std::pair{100000, small}, std::pair{1000000, large}}) {
    std::printf(
        "merge of %7d objects: best %.3f s (%.0f ns/object), first %.3f s; %zu copies, %zu "
        "reports, %zu objects out; peak memory %.1f MiB; Tree::from_nodes of the base %.3f s; "
        "merge / from_nodes %.2fx\n",
        n, r.figures.merge_s, r.figures.merge_s * 1e9 / n, r.figures.first_s, r.figures.copies,
        r.figures.reports, r.figures.objects, static_cast<double>(r.peak_kib) / 1024.0,
        r.figures.from_nodes_s, r.figures.merge_s / r.figures.from_nodes_s);
  }
  std::printf(
      "1M / 100k: merge time %.2fx best, %.2fx first (target at most 12x), from_nodes %.2fx, "
      "peak memory %.2fx\n",
      large.figures.merge_s / small.figures.merge_s, large.figures.first_s / small.figures.first_s,
              large.figures.from_nodes_s / small.figures.from_nodes_s,
              static_cast<double>(large.peak_kib) / static_cast<double>(small.peak_kib));
  return 0;
}
