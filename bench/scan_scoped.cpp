// What a scoped scan saves: one changed folder in a large tree, listed with
// the rest taken from a vouch that knows the last whole scan, against the
// whole scan of the same tree with every row known; then the same with the
// round's own word and sorting over a ledger made from the last whole scan.
// Then the settle work of a scan (the record digests) mapped on 1, 4 and 8
// threads.
//
//   bench_scan_scoped [FILES] [FOLDER]
//
// Prints figures; never fails a build.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "bench_util.h"
#include "engine/detect/par_map.h"
#include "engine/detect/scan.h"
#include "engine/detect/steady.h"
#include "engine/fs/fsops.h"
#include "engine/incr/before.h"
#include "engine/incr/digest.h"
#include "engine/incr/sorting.h"
#include "engine/incr/word.h"

namespace {

using namespace tovik;

ObjectId id_of(const Path& path) {
  if (path.empty()) return kRootId;
  ObjectId id;
  const Hash h = Hash::of(scan::display_path(path));
  std::copy_n(h.bytes().begin(), 16, id.bytes().begin());
  return id;
}

// A vouch over the records of a whole scan, as the ledger would answer;
// each folder's children are kept ready, as a ledger keeps them.
class Ledger : public scan::Vouch {
 public:
  explicit Ledger(const scan::ScanResult& whole) {
    for (const auto& e : whole.entries) {
      const Path& p = e->paths.front();
      const ObjectId id = id_of(p);
      records_[id] = *e;
      const ObjectId parent = id_of(Path(p.begin(), p.end() - 1));
      at_[{parent, p.back()}] = id;
      kids_[parent].push_back(scan::Child{p.back().bytes(), id, e->fp.dev, e->fp.ino, 0, e->content.is_dir()});
    }
  }
  std::optional<ObjectId> object_at(const ObjectId& parent, const Name& name, const fsops::Stat& st) override {
    auto it = at_.find({parent, name});
    if (it == at_.end()) return std::nullopt;
    const auto& r = records_[it->second];
    if (r.fp.dev != st.dev || r.fp.ino != st.ino) return std::nullopt;
    return it->second;
  }
  bool quiet(const ObjectId& folder, scan::Scanned& record) override {
    const auto& r = records_[folder];
    return r.fp == record.fp;
  }
  bool takes_all_but(const ObjectId&, const std::set<Name>&) override { return true; }
  bool has_child(const ObjectId& parent, const Name& name) override { return at_.contains({parent, name}); }
  std::vector<scan::Child> children(const ObjectId& folder) override {
    auto it = kids_.find(folder);
    return it == kids_.end() ? std::vector<scan::Child>{} : it->second;
  }
  std::optional<scan::Scanned> node(const ObjectId& id, const Path&) override {
    auto it = records_.find(id);
    if (it == records_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<Path> agreed_elsewhere(const scan::ScanResult&) override { return {}; }

 private:
  std::map<ObjectId, scan::Scanned> records_;
  std::map<std::pair<ObjectId, Name>, ObjectId> at_;
  std::map<ObjectId, std::vector<scan::Child>> kids_;
};

// A sieve that finds every file unchanged and asks for no witness: the
// quiet records are never built, as in a daemon's scoped scan.
class QuietFiles : public scan::Sieve {
 public:
  std::optional<ObjectId> folder(const scan::Scanned& f) override { return id_of(f.paths.front()); }
  std::optional<ObjectId> quiet(const std::optional<ObjectId>&, const scan::Scanned& e) override {
    if (!e.content.file()) return std::nullopt;
    return id_of(e.paths.front());
  }
  bool quiet_vouched(const std::optional<ObjectId>&, const scan::Child& c) override { return !c.is_folder; }
  std::optional<scan::Witness> witness(const scan::Scanned&) override { return std::nullopt; }
  bool wants_witness() override { return false; }
};

// The ledger a clean full sync would have written after that scan.
incr::Ledger ledger_of(const scan::ScanResult& whole) {
  std::vector<std::pair<ObjectId, std::vector<std::uint8_t>>> rows;
  for (const auto& e : whole.entries) {
    const Path& p = e->paths.front();
    incr::Entry entry;
    entry.kind = e->content.kind();
    entry.links.emplace_back(id_of(Path(p.begin(), p.end() - 1)), p.back());
    entry.seen = incr::Seen{e->fp, e->content, incr::digest_unless_file(*e)};
    rows.emplace_back(id_of(p), entry.encode());
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto loaded = incr::Ledger::load_from(rows.size(), [&rows](const incr::EntryVisitor& visit) -> Result<void> {
    for (const auto& [id, blob] : rows) TOVIK_TRY(visit(id, blob));
    return ok();
  });
  if (!loaded || !*loaded) {
    std::fprintf(stderr, "the ledger does not load\n");
    std::exit(1);
  }
  return std::move(**loaded);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string base = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  // FILES small files of 0.5 to 2 KiB in 1,010 folders.
  const std::string root = bench::make_small_tree(base, "scoped", files, 512);
  if (root.empty()) {
    std::perror("making the tree");
    return 1;
  }

  auto dir = fsops::Dir::open(root);
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().to_string().c_str());
    return 1;
  }
  scan::Options opt;
  opt.temp_prefix = ".tovik-tmp-0123456789abcdef0123456789abcdef-";
  auto first = scan::scan(*dir, opt);
  if (!first) {
    std::fprintf(stderr, "%s\n", first.error().to_string().c_str());
    return 1;
  }
  scan::MapKnownRows rows;
  for (const auto& e : first->entries)
    if (e && e->content.file()) {
      Row row;
      row.fp = e->fp;
      row.content = e->content;
      row.scan = e->metadata;
      rows.insert(std::move(row));
    }
  Ledger ledger(*first);
  const incr::Ledger real = ledger_of(*first);

  // One folder changes: a new file in d0/e7.
  const Path changed{Name::trusted("d0"), Name::trusted("e7")};
  {
    const int fd = ::open((root + "/d0/e7/new").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, "new", 3) != 3) return 1;
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  QuietFiles sieve;
  opt.known = &rows;
  opt.sieve = &sieve;
  double whole_s = 1e9, scoped_s = 1e9;
  std::size_t listed = 0;
  for (int round = 0; round < 3; ++round) {
    scan::Options w = opt;
    auto t = bench::Clock::now();
    auto whole = scan::scan(*dir, w);
    whole_s = std::min(whole_s, bench::seconds_since(t));
    if (!whole) return 1;

    scan::Options s = opt;
    scan::Scope scope;
    scope.vouch = &ledger;
    scope.folders[changed] = false;
    s.scope = scope;
    t = bench::Clock::now();
    auto scoped = scan::scan_scoped(*dir, s);
    scoped_s = std::min(scoped_s, bench::seconds_since(t));
    if (!scoped || !scoped->listed) return 1;
    listed = scoped->listed->size();
  }
  std::printf("scoped scan of 1 changed folder in %d files (%zu folders listed, best of 3): %.4f s; "
              "whole scan with every row known %.3f s; ratio %.4f (target <= 0.05)\n",
              files, listed, scoped_s, whole_s, scoped_s / whole_s);

  // The round's own: the word over the ledger vouches, the sorting sieves
  // and knows the rows; the word's open folders and the changed one listed.
  {
    const std::set<ObjectId> none;
    const std::map<ObjectId, Node> nodes;
    const std::map<ObjectId, Row> dirty_rows;
    const incr::Journal journal;
    const incr::Before before{real, none, nodes, dirty_rows, journal, none, false};
    const std::set<incr::Inode> copying;
    double real_s = 1e9, word_s = 1e9;
    std::size_t real_listed = 0;
    for (int round = 0; round < 3; ++round) {
      auto t = bench::Clock::now();
      incr::Word word(before, none, false);
      incr::Sorting sorting(before, copying);
      word_s = std::min(word_s, bench::seconds_since(t));
      scan::Options s = opt;
      s.known = &sorting;
      s.sieve = &sorting;
      scan::Scope scope;
      scope.vouch = &word;
      scope.folders = word.open_paths();
      scope.folders[changed] = false;
      s.scope = scope;
      auto scoped = scan::scan_scoped(*dir, s);
      real_s = std::min(real_s, bench::seconds_since(t));
      if (!scoped || !scoped->listed) return 1;
      real_listed = scoped->listed->size();
    }
    std::printf("scoped scan with the real word and sorting over a ledger of %zu entries (%zu folders listed, best "
                "of 3, the word and sorting built in %.4f s included): %.4f s; whole scan %.3f s; ratio %.4f "
                "(target <= 0.05)\n",
                real.size(), real_listed, word_s, real_s, whole_s, real_s / whole_s);
  }

  // The settle work: a digest per record, mapped over threads.
  std::vector<const scan::Scanned*> records;
  for (const auto& e : first->entries)
    if (e) records.push_back(&*e);
  double one = 0;
  for (unsigned threads : {1u, 4u, 8u}) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      const auto t = bench::Clock::now();
      auto out = scan::par_map<Hash>(
          std::span<const scan::Scanned* const>(records),
          [&](std::span<const scan::Scanned* const> chunk) -> Result<std::vector<Hash>> {
            std::vector<Hash> h;
            h.reserve(chunk.size());
            for (std::size_t i = 0; i < chunk.size(); ++i) h.push_back(steady::node_digest(0, *chunk[i], &rows));
            return h;
          },
          threads);
      best = std::min(best, bench::seconds_since(t));
      if (!out || out->size() != records.size()) return 1;
    }
    if (threads == 1) one = best;
    std::printf("settle digests of %zu records on %u thread(s): %.4f s; speed-up %.2fx\n", records.size(), threads,
                best, one / best);
  }

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
