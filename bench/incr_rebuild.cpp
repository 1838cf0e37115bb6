// What rebuilding the ledger from the state costs at a million objects: the
// skeleton of the base and the rebuild over every row, found by a whole scan,
// with 1 and with 4 workers, beside a bare single-threaded loop that reads
// and decodes the same nodes and rows in the same batches of 256 (target
// with 4 workers: at most 1.3x, the checks hidden behind the reading). The
// peak memory of each rebuild above what was in use before it is printed
// beside the rebuilt ledger's own size.
//
//   bench_incr_rebuild [OBJECTS]      (default 1,000,000)
//
// Prints figures; never fails a build.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "engine/incr/rebuild.h"
#include "engine/incr/rebuild_found.h"
#include "engine/state/blobs.h"
#include "engine/state/sqlite.h"
#include "state_bench_util.h"

using namespace tovik;
using bench::must;

namespace {

// Folders at the root (one in twenty objects), files in them; every row
// agrees with its node and the scan finds each object where its row says.
struct Made {
  std::vector<scan::Scanned> entries;
  std::vector<std::optional<ObjectId>> ids;
};

Made fill(state::State& state, std::uint32_t n) {
  Made m;
  m.entries.reserve(n);
  m.ids.reserve(n);
  const std::uint32_t folders = std::max<std::uint32_t>(1, n / 20);
  must(state.db().exec("BEGIN"), "begin");
  auto insert = must(state.db().prepare("INSERT INTO objects (object, node, row) VALUES (?1, ?2, ?3)"), "prepare");
  for (std::uint32_t i = 0; i < n; ++i) {
    const ObjectId id = bench::object_id(i);
    const bool folder = i < folders;
    const std::string name = (folder ? "d-" : "f-") + std::to_string(i);
    Node node = bench::node_of(i);
    node.links = {Link(folder ? ObjectId{} : bench::object_id(i % folders), Name::make(name).take())};
    if (folder) node.body.content = Content::dir();
    Row row;
    row.fp.dev = 16777220;
    row.fp.ino = 1000000 + i;
    row.fp.size = folder ? 4096 : node.body.content.file()->size;
    row.fp.mtime = node.body.metadata.mtime;
    row.fp.ctime = node.body.metadata.mtime;
    row.fp.btime = node.body.metadata.btime;
    row.content = node.body.content;
    row.scan = node.body.metadata;
    row.applied = row.scan;

    const auto node_blob = engine::record::encode_node(node);
    const auto row_blob = engine::record::encode_row(row, &node);
    insert.bind(1, id.span()).bind(2, std::span<const std::uint8_t>(node_blob)).bind(3, std::span<const std::uint8_t>(row_blob));
    must(insert.run(), "insert");

    scan::Scanned s;
    s.fp = row.fp;
    s.content = row.content;
    s.metadata = row.scan;
    Path path;
    if (!folder) path.push_back(Name::make("d-" + std::to_string(i % folders)).take());
    path.push_back(Name::make(name).take());
    s.paths.push_back(std::move(path));
    m.entries.push_back(std::move(s));
    m.ids.push_back(id);
  }
  must(state.db().exec("COMMIT"), "commit");
  return m;
}

// CPU seconds of the whole process so far, every thread's.
double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Run {
  double seconds = 0;
  double cpu = 0;
  std::uint64_t peak = 0;
  std::size_t ledger_bytes = 0;
  std::size_t kept = 0;
};

Run rebuild_with(state::State& state, const rebuild::Found& found, unsigned workers) {
  bench::reset_peak();
  const std::uint64_t before = bench::proc_status("VmRSS");
  const auto t0 = bench::Clock::now();
  const double c0 = cpu_seconds();
  const incr::Ledger skeleton = must(rebuild::skeleton(state, workers), "skeleton");
  auto r = must(rebuild::rebuild(state, skeleton, std::nullopt, found, 1u << 30, workers), "rebuild");
  Run out;
  out.seconds = bench::seconds_since(t0);
  out.cpu = cpu_seconds() - c0;
  const std::uint64_t peak = bench::proc_status("VmHWM");
  out.peak = peak > before ? peak - before : 0;
  bench::check(std::holds_alternative<rebuild::Rebuild>(r), "the rebuild gave up");
  const rebuild::Rebuild& rebuilt = std::get<rebuild::Rebuild>(r);
  bench::check(rebuilt.unsettled.empty(), "the rebuild left objects unsettled");
  out.ledger_bytes = rebuilt.ledger.bytes_held();
  out.kept = rebuilt.ledger.size();
  return out;
}

// The same nodes and rows read and decoded, in the same batches, alone: the
// wall and CPU seconds.
std::pair<double, double> bare_loop(state::State& state) {
  const auto t0 = bench::Clock::now();
  const double c0 = cpu_seconds();
  std::size_t decoded = 0;
  must(state.each_in_batches(false, 256, [&](std::vector<std::pair<ObjectId, state::Stored>>&& batch) -> Result<void> {
    for (const auto& [id, stored] : batch) {
      TOVIK_TRY(engine::record::decode_node(*stored.node_blob));
      ++decoded;
    }
    return ok();
  }), "read the nodes");
  must(state.each_in_batches(true, 256, [&](std::vector<std::pair<ObjectId, state::Stored>>&& batch) -> Result<void> {
    for (const auto& [id, stored] : batch) {
      auto row = TOVIK_TRY(stored.row());
      decoded += row.has_value();
    }
    return ok();
  }), "read the rows");
  bench::check(decoded > 0, "the bare loop read nothing");
  return {bench::seconds_since(t0), cpu_seconds() - c0};
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t n = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  bench::Scratch dir;
  state::State state = must(state::State::open(dir / "state.sqlite"), "open");
  Made made = fill(state, n);
  const rebuild::Places places(std::move(made.entries), std::move(made.ids));

  // A first pass warms the page cache for all three.
  (void)bare_loop(state);
  const auto [bare, bare_cpu] = bare_loop(state);
  std::printf("objects %u\n", n);
  std::printf("bare read and decode, 1 thread  %7.3f s  %9.0f objects/s  CPU %7.3f s\n", bare, n / bare, bare_cpu);
  for (unsigned workers : {1u, 4u}) {
    const Run r = rebuild_with(state, places, workers);
    std::printf("rebuild, %u worker%s             %7.3f s  %9.0f objects/s  CPU %7.3f s  ratio %.2fx (CPU %.2fx)  "
                "peak +%.1f MiB  ledger %.1f MiB (%zu entries)\n",
                workers, workers == 1 ? " " : "s", r.seconds, n / r.seconds, r.cpu, r.seconds / bare, r.cpu / bare_cpu,
                static_cast<double>(r.peak) / (1 << 20), static_cast<double>(r.ledger_bytes) / (1 << 20), r.kept);
  }
  return 0;
}
