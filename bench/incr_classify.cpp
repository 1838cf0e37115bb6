// What classifying an incremental scan and reaching from its changes cost:
//   - the classification of a whole scan of 100,000 entries, every one read
//     from disk and quiet, on 1 and on 8 workers (the speed-up printed);
//   - placement, classification and reach for 10 changed files in a ledger
//     of 1,000,000 objects beside the same changes in one of 100,000 (target:
//     at most 2x: the cost follows the reached part, not the tree). The scan
//     holds a quiet record for every unchanged object, as a scoped scan does.
//
//   bench_incr_classify [BIG]      (default 1,000,000; the small one is BIG/10)
//
// Prints figures; never fails a build.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/detect/par_map.h"
#include "engine/incr/before.h"
#include "engine/incr/classified.h"
#include "engine/incr/digest.h"
#include "engine/incr/ledger.h"
#include "engine/incr/reach.h"
#include "engine/incr/sorting.h"
#include "state_bench_util.h"

using namespace tovik;

namespace {

// A tree of n objects, a twentieth of them folders, as the ledger and the
// disk both have it.
struct Disk {
  std::vector<std::uint32_t> parent;  // folder index + 1; 0 for the root
  std::vector<bool> folder;
  std::vector<scan::Scanned> disk;    // paths filled in
  std::vector<Path> paths;
  std::uint32_t folders = 0;
  incr::Ledger ledger;

  explicit Disk(std::uint32_t n) {
    std::mt19937_64 rng(n);
    folders = std::max<std::uint32_t>(1, n / 20);
    parent.resize(n);
    folder.resize(n);
    disk.resize(n);
    paths.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      folder[i] = i < folders;
      parent[i] = i == 0 ? 0 : static_cast<std::uint32_t>(rng() % std::min(i, folders)) + 1;
      Path p = parent[i] == 0 ? Path{} : paths[parent[i] - 1];
      p.push_back(Name::trusted("n" + std::to_string(i)));
      paths[i] = p;
      scan::Scanned& s = disk[i];
      s.fp.dev = 1;
      s.fp.ino = 1000 + i;
      s.fp.size = folder[i] ? 0 : 1000 + i % 5000;
      s.fp.mtime = Timestamp{1700000000 + i, 7};
      s.fp.ctime = s.fp.mtime;
      s.content = folder[i] ? Content::dir() : Content::file(s.fp.size, Hash::of(std::to_string(i)));
      s.paths = {p};
    }
    std::vector<std::pair<ObjectId, std::vector<std::uint8_t>>> rows;
    rows.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      incr::Entry e;
      e.kind = folder[i] ? ObjectKind::Dir : ObjectKind::File;
      e.links.emplace_back(parent[i] == 0 ? kRootId : bench::object_id(parent[i] - 1), paths[i].back());
      incr::Seen seen;
      seen.fp = disk[i].fp;
      seen.content = disk[i].content;
      seen.digest = incr::digest_unless_file(disk[i]);
      e.seen = seen;
      rows.emplace_back(bench::object_id(i), e.encode());
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto loaded = incr::Ledger::load_from(
        n, [&](const incr::EntryVisitor& visit) -> Result<void> {
          for (const auto& [id, blob] : rows) TOVIK_TRY(visit(id, blob));
          return ok();
        });
    if (!loaded.ok() || !*loaded) {
      std::fprintf(stderr, "the ledger does not load\n");
      std::exit(1);
    }
    ledger = std::move(**loaded);
  }

  // A scan's folder table over all folders, nodes filled in by the caller.
  void folder_table(scan::ScanResult& r) const {
    r.folders.assign(folders + 1, scan::Folder{});
    for (std::uint32_t f = 0; f < folders; ++f) {
      r.folders[f + 1].name = paths[f].back();
      r.folders[f + 1].parent = parent[f];
    }
    for (std::uint32_t row = 1; row <= folders; ++row) r.order.push_back(row);
    std::sort(r.order.begin(), r.order.end(), [&](std::uint32_t a, std::uint32_t b) {
      if (r.folders[a].parent != r.folders[b].parent) return r.folders[a].parent < r.folders[b].parent;
      return *r.folders[a].name < *r.folders[b].name;
    });
  }

  // Every object as a record read from disk.
  scan::ScanResult whole() const {
    scan::ScanResult r;
    folder_table(r);
    for (std::uint32_t i = 0; i < disk.size(); ++i) {
      if (folder[i]) r.folders[i + 1].node = scan::Slot::entry(i);
      r.entries.emplace_back(disk[i]);
    }
    r.slot_count = r.walked_slots = static_cast<std::uint32_t>(disk.size());
    return r;
  }

