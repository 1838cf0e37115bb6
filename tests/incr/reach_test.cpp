// What an incremental pass reaches from the classified scan, the dirty
// objects and the journal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/incr/classified.h"
#include "engine/incr/reach.h"
#include "engine/incr/sorting.h"
#include "incr/incr_testutil.h"

namespace tovik::incr {
namespace {

using test::entry;
using test::id;
using test::link;
using test::ScanBuilder;
using test::View;

using test::kRoot;

// Splits at each slash. For "a/b" the loop takes a at 0 and b at 2, then stops with at = 4, past
// the size of 3. An empty text would give one empty name and not the empty path; the texts passed
// here are never empty.
Path path_of(const std::string& text) {
  Path p;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    p.push_back(Name::trusted(text.substr(at, end - at)));
    at = end + 1;
  }
  return p;
}

// One object of a test tree, as the ledger remembers it and as the scan
// meets it: a full record, a quiet record, or not at all.
struct Item {
  std::uint64_t n;
  // The parent folder must be in the same list, or by_path.at in the constructor of ReachWorld
  // throws.
  std::string path;
  bool folder = false;
  enum { kEntry, kQuiet, kAbsent } as = kQuiet;
};

// A tree whose ledger agrees with the disk; tests change either side before
// `finish`. Items are added to the scan in the order given: the quiet
// records of one folder must follow one another.
struct ReachWorld {
  std::vector<Item> items;
  std::map<ObjectId, Entry> ledger;
  // What a full record will say. For a quiet item only the path is taken from here, so changing
  // its content or inode doesn't show in the scan.
  std::map<std::uint64_t, scan::Scanned> disk;
  View v;
  ScanBuilder b;
  scan::ScanResult scan;
  // finish builds these three in turn, each from what stands above it, and they stay here so that
  // a test can look at them afterwards. Members are destroyed in reverse order, so none outlives
  // what it was built from.
  std::optional<Before> before;
  std::optional<Sorting> sorting;
  std::optional<Classified> c;

  explicit ReachWorld(std::vector<Item> list) : items(std::move(list)) {
    // All paths are entered first, because the lists name a folder after its contents and the loop
    // below looks up parents.
    std::map<std::string, ObjectId> by_path{{"", kRoot}};
    for (const Item& i : items) by_path[i.path] = id(i.n);
    for (const Item& i : items) {
      const Path p = path_of(i.path);
      std::string parent = i.path.substr(0, i.path.rfind('/') == std::string::npos ? 0 : i.path.rfind('/'));
      scan::Scanned s = i.folder ? test::scanned_dir(i.n, p) : test::scanned_file(i.n, p);
      // The ledger's Seen comes from the same record as the disk's, so the two sides agree until a
      // test changes one. This has to happen before s is moved away.
      ledger[id(i.n)] = entry(s.content.kind(), {link(by_path.at(parent), std::string(p.back().view()))}, test::seen_of(s));
      disk[i.n] = std::move(s);
    }
  }

