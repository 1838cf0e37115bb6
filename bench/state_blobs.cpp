// What the binary rows cost, and what the move from the older layout takes:
//   - encoding and decoding N row blobs against their base nodes (ns and
//     bytes a row);
//   - the same rows encoded, inserted, selected and decoded in one
//     transaction, beside a bare prepared-statement INSERT/SELECT loop over
//     the already encoded blobs in the same transaction shape;
//   - the move of a state of M objects from the older JSON layout.
//
//   bench_state_blobs [ROWS] [MOVED]      (defaults 1,000,000 and 100,000)
//
// Prints figures; never fails a build.
#include "engine/state/record.h"
#include "engine/state/sqlite.h"
#include "protocol/json/json.h"
#include "protocol/ops_json.h"
#include "state_bench_util.h"

using namespace tovik;
using bench::must;
namespace rec = engine::record;

namespace {

// A bare connection with one table of the blobs.
struct Bare {
  // Owned by this object: opened in the constructor and closed in the destructor, so statements
  // must be finalized before it goes out of scope.
  sqlite3* db = nullptr;
  explicit Bare(const std::string& path) {
    bench::check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "open");
    // A negative cache_size counts KiB, so this is 32 MiB. WITHOUT ROWID keeps the rows in the
    // tree of the primary key itself, where inserts in ascending order go to the end.
    exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA cache_size = -32768;"
         "CREATE TABLE t (object BLOB PRIMARY KEY, row BLOB) WITHOUT ROWID");
  }
  ~Bare() { sqlite3_close(db); }
  // The SQL text doubles as the message when it fails, and check then ends the process.
  void exec(const char* sql) { bench::check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }
};

