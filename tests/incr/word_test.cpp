// The word: what it leaves unquiet and open, what it vouches for, and a
// scoped scan of a real tree with the word and the sorting.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "detect/scan_testutil.h"
#include "engine/detect/scan.h"
#include "engine/fs/fsops.h"
#include "engine/incr/before.h"
#include "engine/incr/digest.h"
#include "engine/incr/sorting.h"
#include "engine/incr/word.h"
#include "incr/incr_testutil.h"

namespace tovik::incr {
namespace {

using test::entry;
using test::id;
using test::kRoot;
using test::link;
using test::View;

Seen folder_seen(std::uint64_t ino) { return test::seen(1, ino, Content::dir()); }

template <class Set>
std::set<ObjectId> sorted(const Set& s) {
  return std::set<ObjectId>(s.begin(), s.end());
}

TEST(Word, NothingChangedOpensTheRootAlone) {
  const View v;
  const Before b = v.before();
  const Word w(b, {}, false);
  EXPECT_TRUE(w.unquiet().empty());
  EXPECT_EQ(sorted(w.open()), std::set<ObjectId>{kRoot});
  EXPECT_EQ(sorted(w.on_path()), std::set<ObjectId>{kRoot});
  EXPECT_EQ(w.open_paths(), (std::map<Path, bool>{{Path{}, false}}));
}

TEST(Word, PathsBeforeTheRound) {
  View v;
  v.ledger = test::ledger_of({{id(1), entry(ObjectKind::Dir, {link(kRoot, "a")})},
                              {id(2), entry(ObjectKind::Dir, {link(id(1), "b")})},
                              {id(3), entry(ObjectKind::Dir, {link(id(2), "c")})},
                              {id(4), entry(ObjectKind::File, {link(id(3), "f"), link(id(1), "g")})},
                              {id(5), entry(ObjectKind::File, {link(id(9), "orphan")})}});
  const Before b = v.before();
  EXPECT_EQ(Word::path_of(b, kRoot), Path{});
  EXPECT_EQ(Word::path_of(b, id(3)), scantest::path_of({"a", "b", "c"}));
  EXPECT_EQ(Word::path_of(b, id(4)), std::nullopt);  // hard-linked
  EXPECT_EQ(Word::path_of(b, id(5)), std::nullopt);  // its folder has no link
  EXPECT_EQ(Word::path_of(b, id(8)), std::nullopt);

  // A chain of 4096 names has a path; one more name has none.
  std::vector<std::pair<ObjectId, Entry>> chain;
  for (std::uint64_t n = 1; n <= 4097; ++n)
    chain.emplace_back(id(n), entry(ObjectKind::Dir, {link(n == 1 ? kRoot : id(n - 1), "d")}));
  View deep;
  deep.ledger = test::ledger_of(chain);
  const Before d = deep.before();
  ASSERT_TRUE(Word::path_of(d, id(4096)));
  EXPECT_EQ(Word::path_of(d, id(4096))->size(), 4096u);
  EXPECT_EQ(Word::path_of(d, id(4097)), std::nullopt);
  // The walk from an open folder stops 4097 steps above it: 4099 deep, the
  // folder at depth 2 is the last on the path, the one at depth 1 is not.
  chain.emplace_back(id(4098), entry(ObjectKind::Dir, {link(id(4097), "d")}));
  chain.emplace_back(id(4099), entry(ObjectKind::Dir, {link(id(4098), "d")}));
  deep.ledger = test::ledger_of(chain);
  const Before dd = deep.before();
  const Word w(dd, {id(4099)}, false);
  EXPECT_TRUE(w.on_path().contains(id(4099)) && w.on_path().contains(id(2)));
  EXPECT_FALSE(w.on_path().contains(id(1)));
  // Of the open folders only the root has a path: the others lie deeper than 4096 names.
  EXPECT_EQ(w.open_paths().size(), 1u);
}

TEST(Word, UnquietOpenAndOnPath) {
  View v;
  // a/ b/ (b/c/ d), e with two links, f and g at one inode, h under a/b.
  v.ledger = test::ledger_of({
      {id(1), entry(ObjectKind::Dir, {link(kRoot, "a")}, folder_seen(1))},
      {id(2), entry(ObjectKind::Dir, {link(id(1), "b")}, folder_seen(2))},
      {id(3), entry(ObjectKind::Dir, {link(id(2), "c")}, folder_seen(3))},
      {id(4), entry(ObjectKind::File, {link(id(3), "d")}, test::seen(1, 4, test::file_content(1, 1)))},
      {id(5), entry(ObjectKind::Dir, {link(kRoot, "e"), link(id(1), "e2")}, folder_seen(5))},
      {id(6), entry(ObjectKind::File, {link(kRoot, "f")}, test::seen(1, 6, test::file_content(1, 1)))},
      {id(7), entry(ObjectKind::File, {link(kRoot, "g")}, test::seen(1, 6, test::file_content(1, 1)))},
      {id(8), entry(ObjectKind::File, {link(id(2), "h")}, test::seen(2, 6, test::file_content(1, 1)))},
  });
  v.dirty = {id(4)};
  v.journal.add(Op(Op::Move{id(3), link(id(2), "c"), link(id(2), "c2")}));
  v.journal.add(Op(Op::Create{id(9), {}, {Content::dir(), {}}, link(id(1), "new"), std::nullopt}));
  const Before b = v.before();
  const Word w(b, {id(6)}, true);
  // Dirty, touched, extra, linked twice, sharing an inode on one device.
  EXPECT_EQ(sorted(w.unquiet()), (std::set<ObjectId>{id(3), id(4), id(5), id(6), id(7), id(9)}));
  // Their folders, the folders among them (the new one too), where the
  // journal added.
  EXPECT_EQ(sorted(w.open()), (std::set<ObjectId>{kRoot, id(1), id(2), id(3), id(5), id(9)}));
  EXPECT_EQ(sorted(w.on_path()), (std::set<ObjectId>{kRoot, id(1), id(2), id(3), id(5), id(9)}));
  // e has no path; c was relinked by the journal.
  EXPECT_EQ(w.open_paths(), (std::map<Path, bool>{{Path{}, false},
                                                  {scantest::path_of({"a"}), false},
                                                  {scantest::path_of({"a", "b"}), false},
                                                  {scantest::path_of({"a", "b", "c"}), true}}));
  Word& vouch = const_cast<Word&>(w);
  EXPECT_FALSE(vouch.takes_all_but(id(5), {}));  // linked twice
  EXPECT_FALSE(vouch.takes_all_but(id(2), {}));  // open
  // Without relinks asked, no folder is flagged.
  const Word plain(b, {id(6)}, false);
  EXPECT_FALSE(plain.open_paths().at(scantest::path_of({"a", "b", "c"})));
}

TEST(Word, TakesAllButTheNamesTaken) {
  View v;
  v.ledger = test::ledger_of({
      {id(1), entry(ObjectKind::Dir, {link(kRoot, "a")}, folder_seen(1))},
      {id(2), entry(ObjectKind::Dir, {link(id(1), "b")}, folder_seen(2))},
      {id(3), entry(ObjectKind::File, {link(id(2), "f")}, test::seen(1, 3, test::file_content(1, 1)))},
      {id(4), entry(ObjectKind::File, {link(id(1), "g")}, test::seen(1, 4, test::file_content(1, 1)))},
  });
  v.dirty = {id(3)};
  const Before b = v.before();
  Word w(b, {}, false);
  // a holds b, which is on the path to an open folder: only with b taken.
  EXPECT_FALSE(w.takes_all_but(id(1), {}));
  EXPECT_TRUE(w.takes_all_but(id(1), {Name::trusted("b")}));
  EXPECT_TRUE(w.has_child(id(1), Name::trusted("b")));
  EXPECT_FALSE(w.has_child(id(1), Name::trusted("c")));
  EXPECT_TRUE(w.takes_all_but(id(4), {}));  // a file without children
}

TEST(Word, QuietFolderTriesTheExclusionFlags) {
  scan::Scanned node;
  node.fp = folder_seen(10).fp;
  node.content = Content::dir();
  node.paths = {scantest::path_of({"d"})};
  const std::pair<std::uint8_t, std::uint8_t> flags[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (const auto& [holds, only] : flags) {
    SCOPED_TRACE(testing::Message() << int(holds) << int(only));
    scan::Scanned was = node;
    was.holds_excluded = holds;
    was.only_excluded = only;
    Seen seen = folder_seen(10);
    seen.digest = digest(was);
    View v;
    v.ledger = test::ledger_of({{id(1), entry(ObjectKind::Dir, {link(kRoot, "d")}, seen)}});
    const Before b = v.before();
    Word w(b, {}, false);
    scan::Scanned now = node;
    const bool tried = !(holds == 0 && only == 1);  // not among the settings tried
    EXPECT_EQ(w.quiet(id(1), now), tried);
    EXPECT_EQ(now.holds_excluded, tried ? holds : 0);
    EXPECT_EQ(now.only_excluded, tried ? only : 0);
    now.fp.ctime.nsec++;
    EXPECT_FALSE(w.quiet(id(1), now));
  }
}

TEST(Word, ChildrenAndNodes) {
  View v;
  v.ledger = test::ledger_of({
      {id(1), entry(ObjectKind::Dir, {link(kRoot, "d")}, folder_seen(1))},
      {id(2), entry(ObjectKind::File, {link(id(1), "f"), link(id(1), "f2")}, test::seen(1, 2, test::file_content(1, 1)))},
      {id(3), entry(ObjectKind::File, {link(id(1), "@@")}, test::seen(1, 3, test::file_content(1, 1)))},
      {id(4), entry(ObjectKind::File, {link(id(1), "##")}, test::seen(1, 4, test::file_content(1, 1)))},
      {id(5), entry(ObjectKind::File, {link(id(1), "unseen")})},
      {id(6), entry(ObjectKind::Dir, {link(id(1), "sub")}, folder_seen(6))},
  });
  // Names no valid ledger holds, written into its column as a damaged
  // store could: "..", and one with a "/".
  auto& bytes = v.ledger.link_bytes;
  for (const auto& [from, to] : {std::pair{"@@", ".."}, std::pair{"##", "a/"}}) {
    auto at = std::search(bytes.begin(), bytes.end(), from, from + 2);
    ASSERT_NE(at, bytes.end());
    std::copy(to, to + 2, at);
  }
  const Before b = v.before();
  Word w(b, {}, false);
  std::vector<std::string> names;
  for (const scan::Child& c : w.children(id(1))) {
    names.push_back(c.name);
    EXPECT_EQ(c.is_folder, c.name == "sub");
    EXPECT_EQ(v.ledger.ids[c.ledger_slot], c.id);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"f", "f2", "sub"}));