  // Adds the items to the scan, with `extra` records first.
  Reach finish(bool flag = false, const std::set<ObjectId>& widening = {}, unsigned processors = 3,
               const std::vector<scan::Scanned>& extra = {}) {
    v.ledger = test::ledger_of({ledger.begin(), ledger.end()});
    for (const scan::Scanned& s : extra) b.add(s);
    for (const Item& i : items) {
      if (i.as == Item::kEntry) b.add(disk.at(i.n));
      if (i.as == Item::kQuiet) b.add_quiet(id(i.n), disk.at(i.n).paths[0], i.folder);
    }
    // Set aside because the result of b.take() overwrites the whole scan.
    const auto skipped = std::move(scan.skipped);
    const auto skipped_inodes = std::move(scan.skipped_inodes);
    scan = b.take();
    scan.skipped = skipped;
    scan.skipped_inodes = skipped_inodes;
    before.emplace(v.before());
    sorting.emplace(*before, v.copying);
    c.emplace(classify(*sorting, scan, processors));
    return reach(*before, *c, flag, widening, {});
  }
};

std::set<ObjectId> ids(std::initializer_list<std::uint64_t> ns) {
  std::set<ObjectId> out;
  for (auto n : ns) out.insert(n == 0 ? kRoot : id(n));
  return out;
}

// a/b/c/f and its sibling s, a/x/y beside them, t in the root.
std::vector<Item> deep() {
  // The position in this list is the slot number the tests expect: f 0, s 1, c 2, b 3, y 4, x 5, a
  // 6, t 7.
  return {{4, "a/b/c/f", false, Item::kEntry},
          {5, "a/b/c/s"},
          {3, "a/b/c", true},
          {2, "a/b", true, Item::kEntry},
          {7, "a/x/y"},
          {6, "a/x", true},
          {1, "a", true},
          {8, "t", false, Item::kEntry}};
}

std::set<std::uint32_t> slot_numbers(const Reach& r) {
  std::set<std::uint32_t> out;
  for (const auto& [n, s] : r.slots) out.insert(n);
  return out;
}

TEST(Reach, NoSeeds) {
  ReachWorld w(deep());
  const Reach r = w.finish();
  ASSERT_TRUE(w.c->open.empty() && w.c->open_folders.empty() && w.c->unsettled.empty());
  // The root is walked even without seeds, which loads its children a and t. The full records of f
  // and b agree with the ledger and bring in nothing.
  EXPECT_EQ(r.objects, ids({0, 1, 8}));
  EXPECT_EQ(r.walked, ids({0}));
  // a's quiet record and t's entry.
  EXPECT_EQ(slot_numbers(r), (std::set<std::uint32_t>{6, 7}));
}

TEST(Reach, ADeepChangeBringsItsFoldersAndSiblings) {
  ReachWorld w(deep());
  w.disk[4].fp.ino = 99;  // replaced: the entry is a new inode
  const Reach r = w.finish();
  EXPECT_EQ(w.c->ids[0], std::nullopt);
  EXPECT_EQ(r.walked, ids({0, 4}));
  // Object 4 brings its folders 3, 2 and 1, and its sibling 5 comes because c is opened. The
  // folder a is loaded but not opened, so its other child x (6) and y (7) below that stay out, and
  // so do slots 4 and 5.
  EXPECT_EQ(r.objects, ids({0, 1, 2, 3, 4, 5, 8}));
  // The new entry, its sibling, the records of c, b and a, and t.
  EXPECT_EQ(slot_numbers(r), (std::set<std::uint32_t>{0, 1, 2, 3, 6, 7}));
}

TEST(Reach, InPlaceOpensItsFolderOnlyWhenWidened) {
  ReachWorld w(deep());
  w.disk[4].content = test::file_content(9, 10);
  Reach r = w.finish();
  ASSERT_TRUE(w.c->in_place.contains(id(4)));
  EXPECT_FALSE(r.objects.contains(id(5)));
  EXPECT_TRUE(r.objects.contains(id(3)));  // its folders are loaded still
  EXPECT_TRUE(r.slots.contains(2));

  ReachWorld wide(deep());
  wide.disk[4].content = test::file_content(9, 10);
  r = wide.finish(false, ids({4}));
  EXPECT_TRUE(r.objects.contains(id(5)));
  EXPECT_TRUE(r.slots.contains(1));
}

TEST(Reach, SkippedFolderBringsItsKnownSubtree) {
  ReachWorld w({{2, "a/x/z/w"},
           {3, "a/x/z", true},
           {4, "a/x/v"},
           {1, "a/x", true, Item::kAbsent},
           {6, "k/in"},
           {5, "k", true},
           {9, "a/f"},
           {8, "a", true},
           {10, "t"}});
  // a/x is skipped by path and k by inode. Either way the objects the ledger knows below are
  // walked too, here 2, 3 and 4 below a/x and 6 below k; a/f lies beside the skipped folder and
  // isn't.
  w.scan.skipped = {path_of("a/x")};
  const scan::Scanned& k = w.disk.at(5);
  w.scan.skipped_inodes = {{k.fp.dev, k.fp.ino}};
  const Reach r = w.finish();
  for (std::uint64_t n : {1, 2, 3, 4, 5, 6}) EXPECT_TRUE(r.walked.contains(id(n))) << n;
  EXPECT_FALSE(r.walked.contains(id(9)));
}

TEST(Reach, RelinkedFolderWithAndWithoutTheFlag) {
  const std::vector<Item> items = {{3, "m/k/z"}, {2, "m/k", true}, {4, "m/e"}, {1, "m", true},
                                   {6, "n/o"},   {5, "n", true},   {7, "p"}};
  auto moves = [](ReachWorld& w) {
    w.v.journal.add(Op(Op::Move{id(1), link(kRoot, "m"), link(id(5), "m")}));
    w.v.journal.add(Op(Op::Move{id(7), link(kRoot, "p"), link(id(5), "p")}));
  };
  ReachWorld with(items);
  moves(with);
  Reach r = with.finish(true);
  for (std::uint64_t n : {1, 2, 3, 4}) EXPECT_TRUE(r.walked.contains(id(n))) << n;
  EXPECT_TRUE(r.objects.contains(id(6)));  // the new parent is opened

  ReachWorld without(items);
  moves(without);
  r = without.finish(false);
  // Without the flag only the root and the moved objects are walked. Walking m loads its direct
  // children 2 and 4, but 3 is one level deeper and stays out; 6 comes in as a child of the new
  // parent n.
  EXPECT_EQ(r.walked, ids({0, 1, 7}));
  EXPECT_TRUE(r.objects.contains(id(2)) && r.objects.contains(id(4)) && r.objects.contains(id(6)));
  EXPECT_FALSE(r.objects.contains(id(3)));
}

TEST(Reach, AnEntryWithoutIdIsKeptAndLoadsNothing) {
  ReachWorld w({{2, "a/f"}, {1, "a", true}});
  const scan::Scanned fresh = test::scanned_file(50, path_of("a/new"));
  const Reach r = w.finish(false, {}, 3, {fresh});
  ASSERT_EQ(w.c->ids[0], std::nullopt);
  EXPECT_TRUE(r.slots.contains(0));
  // The new record has no object to load. It does open its folder a, which is why a/f (2) is here
  // although a isn't walked.
  EXPECT_EQ(r.objects, ids({0, 1, 2}));
  EXPECT_EQ(r.walked, ids({0}));
}

// -- Random trees.

struct Summary {
  std::string text;
  bool closed = true;
};

// A random tree, changed at random on disk, in the dirty set and in the
// journal; the reach of its scan with `processors` workers.
Summary random_reach(std::uint32_t seed, unsigned processors) {
  std::mt19937 rng(seed);
  std::vector<Item> folders_first;
  std::vector<std::string> folders{""};
  std::vector<std::pair<std::string, bool>> all;
  const int count = 20 + static_cast<int>(rng() % 40);
  for (int k = 0; k < count; ++k) {
    // parent refers into folders, so p must be complete before the push_back below, which may move
    // the strings.
    const std::string& parent = folders[rng() % folders.size()];
    const std::string p = (parent.empty() ? "" : parent + "/") + "n" + std::to_string(k);
    const bool folder = rng() % 3 == 0;
    all.emplace_back(p, folder);
    if (folder) folders.push_back(p);
  }
  // Scan order: a folder's contents, then its own record with its siblings.
  std::vector<Item> items;
  // Subfolders are visited while here is being filled, so their contents go into items before this
  // folder's own records, which then follow one another as ReachWorld needs. With n0, n1 and
  // n0/n2, n0 being a folder, the order is n0/n2, n0, n1.
  std::function<void(const std::string&)> visit = [&](const std::string& f) {
    std::vector<std::pair<std::size_t, bool>> here;
    for (std::size_t k = 0; k < all.size(); ++k) {
      const auto& p = all[k].first;
      const auto cut = p.rfind('/');
      if ((cut == std::string::npos ? std::string() : p.substr(0, cut)) != f) continue;
      here.emplace_back(k, all[k].second);
      if (all[k].second) visit(p);
    }
    for (auto [k, folder] : here) {
      const auto roll = rng() % 6;
      items.push_back({k + 1, all[k].first, folder, roll == 0 ? Item::kEntry : Item::kQuiet});
    }
  };
  visit("");
  ReachWorld w(items);
  for (const Item& i : items) {
    // One roll per item, so at most one change each; 6 to 11 leave it alone, and so does 0 for a
    // folder.
    const auto roll = rng() % 12;
    if (roll == 0 && !i.folder) w.disk[i.n].content = test::file_content(9, 10);
    if (roll == 1) w.disk[i.n].fp.ino += 1000;
    if (roll == 2) w.v.journal.add(Op(Op::Update{id(i.n), {}, {}, {}, std::nullopt}));
    if (roll == 3) w.v.journal.add(Op(Op::Move{id(i.n), w.ledger[id(i.n)].links[0], link(kRoot, "moved")}));
    if (roll == 4) {
      w.v.dirty.insert(id(i.n));
      Node node;
      node.body.content = w.disk[i.n].content;
      node.links = {link(kRoot, "dirty" + std::to_string(i.n))};
      w.v.nodes[id(i.n)] = node;
    }
    if (roll == 5) w.scan.skipped.push_back(w.disk[i.n].paths[0]);
  }
  std::set<ObjectId> widening;
  if (rng() % 2) widening.insert(id(1 + rng() % count));
  const bool flag = rng() % 2;
  const Reach r = w.finish(flag, widening, processors);

  Summary s;
  auto loaded = [&](const ObjectId& x) { return r.objects.contains(x); };
  for (const ObjectId& x : r.objects) {
    // Parents must be loaded for the links known before as well as for those the journal mentions,
    // such as both ends of a move.
    for (const Link& l : w.before->links_of(x)) s.closed &= loaded(l.parent);
    if (auto it = w.v.journal.links.find(x); it != w.v.journal.links.end())
      for (const Link& l : it->second) s.closed &= loaded(l.parent);
  }
  for (const ObjectId& x : r.walked) {
    s.closed &= loaded(x);
    if (w.before->kind_of(x) == ObjectKind::Dir)
      for (const LinkPair& p : w.v.ledger.children_of(x)) s.closed &= loaded(w.v.ledger.ids[p.slot]);
  }
  for (const auto& [n, slot] : r.slots)
    for (const Path& p : w.c->folder_paths(slot)) {
      // A quiet slot gives the path of the folder, an entry its own path, whose last name is cut
      // off.
      const Path folder = slot.tag == scan::Slot::kQuiet ? p : Path(p.begin(), p.end() - 1);
      const auto row = w.scan.folder_at(folder);
      if (!row || *row == 0 || w.scan.folders[*row].node.tag == scan::Slot::kNone) continue;
      const scan::Slot& node = w.scan.folders[*row].node;
      const std::uint32_t number = node.tag == scan::Slot::kEntry ? w.c->position(node.index)
                                                                   : w.scan.quiet[node.index].slot;
      // The order of the two tests matters: at would throw on a missing number.
      s.closed &= r.slots.contains(number) && r.slots.at(number) == node;
    }
  std::ostringstream out;
  // A star marks a walked object. The containers are written in the order they iterate, so a
  // result whose order depended on hashing or on the workers would differ.
  for (const ObjectId& x : r.objects) out << x.to_string() << (r.walked.contains(x) ? "*" : "") << ' ';
  for (const auto& [n, slot] : r.slots) out << n << ':' << slot.tag << '.' << slot.index << ' ';
  for (const ObjectId& x : w.c->open) out << x.to_string() << ' ';
  for (std::size_t i = 0; i < w.c->quiet.size(); ++i) out << int(w.c->quiet[i]);
  s.text = out.str();
  return s;
}

std::string summaries(unsigned processors, bool& closed) {
  std::string all;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    const Summary s = random_reach(seed, processors);
    closed &= s.closed;
    all += s.text + "\n";
  }
  return all;
}