  // The records of `changed` (as `now` has them), quiet records for the
  // rest, grouped by folder.
  scan::ScanResult incremental(const std::map<std::uint32_t, scan::Scanned>& now) const {
    scan::ScanResult r;
    folder_table(r);
    std::vector<std::vector<std::uint32_t>> by_folder(folders + 1);
    for (std::uint32_t i = 0; i < disk.size(); ++i) by_folder[parent[i]].push_back(i);
    std::uint32_t slot = 0;
    std::vector<std::uint32_t> slots;
    for (std::uint32_t row = 0; row <= folders; ++row) {
      const auto first = static_cast<std::uint32_t>(r.quiet.size());
      for (std::uint32_t i : by_folder[row]) {
        if (auto it = now.find(i); it != now.end()) {
          r.entries.emplace_back(it->second);
          slots.push_back(slot++);
          continue;
        }
        if (folder[i]) r.folders[i + 1].node = scan::Slot::quiet(static_cast<std::uint32_t>(r.quiet.size()));
        r.quiet.push_back({bench::object_id(i), slot++, row});
      }
      r.folders[row].quiet_range = {first, static_cast<std::uint32_t>(r.quiet.size())};
    }
    r.slots = std::move(slots);
    r.slot_count = r.walked_slots = slot;
    return r;
  }
};

struct Empty {
  std::set<ObjectId> dirty, purged;
  std::map<ObjectId, Node> nodes;
  std::map<ObjectId, Row> rows;
  incr::Journal journal;
  std::set<incr::Inode> copying;
};

struct Costs {
  double placed = 0, classified = 0, reached = 0;
  std::size_t objects = 0;
  double total() const { return classified + reached; }
};

// Best of three of each step for 10 changed files: five changed in place,
// five replaced by a new inode.
Costs ten_changes(const Disk& t) {
  std::map<std::uint32_t, scan::Scanned> now;
  for (std::uint32_t k = 0; k < 10; ++k) {
    const std::uint32_t i = t.folders + 1 + k * ((static_cast<std::uint32_t>(t.disk.size()) - t.folders - 1) / 10);
    scan::Scanned s = t.disk[i];
    if (k % 2) s.fp.ino += 100000000;
    else s.content = Content::file(s.fp.size, Hash::of("changed"));
    now.emplace(i, s);
  }
  const scan::ScanResult scan = t.incremental(now);
  Empty e;
  const incr::Before before{t.ledger, e.dirty, e.nodes, e.rows, e.journal, e.purged, false};
  const incr::Sorting sorting(before, e.copying);
  Costs best{1e9, 1e9, 1e9, 0};
  for (int run = 0; run < 3; ++run) {
    auto t0 = bench::Clock::now();
    const incr::Classified p = incr::placed(scan, [&](const scan::Scanned& s) {
      return sorting.lookup_inode(s.fp.dev, s.fp.ino, s.content.kind(), s).best;
    });
    best.placed = std::min(best.placed, bench::seconds_since(t0));
    t0 = bench::Clock::now();
    const incr::Classified c = incr::classify(sorting, scan);
    best.classified = std::min(best.classified, bench::seconds_since(t0));
    t0 = bench::Clock::now();
    const incr::Reach r = incr::reach(before, c, true, {}, {});
    best.reached = std::min(best.reached, bench::seconds_since(t0));
    best.objects = r.objects.size();
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t big = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  const std::uint32_t small = std::max<std::uint32_t>(big / 10, 100);

  {
    const Disk t(100000);
    const scan::ScanResult whole = t.whole();
    Empty e;
    const incr::Before before{t.ledger, e.dirty, e.nodes, e.rows, e.journal, e.purged, false};
    const incr::Sorting sorting(before, e.copying);
    double secs[2] = {1e9, 1e9};
    const unsigned workers[2] = {1, 8};
    std::size_t quiet = 0;
    for (int k = 0; k < 2; ++k)
      for (int run = 0; run < 3; ++run) {
        const auto t0 = bench::Clock::now();
        const incr::Classified c = incr::classify(sorting, whole, workers[k]);
        secs[k] = std::min(secs[k], bench::seconds_since(t0));
        quiet = std::count(c.quiet.begin(), c.quiet.end(), 1);
      }
    std::printf("classify a whole scan of %zu entries (%zu quiet), best of 3: 1 worker %.4f s, 8 workers %.4f s; "
                "speed-up %.2fx on %u processors\n",
                whole.entries.size(), quiet, secs[0], secs[1], secs[0] / secs[1], scan::online_processors());
  }

  Costs at[2];
  const std::uint32_t sizes[2] = {small, big};
  for (int k = 0; k < 2; ++k) {
    const Disk t(sizes[k]);
    at[k] = ten_changes(t);
    std::printf("10 changed files in a ledger of %u objects, best of 3: placement %.4f s, classification %.4f s "
                "(placement included), reach %.6f s (%zu objects reached)\n",
                sizes[k], at[k].placed, at[k].classified, at[k].reached, at[k].objects);
  }
  std::printf("%u against %u objects: placement %.2fx, classification %.2fx, reach %.2fx, together %.2fx "
              "(target: at most 2x)\n",
              big, small, at[1].placed / at[0].placed, at[1].classified / at[0].classified,
              at[1].reached / at[0].reached, at[1].total() / at[0].total());
  return 0;
}
