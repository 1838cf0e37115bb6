// What storing and reading every row of a large root costs through the
// state, against bare prepared-statement loops over the same table:
//   - State::store_rows of N rows beside their base nodes, against a bare
//     upsert loop of the same (already encoded) blobs in one transaction;
//   - State::glance_rows of N rows, against one thread doing a bare SELECT
//     and decoding each row into the same Glance;
//   - the bytes a row takes on disk, and the peak memory of the glance.
//
//   bench_state_tables [ROWS]      (default 1,000,000)
//
// Prints figures; never fails a build.
#include <sys/stat.h>

#include "engine/state/sqlite.h"
#include "state_bench_util.h"

using namespace tovik;
using bench::must;

namespace {

// Opens a state and stores the base nodes in it, so that the rows written later meet nodes already
// there. It is called once for each side of the comparison, outside the timed parts, so both start
// from equal contents.
state::State open_with_base(const std::string& path, const std::vector<std::pair<ObjectId, Node>>& nodes) {
  state::State s = must(state::State::open(path), "open");
  Tree::Nodes base(nodes.begin(), nodes.end());
  must(s.store_base_with({}, base, 1, std::nullopt, {}, {}, nullptr), "store the base");
  return s;
}

// Covers only the named file and not a log beside it, and gives 0 when the file cannot be
// examined.
std::uint64_t file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t n = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  bench::Scratch dir;
  std::vector<std::pair<ObjectId, Node>> nodes;
  state::RowList rows;
  nodes.reserve(n);
  rows.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    nodes.emplace_back(bench::object_id(i), bench::node_of(i));
    // Each row goes in beside its node under the same id, so nodes[i] and rows[i] belong together
    // throughout.
    rows.emplace_back(nodes.back().first, bench::row_of(nodes.back().second, i));
  }
  std::printf("%u objects, each with a base node; rows: 9 in 10 unchanged since the node\n", n);

  // store_rows against the bare upsert loop.
  const std::string a = dir / "a.sqlite", b = dir / "b.sqlite";
  state::State sa = open_with_base(a, nodes);
  auto t = bench::Clock::now();
  must(sa.store_rows(rows, {}), "store_rows");
  const double store = bench::seconds_since(t);

  // A second database for the bare loop: in the first one the rows are stored by now, and it would
  // be replacing them instead of adding them.
  state::State sb = open_with_base(b, nodes);
  // Encoded before the clock starts, so the bare loop pays only for SQLite while store_rows is
  // given plain rows.
  std::vector<std::pair<engine::record::Blob, engine::record::Blob>> blobs;
  blobs.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i)
    blobs.emplace_back(engine::record::encode_node(nodes[i].second),
                       engine::record::encode_row(rows[i].second, &nodes[i].second));
  // Sorts positions instead of the nodes, so the loop can write in ascending key order while
  // nodes[i] and blobs[i] stay matched.
  std::vector<std::size_t> order(n);
  for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return nodes[x].first < nodes[y].first; });
  t = bench::Clock::now();
  must(state::sql::in_transaction(sb.db(),
                                  [&]() -> Result<void> {
                                    // The base has already put each object in the table, so the
                                    // insert meets a conflict and becomes an update of that
                                    // object's node and row.
                                    auto st = TOVIK_TRY(sb.db().cached(
                                        "INSERT INTO objects (object, node, row) VALUES (?1, ?2, ?3) ON CONFLICT "
                                        "(object) DO UPDATE SET node = excluded.node, row = excluded.row"));
                                    for (std::size_t i : order) {
                                      st.bind(1, nodes[i].first.bytes())
                                          .bind(2, std::span<const std::uint8_t>(blobs[i].first))
                                          .bind(3, std::span<const std::uint8_t>(blobs[i].second));
                                      TOVIK_TRY(st.run());
                                    }
                                    return ok();
                                  }),
       "bare upsert loop");
  const double bare_store = bench::seconds_since(t);
  // The ratio is the time of store_rows over that of the bare loop, so above 1 means slower: 3 s
  // against 2 s prints 1.50x.
  std::printf("store_rows        %7.3f s  %6.0f ns/row   bare upsert loop %7.3f s  %6.0f ns/row   ratio %.2fx\n",
              store, store * 1e9 / n, bare_store, bare_store * 1e9 / n, store / bare_store);

  // Bytes on disk.
  must(sa.db().exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  std::uint64_t row_bytes = 0;
  for (const auto& [node, row] : blobs) row_bytes += row.size();
  // The checkpoint above has moved the log into the main file, which is the only one whose size is
  // taken here.
  std::printf("on disk           %.1f bytes per object (node and row), row blobs %.1f bytes on average\n",
              static_cast<double>(file_size(a)) / n, static_cast<double>(row_bytes) / n);
  // Clearing alone keeps a vector's capacity, so each is also asked to shrink; the inputs should
  // not take up memory while the glances are measured.
  blobs.clear();
  blobs.shrink_to_fit();
  nodes.clear();
  nodes.shrink_to_fit();
  rows.clear();
  rows.shrink_to_fit();

  // glance_rows against one thread's bare SELECT and decode; best of three
  // each, taken in turns.
  const auto bare_loop = [&] {
    // Reads the database that store_rows filled, the same one glance_rows reads below, and skips
    // objects that have no row.
    auto st = must(sa.db().prepare("SELECT object, node, row FROM objects WHERE row IS NOT NULL ORDER BY object"),
                   "prepare");
    std::vector<std::pair<ObjectId, state::Glance>> out;
    while (must(st.step(), "step")) {
      ObjectId id;
      ObjectId::from_span(st.blob(0), id);
      std::optional<Node> node;
      // An object without a base node has its row decoded with a null node. The optional lives
      // until the end of the pass, so the pointer taken from it is good for the decode.
      if (!st.is_null(1)) node = must(engine::record::decode_node(st.blob(1)), "node");
      out.emplace_back(id, state::Glance(must(engine::record::decode_row(st.blob(2), node ? &*node : nullptr), "row")));
    }
    // Only the count leaves, so the glances are freed here and do not add to the memory of the
    // next measurement.
    return out.size();
  };
  // Larger than a real run would take, so the first round replaces both.
  double bare_glance = 1e9, glance = 1e9;
  std::size_t bare_count = 0, count = 0;
  std::uint64_t before = 0, after = 0;
  for (int round = 0; round < 3; ++round) {
    t = bench::Clock::now();
    bare_count = bare_loop();
    bare_glance = std::min(bare_glance, bench::seconds_since(t));
    // Done after the bare loop and just before the glance, so the peak read below does not include
    // what the bare loop used.
    bench::reset_peak();
    const std::uint64_t rss = bench::proc_status("VmRSS");
    t = bench::Clock::now();
    // The list is a temporary that is freed at the end of this statement, so freeing it counts
    // towards the time; the peak still remembers its size.
    count = must(sa.glance_rows(), "glance_rows").size();
    glance = std::min(glance, bench::seconds_since(t));
    const std::uint64_t peak = bench::proc_status("VmHWM");
    // Keeps the round with the largest growth: of 90, 120 and 100 MiB it keeps the 120. The first
    // test guards the unsigned subtraction.
    if (peak > rss && peak - rss > after - before) before = rss, after = peak;
  }
  bench::check(count == bare_count && count == n, "every row glanced");
  // May be -1 when the number is unknown, which is passed on below as an empty optional.
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::printf("glance_rows       %7.3f s  %6.0f ns/row   bare SELECT+decode on one thread %7.3f s   speed-up %.2fx "
              "(%u workers, %ld processors)\n",
              glance, glance * 1e9 / n, bare_glance, bare_glance / glance,
              state::State::glance_workers(cpus > 0 ? std::optional<long>(cpus) : std::nullopt), cpus);
  std::printf("glance_rows peak  %.1f MiB above the memory in use before it (the result alone: %.1f MiB, %zu bytes a glance)\n",
              static_cast<double>(after > before ? after - before : 0) / (1 << 20),
              static_cast<double>(n * sizeof(std::pair<ObjectId, state::Glance>)) / (1 << 20),
              sizeof(std::pair<ObjectId, state::Glance>));
  return 0;
}
