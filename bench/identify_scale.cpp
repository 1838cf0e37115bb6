// Identification of a whole scan: 100,000 and 1,000,000 entries against as
// many rows, with 1% of the files renamed (same inode, new name) and 1% new.
// Each size runs in a child process so that its peak memory is its own. The
// yardstick beside it is building the base tree from its nodes (the same
// objects, a plain linear pass) in the same run; identification should grow
// linearly: the 1M run within 12 times the 100k one.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "bench_util.h"
#include "engine/decide/identify.h"
#include "protocol/tree.h"

using namespace tovik;

namespace {

// The number goes big-endian into bytes 8 to 15, so byte order follows number order: 258 sets byte
// 14 to 1 and byte 15 to 2. The 1 in byte 0 keeps revision 0 from being all zeros.
RevisionId rev_of(std::uint64_t n) {
  RevisionId r;
  for (int i = 0; i < 8; ++i) r.bytes()[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  r.bytes()[0] = 1;
  return r;
}

Metadata metadata_of(std::uint64_t n) {
  Metadata m;
  m.mode = 0644;
  m.mtime = {1700000000 + static_cast<std::int64_t>(n), 123456789};
  return m;
}

// The number fills the first eight bytes of the hash, so two different numbers cannot give the
// same content. Sizes run from 1000 to 5999.
Content file_of(std::uint64_t n) {
  Hash h;
  for (int i = 0; i < 8; ++i) h.bytes()[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return Content::file(1000 + n % 5000, h);
}

Fingerprint fp_of(std::uint64_t ino, const Content& c, const Metadata& m) {
  return Fingerprint{1, ino, c.file() ? c.file()->size : 0, m.mtime, m.mtime, std::nullopt};
}

// first_s keeps the first round by itself; identify_s is the best of the rounds.
struct Figures {
  double first_s = 0, identify_s = 0, from_nodes_s = 0;
  std::size_t nodes = 0, fresh = 0;
};

Figures run(std::uint64_t n, int rounds) {
  // One object in 50 is a folder: 100,000 entries give 2,000 folders and 98,000 files, 49 to a
  // folder. n must be at least 50, as the files are spread by a remainder over this count.
  const std::uint64_t folders = n / 50;
  Tree::Nodes nodes;
  std::vector<Path> folder_paths(folders);
  Rows rows;
  scan::ScanResult scan;
  scan.root.content = Content::dir();
  scan.entries.reserve(n + n / 100 + 1);
  // link is the place the base knows, path the place the scan finds. Passing two different names
  // makes a rename, since row and scan get the same fingerprint from j.
  const auto add = [&](std::uint64_t j, const Content& c, Link link, Path path) {
    const Metadata m = metadata_of(j);
    const ObjectId id = bench::numbered_id(j);
    Node node{rev_of(j), RevisionBody{c, m}, {link}};
    Row row;
    row.fp = fp_of(j + 1, c, m);
    row.content = c;
    row.scan = m;
    row.synced = Synced{node.body, node.links, m, std::nullopt, false, std::nullopt};
    rows.emplace_hint(rows.end(), id, std::move(row));
    // The node is moved last because row.synced copies its body and links above. The end hint
    // makes an insert cheap when ids arrive in ascending order, and is still correct when they do
    // not.
    nodes.emplace_hint(nodes.end(), id, std::move(node));
    scan::Scanned s;
    s.fp = fp_of(j + 1, c, m);
    s.metadata = m;
    s.content = c;
    s.paths.push_back(std::move(path));
    scan.entries.emplace_back(std::move(s));
  };
  for (std::uint64_t k = 0; k < folders; ++k) {
    // Sixteen subfolders to a folder: 1 to 16 lie in folder 0, 17 to 32 in folder 1. A parent's
    // number is lower than its child's, so its path is already filled in.
    const ObjectId parent = k == 0 ? kRootId : bench::numbered_id((k - 1) / 16);
    const Name name = Name::trusted("d" + std::to_string(k));
    Path path = k == 0 ? Path{} : folder_paths[(k - 1) / 16];
    path.push_back(name);
    folder_paths[k] = path;
    add(k, Content::dir(), Link{parent, name}, std::move(path));
  }
  // The base uses inodes 1 to n, so new files start above them and match no row by inode.
  std::uint64_t next_ino = n + 1;
  for (std::uint64_t j = folders; j < n; ++j) {
    const std::uint64_t folder = j % folders;
    const Name name = Name::trusted("f" + std::to_string(j));
    Path path = folder_paths[folder];
    // 1% renamed here: the same inode under another name.
    path.push_back(j % 100 == 0 ? Name::trusted("r" + std::to_string(j)) : name);
    add(j, file_of(j), Link{bench::numbered_id(folder), name}, std::move(path));
    // For 100,000 entries these are files 2001, 2101 and so on to 99901, 980 in number. Content
    // number j + n lies beyond those in use, so a new file matches no old one by hash either.
    if (j % 100 == 1) {  // 1% new beside
      scan::Scanned s;
      s.content = file_of(j + n);
      s.metadata = metadata_of(j);
      s.fp = fp_of(next_ino++, s.content, s.metadata);
      Path p = folder_paths[folder];
      p.push_back(Name::trusted("n" + std::to_string(j)));
      s.paths.push_back(std::move(p));
      scan.entries.emplace_back(std::move(s));
    }
  }
  // The walk finishes a folder after its contents: files first, deepest
  // folders before their parents.
  std::stable_partition(scan.entries.begin(), scan.entries.end(),
                        [](const auto& e) { return !e->content.is_dir(); });
  // The partition kept the folders in creation order, parents first, in the last `folders` places;
  // reversing that stretch puts children first. An unstable partition would lose the order this
  // relies on.
  std::reverse(scan.entries.end() - static_cast<std::ptrdiff_t>(folders), scan.entries.end());

  Figures f;
  auto t0 = bench::Clock::now();
  const Tree base = Tree::from_nodes(std::move(nodes));
  f.from_nodes_s = bench::seconds_since(t0);
  // The server's tree is the base itself, so the differences to identify come from the scan alone.
  const Tree& server = base;
  for (int round = 0; round < rounds; ++round) {
    std::uint64_t minted = 0;
    t0 = bench::Clock::now();
    // New ids start at 2^40, clear of the ids below n, and the callback's count is the number of
    // new objects. The result is destroyed after the clock is read, so freeing it is not timed.
    const identify::Identified out = identify::identify(
        scan, base, server, rows, {}, {}, {},
        [&minted](const scan::Scanned&) { return bench::numbered_id(std::uint64_t{1} << 40 | minted++); });
    const double took = bench::seconds_since(t0);
    if (round == 0) f.first_s = f.identify_s = took;
    f.identify_s = std::min(f.identify_s, took);
    f.nodes = out.nodes.size();
    f.fresh = minted;
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {  // one size, in this process (for a profiler)
    const Figures f = run(std::stoull(argv[1]), 1);
    std::printf("identify %.3f s, from_nodes %.3f s\n", f.identify_s, f.from_nodes_s);
    return 0;
  }
  bench::TwoSizes<Figures> sizes;
  if (!bench::at_two_sizes<Figures>(run, 3, 1, sizes)) return 1;
  const bench::Measured<Figures>& small = sizes.small;
  const bench::Measured<Figures>& large = sizes.large;
  for (const auto& [n, r] : {std::pair{100000, small}, std::pair{1000000, large}}) {
    std::printf(
        "identification of %7d entries: best %.3f s (%.0f ns/entry), first %.3f s; %zu nodes, "
        "%zu new; peak memory %.1f MiB (the whole fixture); Tree::from_nodes of the base %.3f s; "
        "identify / from_nodes %.2fx\n",
        n, r.figures.identify_s, r.figures.identify_s * 1e9 / n, r.figures.first_s,
        r.figures.nodes, r.figures.fresh, static_cast<double>(r.peak_kib) / 1024.0,
        r.figures.from_nodes_s, r.figures.identify_s / r.figures.from_nodes_s);
  }
  // Ten times the entries should take about ten times as long; the target of 12 leaves some room
  // above that.
  std::printf(
      "1M / 100k: identification %.2fx best, %.2fx first (target at most 12x), from_nodes %.2fx, "
      "peak memory %.2fx\n",
      large.figures.identify_s / small.figures.identify_s,
      large.figures.first_s / small.figures.first_s,
      large.figures.from_nodes_s / small.figures.from_nodes_s,
      static_cast<double>(large.peak_kib) / static_cast<double>(small.peak_kib));
  return 0;
}
