// What the in-memory ledger costs at a million objects:
//   - Ledger::load of N stored entries (names of 8 to 24 bytes, 5% folders,
//     2% hard-linked files with two names) against a bare prepared-statement
//     loop reading the same table (target: at most 2x);
//   - the bytes held per object after the load, indexes included (target:
//     at most 160), and the peak above the memory in use before it;
//   - entry, at_inode and children_of per lookup at N against N/10 (target:
//     at most 1.5x);
//   - Word::new with 10 unquiet objects on a ledger of N against the load
//     (target: at most 0.1x).
//
//   bench_ledger_load [ENTRIES]      (default 1,000,000)
//
// Prints figures; never fails a build.
#include <random>

#include <map>
#include <set>

#include "engine/incr/before.h"
#include "engine/incr/ledger.h"
#include "engine/incr/word.h"
#include "engine/state/sqlite.h"
#include "state_bench_util.h"

using namespace tovik;
using bench::must;

namespace {

using Rows = std::vector<std::pair<ObjectId, std::vector<std::uint8_t>>>;

struct Made {
  Rows rows;  // ascending by id
  // In the order they were generated, as are the inodes; only rows is sorted, so the same index in
  // two of these vectors need not mean the same object.
  std::vector<ObjectId> folders;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> inodes;
};

// Gives a name of 8 to 24 bytes that starts with the entry's number, so that names differ even
// where the random tails are short or missing.
std::string name_of(std::mt19937_64& rng, std::uint32_t i) {
  std::string s = "n" + std::to_string(i) + "-";
  const std::size_t len = 8 + rng() % 17;
  while (s.size() < len) s.push_back(static_cast<char>('a' + rng() % 26));
  // Cuts only when the prefix alone is longer than len. Up to six digits it never is ("n999999-"
  // is 8 bytes); for 1234567 and a len of 8 the dash is lost.
  s.resize(len);
  return s;
}

Made make(std::uint32_t n, bool hard_links = true) {
  // Seeded with the size, so two calls with the same arguments give the same rows. The ledger
  // stored on disk and the one used for the lookups therefore have the same contents.
  std::mt19937_64 rng(n);
  Made m;
  const std::uint32_t folders = std::max<std::uint32_t>(1, n / 20);
  // All folder ids are needed before the first entry is made, because entries draw their parents
  // from this list.
  for (std::uint32_t i = 0; i < folders; ++i) m.folders.push_back(bench::object_id(i));
  m.rows.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    incr::Entry e;
    const bool folder = i < folders;
    incr::Seen s;
    s.fp.dev = 16777220;
    // One device and a number of its own for each entry, so an inode pair belongs to one object,
    // hard-linked or not.
    s.fp.ino = 1000000 + i;
    s.fp.mtime = Timestamp{1700000000 + i, i * 7u % 1000000000u};
    // Every fourth entry gets a ctime apart from its mtime: for i = 4 they are 1700000104 and
    // 1700000004. In the others the two are equal.
    s.fp.ctime = i % 4 == 0 ? Timestamp{1700000100 + i, 3} : s.fp.mtime;
    // A folder draws its parent from the folders before it, so the tree can't contain a cycle; a
    // file may draw any folder. With n = 1000 there are 50 folders: entry 3 draws from 0 to 2,
    // entry 700 from 0 to 49. Entry 0 goes under the root, which also keeps the modulus from being
    // zero.
    const ObjectId parent = i == 0 ? kRootId : m.folders[rng() % std::min(i, folders)];
    e.links.emplace_back(parent, Name::trusted(name_of(rng, i)));
    if (folder) {
      e.kind = ObjectKind::Dir;
      s.content = Content::dir();
      s.digest = Hash::of(std::to_string(i));
    } else {
      e.kind = ObjectKind::File;
      s.fp.size = 1000 + i % 50000;
      s.content = Content::file(s.fp.size, Hash::of(std::to_string(i)));
      // Only files get here, so at a million entries the 50,000 folders are left out and 19,000
      // files get a second name. It is built from i + 1 so that its prefix differs from the first
      // name's.
      if (hard_links && i % 50 == 0) e.links.emplace_back(m.folders[rng() % folders], Name::trusted(name_of(rng, i + 1)));
    }
    // Reads s, so it must come before the move below.
    m.inodes.emplace_back(s.fp.dev, s.fp.ino);
    e.seen = std::move(s);
    m.rows.emplace_back(bench::object_id(i), e.encode());
  }
  // Sets the order that Made promises for rows. source_of passes the rows on as they lie, which
  // matches the ORDER BY of the bare loop over the table.
  std::sort(m.rows.begin(), m.rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return m;
}

incr::EntrySource source_of(const Rows& rows) {
  // Holds a reference to the rows, not a copy, so they must outlive the source. An error from the
  // visitor ends the walk and is handed to the caller.
  return [&rows](const incr::EntryVisitor& visit) -> Result<void> {
    for (const auto& [id, blob] : rows) TOVIK_TRY(visit(id, blob));
    return ok();
  };
}

struct Lookups {
  double entry = 0, at_inode = 0, children = 0;
};

// Nanoseconds per lookup of random keys, best of three.
Lookups time_lookups(const incr::Ledger& l, const Made& m) {
  // Turns seconds into the figure printed: a pass of 0.02 s over 200,000 keys is 100 ns per
  // lookup.
  constexpr std::size_t kLookups = 200000;
  std::mt19937_64 rng(7);
  std::vector<ObjectId> ids;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> inodes;
  std::vector<ObjectId> parents;
  // The keys are drawn before the clock starts, so the random numbers and the growing vectors stay
  // out of the times. Each is taken modulo a vector's size, so m must have at least one row, which
  // for the n / 10 ledger means ENTRIES of 10 or more.
  for (std::size_t i = 0; i < kLookups; ++i) {
    ids.push_back(m.rows[rng() % m.rows.size()].first);
    inodes.push_back(m.inodes[rng() % m.inodes.size()]);
    parents.push_back(m.folders[rng() % m.folders.size()]);
  }
  Lookups best{1e18, 1e18, 1e18};
  std::size_t sink = 0;
  for (int round = 0; round < 3; ++round) {
    auto t = bench::Clock::now();
    // Dereferences the entry without a check, so l must have been built from this same m.
    for (const ObjectId& id : ids) sink += l.entry(id)->links.size();
    best.entry = std::min(best.entry, bench::seconds_since(t) * 1e9 / kLookups);
    t = bench::Clock::now();
    for (const auto& [dev, ino] : inodes) sink += l.at_inode(dev, ino).size();
    best.at_inode = std::min(best.at_inode, bench::seconds_since(t) * 1e9 / kLookups);
    t = bench::Clock::now();
    for (const ObjectId& p : parents) sink += l.children_of(p).size();
    best.children = std::min(best.children, bench::seconds_since(t) * 1e9 / kLookups);
  }
  // Also makes the sum count for something, so the lookups can't be optimised away.
  bench::check(sink > 0, "lookups found something");
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t n = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  bench::Scratch dir;
  std::uint64_t blob_bytes = 0;
  {
    // The generated rows and this State end with the block, so the load below opens the file again
    // and doesn't run beside them.
    Made m = make(n);
    for (const auto& [id, blob] : m.rows) blob_bytes += blob.size();
    state::State s = must(state::State::open(dir / "state.sqlite"), "open");
    // A single transaction for all rows; otherwise SQLite would commit after each insert, which at
    // a million rows would take far longer.
    must(state::sql::in_transaction(s.db(),
                                    [&]() -> Result<void> {
                                      auto st = TOVIK_TRY(s.db().cached("INSERT INTO ledger (object, entry) VALUES (?1, ?2)"));
                                      for (const auto& [id, blob] : m.rows) {
                                        st.bind(1, id.span()).bind(2, std::span<const std::uint8_t>(blob));
                                        TOVIK_TRY(st.run());
                                      }
                                      return ok();
                                    }),
         "store the ledger");
  }
  std::printf("%u ledger entries: 5%% folders, 2%% files with two names, names of 8 to 24 bytes; blobs %.1f bytes on "
              "average\n",
              n, static_cast<double>(blob_bytes) / n);

  state::State s = must(state::State::open(dir / "state.sqlite"), "open");
  // The least a load has to do: step through the table in id order and touch both columns of each
  // row.
  const auto bare_loop = [&] {
    auto st = must(s.db().prepare("SELECT object, entry FROM ledger ORDER BY object"), "prepare");
    std::size_t rows = 0, bytes = 0;
    while (must(st.step(), "step")) {
      ObjectId id;
      ObjectId::from_span(st.blob(0), id);
      bytes += st.blob(1).size() + id.bytes()[0];
      ++rows;
    }
    // Equals the row count only if some bytes were read. With none it is one too many and the
    // caller's check fails, which also keeps bytes in use.
    return rows + (bytes == 0);
  };
  double bare = 1e9, load = 1e9;
  std::uint64_t before = 0, peak = 0;
  std::size_t held = 0;
  for (int round = 0; round < 3; ++round) {
    auto t = bench::Clock::now();
    bench::check(bare_loop() == n, "every row read");
    bare = std::min(bare, bench::seconds_since(t));
    // The order matters: the peak is reset, the memory in use is noted, and only then is the
    // ledger loaded, so that VmHWM read afterwards belongs to this load. The clock starts after
    // these two steps so they aren't timed.
    bench::reset_peak();
    const std::uint64_t rss = bench::proc_status("VmRSS");
    t = bench::Clock::now();
    auto l = must(incr::Ledger::load(s), "load");
    load = std::min(load, bench::seconds_since(t));
    const std::uint64_t hwm = bench::proc_status("VmHWM");
    bench::check(l.has_value() && l->size() == n, "the ledger loads whole");
    held = l->bytes_held();
    // Keeps the round with the largest rise, and both its figures, since only their difference is
    // printed. A round from 100 to 160 is kept over one from 150 to 170. The first test guards the
    // unsigned subtraction.
    if (hwm > rss && hwm - rss > peak - before) before = rss, peak = hwm;
  }
  std::printf("Ledger::load      %7.3f s  %6.0f ns/entry   bare prepared-statement loop %7.3f s  %6.0f ns/row   "
              "ratio %.2fx (target <= 2)\n",
              load, load * 1e9 / n, bare, bare * 1e9 / n, load / bare);
  std::printf("held              %.1f bytes per object, indexes included (target <= 160); peak during the load %.1f "
              "bytes per object above the memory in use before it\n",
              static_cast<double>(held) / n, static_cast<double>(peak - before) / n);

  // Lookups at N and at N/10, both ledgers built from the same generator.
  Made big = make(n);
  // Has its own seed, so its names and parents are drawn afresh and it is not the first tenth of
  // big.
  Made small = make(n / 10);
  auto lb = must(incr::Ledger::load_from(big.rows.size(), source_of(big.rows)), "load");
  auto ls = must(incr::Ledger::load_from(small.rows.size(), source_of(small.rows)), "load");
  const Lookups at_big = time_lookups(*lb, big);
  const Lookups at_small = time_lookups(*ls, small);
  std::printf("entry             %6.0f ns at %u   %6.0f ns at %u   ratio %.2fx (target <= 1.5)\n", at_big.entry, n,
              at_small.entry, n / 10, at_big.entry / at_small.entry);
  std::printf("at_inode          %6.0f ns at %u   %6.0f ns at %u   ratio %.2fx (target <= 1.5)\n", at_big.at_inode, n,
              at_small.at_inode, n / 10, at_big.at_inode / at_small.at_inode);
  std::printf("children_of       %6.0f ns at %u   %6.0f ns at %u   ratio %.2fx (target <= 1.5)\n", at_big.children, n,
              at_small.children, n / 10, at_big.children / at_small.children);

  // Word::new with 10 dirty objects; the ledger has no hard links, which
  // would be unquiet too.
  {
    Made plain = make(n, false);
    auto lp = must(incr::Ledger::load_from(plain.rows.size(), source_of(plain.rows)), "load");
    std::mt19937_64 rng(11);
    // A set, so an id drawn twice counts once and drawing goes on until there are 10 different
    // ones. The ledger must have at least that many rows for the loop to end.
    std::set<ObjectId> dirty;
    while (dirty.size() < 10) dirty.insert(plain.rows[rng() % plain.rows.size()].first);
    const std::set<ObjectId> none;
    const std::map<ObjectId, Node> nodes;
    const std::map<ObjectId, Row> rows;
    const incr::Journal journal;
    const incr::Before before{*lp, dirty, nodes, rows, journal, none, false};
    double word = 1e9;
    std::size_t open = 0, unquiet = 0;
    for (int round = 0; round < 3; ++round) {
      const auto t = bench::Clock::now();
      // Only the construction is timed; the two counts are read once the time has been taken.
      const incr::Word w(before, none, false);
      word = std::min(word, bench::seconds_since(t));
      open = w.open().size();
      unquiet = w.unquiet().size();
    }
    // The ratio is against the best Ledger::load from the stored table above, not against the
    // load_from that built this ledger.
    std::printf("Word::new         %7.4f s  %zu unquiet, %zu folders open, ledger of %u   Ledger::load %7.3f s   "
                "ratio %.4fx (target <= 0.1)\n",
                word, unquiet, open, n, load, word / load);
  }
  return 0;
}