  auto n = w.node(id(6), scantest::path_of({"d", "sub"}));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->fp, folder_seen(6).fp);
  EXPECT_EQ(n->content, Content::dir());
  EXPECT_EQ(n->paths, std::vector<Path>{scantest::path_of({"d", "sub"})});
  EXPECT_EQ(n->metadata.time_precision_ns, 0u);
  EXPECT_EQ(w.node(id(5), {}), std::nullopt);  // no Seen
  EXPECT_EQ(w.node(id(8), {}), std::nullopt);

  fsops::Stat st;
  st.dev = 1;
  st.ino = 2;
  EXPECT_EQ(w.object_at(id(1), Name::trusted("f2"), st), id(2));
  EXPECT_EQ(w.object_at(id(1), Name::trusted("g"), st), std::nullopt);
  st.ino = 3;
  EXPECT_EQ(w.object_at(id(1), Name::trusted("f2"), st), std::nullopt);
}

// ---------------------------------------------------------------------------
// A scoped scan of a real tree with a ledger made from a whole scan of it.

class ScopedScan : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.now = scan::Clock::system().wall_ns() + 10'000'000'000;
    opt.clock = &clock;
    opt.temp_prefix = ".tovik-tmp-0123456789abcdef0123456789abcdef-";
    for (const char* d : {"a", "b", "c", "c/d"}) ::mkdir(at(d).c_str(), 0755);
    for (const char* f : {"a/x", "a/y", "b/z", "c/d/w", "top"}) testutil::write_file(at(f), f);
  }
  std::string at(const std::string& rel) const { return tmp.path() + "/" + rel; }

  scan::ScanResult run(const scan::Options& o, bool scoped) {
    auto d = fsops::Dir::open(tmp.path());
    auto r = scoped ? scan::scan_scoped(*d, o) : scan::scan(*d, o);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? std::move(r).take() : scan::ScanResult{};
  }

  // One object per path; `moved` keeps an entry at its old place.
  ObjectId id_of(const Path& p) {
    if (p.empty()) return kRoot;
    auto [it, fresh] = ids.try_emplace(scan::display_path(p), id(ids.size() + 1));
    return it->second;
  }
  Ledger ledger_from(const scan::ScanResult& whole, const std::map<std::string, Path>& placed_at) {
    std::vector<std::pair<ObjectId, Entry>> entries;
    for (const auto& e : whole.entries) {
      Path p = e->paths.front();
      if (auto it = placed_at.find(scan::display_path(p)); it != placed_at.end()) p = it->second;
      Seen seen{e->fp, e->content, digest_unless_file(*e)};
      entries.emplace_back(id_of(p), entry(e->content.kind(), {Link(id_of(Path(p.begin(), p.end() - 1)), p.back())}, seen));
    }
    std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    return test::ledger_of(entries);
  }
  static std::map<std::string, std::pair<Fingerprint, Content>> records(const std::vector<std::optional<scan::Scanned>>& list) {
    std::map<std::string, std::pair<Fingerprint, Content>> out;
    for (const auto& e : list)
      if (e) out[scan::display_path(e->paths.front())] = {e->fp, e->content};
    return out;
  }

  testutil::TempDir tmp;
  scantest::FakeClock clock;
  scan::Options opt;
  std::map<std::string, ObjectId> ids;
};

