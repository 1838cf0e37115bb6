// Replaying operations onto the tree, rebuilding it from stored nodes, and
// the compact JSON of metadata and operations, which every scan and every
// commit pays for each entry. Replay is set against a rebuild from nodes of
// the same tree; JSON writing against a plain copy of the same bytes.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "protocol/metadata_json.h"
#include "protocol/ops_json.h"
#include "protocol/tree.h"

using namespace tovik;

namespace {

using Clock = std::chrono::steady_clock;

// Reads a monotonic clock, so a change to the system time during a run cannot distort or reverse
// an interval.
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Only the modification time depends on n; the other fields are the same for each call, so entries
// differ little in size. Directories get mode 0644 as well, since the value is only stored and
// serialized here.
Metadata typical_metadata(std::uint64_t n) {
  Metadata m;
  m.mode = 0644;
  m.owner = Owner{501, 20, std::string("someone"), std::string("staff")};
  m.mtime = {1700000000 + static_cast<std::int64_t>(n), 123456789};
  m.btime = Timestamp{1600000000, 5};
  m.records[{"macos.xattr", "com.apple.FinderInfo"}] = std::string(32, '\x01');
  return m;
}

}  // namespace

int main() {
  constexpr std::uint64_t kDirs = 1000;
  constexpr std::uint64_t kFilesPerDir = 200;
  std::vector<Op> ops;
  // One create per directory plus one per file, 1000 * 201 = 201000, reserved up front so that
  // growing the vector moves no operations.
  ops.reserve(kDirs * (kFilesPerDir + 1));
  for (std::uint64_t d = 0; d < kDirs; ++d) {
    const ObjectId dir = bench::numbered_id(d);
    // A directory's create goes in ahead of those of its files, because their links name it as
    // parent and replay runs in vector order.
    ops.push_back(Op::Create{dir, RevisionId::random(), RevisionBody{Content::dir(), typical_metadata(d)},
                             Link{kRootId, Name::trusted("dir" + std::to_string(d))}, std::nullopt});
    for (std::uint64_t f = 0; f < kFilesPerDir; ++f) {
      // File numbers start after the directory numbers, so no two objects share one: d = 2, f = 3
      // gives 1000 + 400 + 3 = 1403, and the last is 200999.
      const std::uint64_t n = kDirs + d * kFilesPerDir + f;
      ops.push_back(Op::Create{bench::numbered_id(n), RevisionId::random(),
                               RevisionBody{Content::file(n, Hash::of(std::to_string(n))), typical_metadata(n)},
                               Link{dir, Name::trusted("file" + std::to_string(f) + ".txt")}, std::nullopt});
    }
  }

  Tree tree;
  auto t = Clock::now();
  // A truthy result from apply ends the run with status 1, so a printed figure means that the
  // whole list went in.
  for (const Op& op : ops)
    if (tree.apply(op)) return 1;
  const double replay = seconds_since(t);

  t = Clock::now();
  Tree rebuilt = Tree::from_nodes(tree.nodes());
  const double rebuild = seconds_since(t);
  // Compared after the clock has been read, so the check adds nothing to the rebuild time.
  if (!(rebuilt == tree)) return 1;

  t = Clock::now();
  std::size_t found = 0;
  // Steps through directories 0, 7, ... 994, which makes 143 lookups. Building the two names falls
  // inside the timed span, so the figure includes it.
  for (std::uint64_t d = 0; d < kDirs; d += 7)
    found += tree.resolve({Name::trusted("dir" + std::to_string(d)), Name::trusted("file3.txt")}).has_value();
  const double resolve = seconds_since(t) / static_cast<double>(found);

  std::printf("tree of %zu objects\n", tree.nodes().size());
  std::printf("  replay of creates:   %8.0f ns/op (%.3f s)\n", replay * 1e9 / ops.size(), replay);
  std::printf("  rebuild from nodes:  %8.0f ns/object (%.3f s)\n", rebuild * 1e9 / tree.nodes().size(), rebuild);
  std::printf("  resolve of a path:   %8.0f ns\n", resolve * 1e9);

  // Metadata JSON, as a scan writes it into its digest for every entry.
  constexpr int kRounds = 200000;
  // Sums the output of all rounds, which gives the throughput below and keeps each result in use.
  std::size_t bytes = 0;
  const Metadata m = typical_metadata(7);
  t = Clock::now();
  for (int i = 0; i < kRounds; ++i) bytes += protocol::metadata::to_json(m).size();
  const double write_md = seconds_since(t);
  const std::string text = protocol::metadata::to_json(m);
  t = Clock::now();
  std::size_t copied = 0;
  for (int i = 0; i < kRounds; ++i) {
    std::string copy(text);
    // The total feeds the exit status, so the copies have a use beyond the timing.
    copied += copy.size();
  }
  const double copy_md = seconds_since(t);
  t = Clock::now();
  std::size_t read_ok = 0;
  for (int i = 0; i < kRounds; ++i) read_ok += protocol::metadata::from_json(text).ok();
  const double read_md = seconds_since(t);
  std::printf("metadata JSON (%zu bytes)\n", text.size());
  std::printf("  write:               %8.0f ns (%.0f MB/s; a copy of the text %.0f ns)\n",
              write_md * 1e9 / kRounds, bytes / write_md / 1e6, copy_md * 1e9 / kRounds);
  std::printf("  read:                %8.0f ns (%.0f MB/s)\n", read_md * 1e9 / kRounds,
              static_cast<double>(text.size()) * read_ok / read_md / 1e6);

  // An operation as a commit writes and a journal entry reads it.
  const Op& op = ops[5];
  // Element 5 is file4.txt in dir0, because element 0 creates the directory itself. The text is
  // made before the clock starts and serves as input for the read loop.
  const std::string op_text = ops::to_json(op);
  t = Clock::now();
  bytes = 0;
  for (int i = 0; i < kRounds; ++i) bytes += ops::to_json(op).size();
  const double write_op = seconds_since(t);
  t = Clock::now();
  // Restarted from zero, so the exit status below counts operation reads alone and not the
  // metadata reads before them.
  read_ok = 0;
  for (int i = 0; i < kRounds; ++i) read_ok += ops::op_from_json(op_text).ok();
  const double read_op = seconds_since(t);
  std::printf("create operation JSON (%zu bytes)\n", op_text.size());
  std::printf("  write:               %8.0f ns\n", write_op * 1e9 / kRounds);
  std::printf("  read:                %8.0f ns\n", read_op * 1e9 / kRounds);
  return read_ok == static_cast<std::size_t>(kRounds) && copied > 0 ? 0 : 1;
}