// Prints the summaries for the test below, which runs it in a process of its
// own: another process draws another hasher key.
TEST(ReachProperty, PrintsSummaries) {
  // Skipped in a normal run; the test below sets the variable for the child process it starts.
  if (!std::getenv("TOVIK_REACH_SUMMARIES")) GTEST_SKIP() << "run by ClosedAndTheSameWhateverWorkersAndSeed";
  bool closed = true;
  std::fputs(summaries(8, closed).c_str(), stdout);
  std::fputs("--end--\n", stdout);
}

TEST(ReachProperty, ClosedAndTheSameWhateverWorkersAndSeed) {
  bool closed = true;
  const std::string one = summaries(1, closed);
  const std::string eight = summaries(8, closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(one, eight);

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Runs this same binary with only the printing test, which uses eight workers like the string it
  // is compared with.
  const std::string command =
      "TOVIK_REACH_SUMMARIES=1 '" + self + "' --gtest_filter=ReachProperty.PrintsSummaries 2>/dev/null";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string got;
  char buf[4096];
  while (std::size_t k = std::fread(buf, 1, sizeof buf, child)) got.append(buf, k);
  pclose(child);
  const auto end = got.find("--end--");
  ASSERT_NE(end, std::string::npos) << got;
  // The test runner's own output surrounds the summaries, hence a search and not a comparison.
  EXPECT_NE(got.find(eight), std::string::npos);
}

}  // namespace
}  // namespace tovik::incr