// Puts together by hand the JSON object that the older layout keeps for a base node: revision,
// body and an array of links. The comma goes before each link but the first, and a node without
// links gets an empty array.
std::string node_json(const Node& n) {
  std::string links;
  for (const Link& l : n.links) links += (links.empty() ? "" : ",") + json::to_compact(l).take();
  return "{\"rev\":\"" + n.rev.to_string() + "\",\"body\":" + json::to_compact(n.body).take() + ",\"links\":[" +
         links + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t n = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  // The objects moved are taken from the front of the rows generated, so a number above ROWS is
  // cut down to ROWS.
  const std::uint32_t moved = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 100000;
  bench::Scratch dir;

  std::vector<ObjectId> ids;
  std::vector<Node> nodes;
  std::vector<Row> rows;
  for (std::uint32_t i = 0; i < n; ++i) {
    ids.push_back(bench::object_id(i));
    nodes.push_back(bench::node_of(i));
    rows.push_back(bench::row_of(nodes.back(), i));
  }
  // Sorted ids make the inserts arrive in key order, and make the i-th row of the ordered SELECT
  // belong to nodes[i]. An id no longer belongs to the node generated beside it, but from here on
  // the pairing is by position alone, so nothing depends on that.
  std::sort(ids.begin(), ids.end());

  // Encode and decode alone.
  std::vector<rec::Blob> blobs(n);
  auto t = bench::Clock::now();
  // Each row is encoded against its node, so decoding must be given the same node again.
  for (std::uint32_t i = 0; i < n; ++i) blobs[i] = rec::encode_row(rows[i], &nodes[i]);
  const double encode = bench::seconds_since(t);
  std::uint64_t bytes = 0;
  for (const auto& b : blobs) bytes += b.size();
  t = bench::Clock::now();
  std::size_t decoded = 0;
  // Adding up the complete rows uses each decoded result, and the check below then proves that all
  // n came back complete.
  for (std::uint32_t i = 0; i < n; ++i) decoded += must(rec::decode_row(blobs[i], &nodes[i]), "decode").incomplete ? 0 : 1;
  const double decode = bench::seconds_since(t);
  bench::check(decoded == n, "decoded");
  std::printf("%u rows, 9 in 10 unchanged since their node: %.1f bytes a row blob\n", n,
              static_cast<double>(bytes) / n);
  // Seconds for all rows turned into nanoseconds for one: 0.5 s over 1,000,000 rows is 500 ns.
  std::printf("encode %6.0f ns/row   decode %6.0f ns/row\n", encode * 1e9 / n, decode * 1e9 / n);

  // Through SQLite: encode + INSERT, then SELECT + decode, each in one
  // transaction; beside the same loops on the encoded blobs.
  const auto through = [&](const std::string& path, bool with_blobs) {
    Bare bare(path);
    const auto start = bench::Clock::now();
    bare.exec("BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(bare.db, "INSERT INTO t (object, row) VALUES (?1, ?2)", -1, &ins, nullptr);
    for (std::uint32_t i = 0; i < n; ++i) {
      // Declared outside the conditional so that b can refer to it until the step is done. Both
      // branches are existing objects, so b is a reference and the bare loop does not pay for
      // copying a blob.
      rec::Blob fresh;
      const rec::Blob& b = with_blobs ? (fresh = rec::encode_row(rows[i], &nodes[i])) : blobs[i];
      sqlite3_bind_blob(ins, 1, ids[i].bytes().data(), 16, SQLITE_STATIC);
      sqlite3_bind_blob(ins, 2, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
      bench::check(sqlite3_step(ins) == SQLITE_DONE, "insert");
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    // The commit is inside the write time, so its sync is counted in both variants.
    bare.exec("COMMIT");
    const double write = bench::seconds_since(start);
    const auto read_start = bench::Clock::now();
    bare.exec("BEGIN");
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(bare.db, "SELECT object, row FROM t ORDER BY object", -1, &sel, nullptr);
    std::uint64_t seen = 0;
    std::uint32_t i = 0;
    while (sqlite3_step(sel) == SQLITE_ROW) {
      // SQLite keeps this memory valid only until the statement moves on, so the row is decoded
      // before the next step.
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(sel, 1));
      const std::span<const std::uint8_t> b(p, static_cast<std::size_t>(sqlite3_column_bytes(sel, 1)));
      // Inode numbers start at 1,000,000 in the generated rows, so each decoded row adds one and
      // seen must end at n.
      if (with_blobs) seen += must(rec::decode_row(b, &nodes[i]), "decode").fp.ino != 0;
      else seen += b.size() != 0;
      ++i;
    }
    sqlite3_finalize(sel);
    bare.exec("COMMIT");
    bench::check(seen == n, "every row read");
    return std::make_pair(write, bench::seconds_since(read_start));
  };
  // The bare loop runs first, and each variant has its own file, so neither finds rows of the
  // other.
  const auto [w1, r1] = through(dir / "bare.sqlite", false);
  const auto [w2, r2] = through(dir / "blobs.sqlite", true);
  std::printf("INSERT with encode %6.0f ns/row   bare INSERT %6.0f ns/row   ratio %.2fx\n", w2 * 1e9 / n, w1 * 1e9 / n,
              w2 / w1);
  std::printf("SELECT with decode %6.0f ns/row   bare SELECT %6.0f ns/row   ratio %.2fx\n", r2 * 1e9 / n, r1 * 1e9 / n,
              r2 / r1);
  std::printf("both               %6.0f ns/row   bare loops  %6.0f ns/row   ratio %.2fx\n", (w2 + r2) * 1e9 / n,
              (w1 + r1) * 1e9 / n, (w2 + r2) / (w1 + r1));

  // The move of an older state.
  const std::string old = dir / "old.sqlite";
  {
    // The inner block closes this connection before the state opens the same file.
    Bare o(old);
    // Bare has already made its table t, which the older layout does not have, so it is dropped
    // first. The text ends by opening the transaction that the COMMIT after the loop closes.
    o.exec("DROP TABLE t;"
           "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
           "CREATE TABLE base (object BLOB PRIMARY KEY, node TEXT NOT NULL) WITHOUT ROWID;"
           "CREATE TABLE rows (object BLOB PRIMARY KEY, row TEXT NOT NULL) WITHOUT ROWID;"
           "CREATE TABLE manifests (hash BLOB PRIMARY KEY, bytes BLOB NOT NULL) WITHOUT ROWID;"
           "CREATE TABLE outbox (op_id BLOB PRIMARY KEY, request TEXT NOT NULL) WITHOUT ROWID;"
           "CREATE TABLE intents (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
           "INSERT INTO kv VALUES ('generation', '1'); PRAGMA user_version = 1; BEGIN");
    sqlite3_stmt* b = nullptr;
    sqlite3_stmt* r = nullptr;
    sqlite3_prepare_v2(o.db, "INSERT INTO base VALUES (?1, ?2)", -1, &b, nullptr);
    sqlite3_prepare_v2(o.db, "INSERT INTO rows VALUES (?1, ?2)", -1, &r, nullptr);
    for (std::uint32_t i = 0; i < moved && i < n; ++i) {
      const std::string nj = node_json(nodes[i]);
      const std::string rj = json::to_compact(rows[i]).take();
      sqlite3_bind_blob(b, 1, ids[i].bytes().data(), 16, SQLITE_STATIC);
      sqlite3_bind_text(b, 2, nj.data(), static_cast<int>(nj.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(r, 1, ids[i].bytes().data(), 16, SQLITE_STATIC);
      sqlite3_bind_text(r, 2, rj.data(), static_cast<int>(rj.size()), SQLITE_TRANSIENT);
      bench::check(sqlite3_step(b) == SQLITE_DONE && sqlite3_step(r) == SQLITE_DONE, "old insert");
      sqlite3_reset(b);
      sqlite3_reset(r);
    }
    sqlite3_finalize(b);
    sqlite3_finalize(r);
    // Copies the log into the database file and empties it, so the timed open does not begin with
    // all these inserts still waiting in the log.
    o.exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)");
  }
  t = bench::Clock::now();
  // The move happens inside open, so the time covers opening the state as well.
  auto s = must(state::State::open(old), "move");
  const double move = bench::seconds_since(t);
  // An empty value would mean that open found nothing to move, and the figure would be
  // meaningless.
  bench::check(s.migration().has_value(), "moved");
  // For example, 2 s for 100,000 objects is 20 us each.
  std::printf("move of %u objects from the older layout: %.2f s (%.0f us/object)\n  %s\n", std::min(moved, n), move,
              move * 1e6 / std::min(moved, n), s.migration()->to_string().c_str());
  return 0;
}