TEST_F(ScopedScan, ListsOnlyOpenFoldersAndTakesTheRestFromTheWord) {
  // b changes; a/y moved into b while the watcher missed a: the ledger
  // still has it in a, whose own fingerprint is the one seen now.
  ASSERT_EQ(std::rename(at("a/y").c_str(), at("b/y").c_str()), 0);
  testutil::write_file(at("b/new"), "new");
  const auto whole_now = run(opt, false);
  View v;
  v.ledger = ledger_from(whole_now, {{"b/y", scantest::path_of({"a", "y"})}});
  const Before b = v.before();
  const std::set<Inode> copying;
  Sorting sorting(b, copying);
  Word word(b, {}, false);
  scan::Options o = opt;
  o.known = &sorting;
  o.sieve = &sorting;
  o.collect_whole = true;
  scan::Scope scope;
  scope.vouch = &word;
  scope.folders = word.open_paths();
  scope.folders[scantest::path_of({"b"})] = false;
  o.scope = scope;
  // One scoped walk, not widened.
  const auto r = run(o, false);

  ASSERT_TRUE(r.listed);
  EXPECT_EQ(*r.listed, (std::set<Path>{Path{}, scantest::path_of({"b"})}));
  // a and c/d come from the word, after the walk; a/y is passed over there.
  std::set<std::string> vouched;
  for (const scan::Quiet& q : r.quiet)
    if (q.slot >= r.walked_slots) vouched.insert(scan::display_path(r.folder_path(q.folder)) + "|" + [&] {
      for (const auto& [path, oid] : ids)
        if (oid == q.id) return path;
      return std::string("?");
    }());
  EXPECT_EQ(vouched, (std::set<std::string>{"a|a/x", "c|c/d", "c/d|c/d/w"}));
  // The walk found top and b's old entries quiet, read b/new.
  ASSERT_TRUE(r.whole);
  EXPECT_EQ(records(*r.whole), records(whole_now.entries));
  EXPECT_EQ(r.slot_count, whole_now.slot_count);

  // Widened by what the word agreed elsewhere: the ledger has y in a, so a
  // is listed too, and the records stay those of a whole scan.
  const auto widened = run(o, true);
  EXPECT_EQ(*widened.listed, (std::set<Path>{Path{}, scantest::path_of({"a"}), scantest::path_of({"b"})}));
  EXPECT_EQ(records(*widened.whole), records(whole_now.entries));
}

}  // namespace
}  // namespace tovik::incr
