// Ordering tree steps: the rename of a folder that holds 10,000 files, and
// independent moves at 10,000 and 100,000 files, whose times should grow
// linearly (a ratio near 10). The bar beside each is a bare hash index of
// the same links, which every schedule has to build at least once. Swaps,
// which each need a stage link and passes of their own, are shown at two
// sizes as well.
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_util.h"
#include "engine/apply/schedule.h"

using namespace tovik;

namespace {

using bench::Clock;
using bench::seconds_since;

ObjectId id_of(std::uint64_t n) {
  ObjectId id;
  for (int i = 0; i < 8; ++i) id.bytes()[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  id.bytes()[0] = 1;  // never the root
  return id;
}

struct LinkHash {
  std::size_t operator()(const Link& l) const noexcept {
    return std::hash<ObjectId>()(l.parent) * 31 + std::hash<Name>()(l.name);
  }
};

// Seconds to index every link of both trees in a hash map.
double bare_index(const schedule::Shapes& a, const schedule::Shapes& b) {
  const auto start = Clock::now();
  std::unordered_map<Link, ObjectId, LinkHash> index;
  for (const auto* m : {&a, &b}) {
    for (const auto& [id, s] : *m) {
      for (const Link& l : s.links) index.emplace(l, id);
    }
  }
  const double t = seconds_since(start);
  if (index.size() == 1) std::puts("");
  return t;
}

// Best of three runs of the schedule; `steps` gets the length of the result.
double timed(const schedule::Shapes& current, const schedule::Shapes& wanted, std::size_t* steps) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    auto r = schedule::schedule(current, wanted);
    const double t = seconds_since(start);
    if (!r.ok()) {
      std::printf("schedule failed: %s\n", r.error().to_string().c_str());
      return -1;
    }
    *steps = r->size();
    best = std::min(best, t);
  }
  return best;
}

void report(const char* what, const schedule::Shapes& current, const schedule::Shapes& wanted,
            double* out = nullptr) {
  std::size_t steps = 0;
  const double t = timed(current, wanted, &steps);
  double bar = 1e9;
  for (int i = 0; i < 3; ++i) bar = std::min(bar, bare_index(current, wanted));
  std::printf("%-44s %8zu steps  %9.3f ms  bare index %8.3f ms  ratio %6.2f\n", what, steps,
              t * 1e3, bar * 1e3, t / bar);
  if (out) *out = t;
}

schedule::Shapes folder_of_files(const char* name, std::uint64_t files) {
  schedule::Shapes t;
  const ObjectId dir = id_of(0);
  t[dir] = {ObjectKind::Dir, {Link(kRootId, Name::trusted(name))}};
  for (std::uint64_t i = 1; i <= files; ++i) {
    t[id_of(i)] = {ObjectKind::File, {Link(dir, Name::trusted("file" + std::to_string(i)))}};
  }
  return t;
}

// `n` files at the root; each takes the name `prefix` + its number + `shift`.
schedule::Shapes files_at_root(std::uint64_t n, const char* prefix, std::uint64_t shift) {
  schedule::Shapes t;
  for (std::uint64_t i = 0; i < n; ++i) {
    t[id_of(i + 1)] = {ObjectKind::File,
                       {Link(kRootId, Name::trusted(prefix + std::to_string((i ^ shift))))}};
  }
  return t;
}

}  // namespace

int main() {
  report("rename of a folder holding 10,000 files", folder_of_files("old", 10000),
         folder_of_files("new", 10000));
  double small = 0, large = 0;
  report("10,000 independent moves", files_at_root(10000, "a", 0), files_at_root(10000, "b", 0),
         &small);
  report("100,000 independent moves", files_at_root(100000, "a", 0), files_at_root(100000, "b", 0),
         &large);
  std::printf("100,000 moves against 10,000: %.2fx the time for 10x the moves (linear: 10)\n",
              large / small);
  double s1 = 0, s2 = 0;
  report("500 swapped pairs of names", files_at_root(1000, "a", 0), files_at_root(1000, "a", 1), &s1);
  report("1,000 swapped pairs of names", files_at_root(2000, "a", 0), files_at_root(2000, "a", 1),
         &s2);
  std::printf("1,000 swaps against 500: %.2fx the time for 2x the swaps\n", s2 / s1);
  return 0;
}
