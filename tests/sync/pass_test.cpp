/*
 * Runs one sync pass over a real temporary directory and checks what is decided, with no server
 * behind it. The fixture scans a small tree once and records that scan as both the agreed base
 * tree and the stored rows. A test then changes the disk, hands in a journal of server operations,
 * or both. The pass builds the server's tree from base and journal, scans the disk again and
 * decides. What goes up is read from `operations`, what the disk must do from `steps_of`, and what
 * is held back from `skips` and `given_up`.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "engine/apply/current_nodes.h"
#include "engine/detect/scan.h"
#include "engine/fs/fsops.h"
#include "engine/state/state.h"
#include "engine/incr/compare.h"
#include "engine/sync/pass.h"
#include "engine/sync/settle.h"
#include "fs/fsops_testutil.h"
#include "platform/fold_testutil.h"
#include "protocol/tree.h"

namespace tovik::sync {
namespace {

using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

// The two spellings look alike on screen but differ as bytes, so a plain comparison takes them for
// two names. It needs a fold rule to make them one.
const std::string kComposed = "caf\xC3\xA9";
const std::string kDecomposed = "cafe\xCC\x81";

// Ten seconds ahead of the wall clock: nothing the tests write is racy.
class AheadClock : public scan::Clock {
 public:
  // Files keep their real times from the disk; what shifts is the clock handed to the scan in
  // `scan_now`.
  std::int64_t wall_ns() const override { return Clock::wall_ns() + 10'000'000'000; }
};

// The number fills the last two bytes, high byte first: 300 gives 1 in byte 14 and 44 in byte 15.
// Bits above the sixteenth are lost. `oid(0)` has to equal a default `ObjectId`, because the links
// built here name the root as `ObjectId{}`.
ObjectId oid(unsigned n) {
  ObjectId id;
  id.bytes()[15] = static_cast<std::uint8_t>(n);
  id.bytes()[14] = static_cast<std::uint8_t>(n >> 8);
  return id;
}

// One byte of the number is kept, so `rev(256)` equals `rev(0)`. Numbers must stay below 256 to be
// distinct.
RevisionId rev(unsigned n) {
  RevisionId r;
  r.bytes()[0] = 0xb0;
  r.bytes()[15] = static_cast<std::uint8_t>(n);
  return r;
}

// The count sits behind a shared pointer because a `std::function` may be copied. All copies go on
// with one count; a count held by value would let two copies hand out the same id. `counter(100)`
// gives `oid(100)`, then `oid(101)`.
std::function<ObjectId()> counter(unsigned first) {
  auto next = std::make_shared<unsigned>(first);
  return [next] { return oid((*next)++); };
}

Name nm(std::string_view s) { return Name::trusted(s); }

// A root on disk, and the state of a device that last agreed with the
// server on what a first scan found: a base tree and a row per object.
// The local steps the applier and a dry run take from a pass.
std::vector<TopoOp> steps_of(const Decided& d) { return apply::local_steps(d.current, d.merged->tree).take(); }

// `base`, `rows` and `ids` hold the agreement made in `SetUp`, and a pass leaves them alone. A
// test can therefore run several passes from the same starting point, changing just the disk or
// the arguments in between.
class PassTest : public ::testing::Test {
 protected:
  // The directory must be open before `scan_now`, which dereferences `root`. The resulting
  // agreement covers five objects: the root, one folder and three files.
  void SetUp() override {
    std::filesystem::create_directories(tmp / "d");
    write_file(tmp / "a.txt", "hello");
    write_file(tmp / "d/b.txt", "bee");
    write_file(tmp / "d/c.txt", "sea");
    auto dir = fsops::Dir::open(tmp.path());
    ASSERT_TRUE(dir.ok());
    root.emplace(std::move(*dir));
    agree(scan_now());
  }

  // A failed scan marks the test as failed and yields an empty result, since the fatal assertions
  // of gtest cannot be used in a function that returns a value.
  scan::ScanResult scan_now() {
    scan::Options opt;
    opt.temp_prefix = ".tovik-tmp-00000000000000000000000000000000-";
    opt.clock = &clock;
    auto r = scan::scan(*root, opt);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? std::move(r).take() : scan::ScanResult{};
  }

  // The root is 0; ids by path in the order of the paths: a.txt, d, d/b.txt, ... get 1, 2, ...
  void agree(const scan::ScanResult& scan) {
    std::vector<const scan::Scanned*> entries;
    for (const auto& e : scan.entries) {
      // The sort and the loop below read `paths[0]`, so an entry without a path must not get
      // through.
      if (e && !e->paths.empty()) entries.push_back(&*e);
    }
    // Shorter paths come first, so a folder gets its id before anything inside it. The loop looks
    // the parent up with `ids.at`, which throws if the parent has not been numbered yet.
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
      return std::make_pair(a->paths[0].size(), a->paths[0]) < std::make_pair(b->paths[0].size(), b->paths[0]);
    });
    Tree::Nodes nodes;
    // The root is agreed too, with the metadata found here.
    entries.insert(entries.begin(), &scan.root);
    unsigned n = 0;
    for (const scan::Scanned* e : entries) {
      const bool is_root = e == &scan.root;
      const Path path = is_root ? Path{} : e->paths[0];
      ObjectId id = oid(n++);
      RevisionBody body{e->content, e->metadata};
      std::set<Link> links;
      if (!is_root) {
        ids[scan::display_path(path)] = id;
        Path parent(path.begin(), path.end() - 1);
        // An entry at the top has an empty parent path and hangs from the root's id. Just the
        // first path becomes a link, so the agreed tree has one link per entry.
        links.emplace(parent.empty() ? ObjectId{} : ids.at(scan::display_path(parent)), path.back());
      }
      // `n` was already raised when the id was made, so revisions run one ahead of ids: a.txt is
      // object 1 at revision 2.
      nodes[id] = Node{rev(n), body, links};
      Row row;
      row.fp = e->fp;
      row.content = e->content;
      row.scan = e->metadata;
      row.applied = e->metadata;
      // Body, links and metadata are the very values put into the base node. Any difference here
      // would show up as a change in a pass over an untouched disk.
      row.synced = Synced{body, links, e->metadata, std::nullopt, false, std::nullopt};
      // A folder's time moves with what is inside it; only a change of
      // its own counts.
      if (e->content.is_dir()) row.synced->folder_time = e->metadata.mtime;
      rows[id] = std::move(row);
    }
    base = Tree::from_nodes(std::move(nodes));
  }

  const ObjectId& id(const std::string& path) const { return ids.at(path); }
  // Reads `base` as it stands at the call and returns a reference into it. A test that replaces
  // `base` must copy the old node first. The object has to exist, as the result of `find` is not
  // checked.
  const Node& base_node(const std::string& path) const { return *base.find(id(path)); }

  // One pass over the disk as it is now, after the journal.
  Result<Decided> pass(std::vector<Op> journal = {}, bool read_only = false,
                       const platform::FoldRule* fold = nullptr, state::State* state = nullptr,
                       bool allow_mass_delete = false, const KeptBases& kept = {}) {
    // The steps below may change the rows they are given, so they get a copy. The outcome is read
    // from the `rows` of the decision, not from the fixture.
    Rows working = rows;
    auto views = server_and_view(*root, base, journal, selection::Selection(), working);
    if (!views) return views.error();
    // Has to come before `decide`, which reads both the view and the rows changed here.
    keep_bases(*views->view, kept, working);
    // Kept in the fixture because a test may read the views after the pass has returned. The next
    // pass replaces them.
    held_views = std::make_unique<Views>(std::move(*views));
    scan::ScanResult scan = scan_now();
    DecideInput in{*root, state, *held_views, scan};
    // New ids start at 100 and minted ones at 200, clear of the agreed objects 0 to 4. Both counts
    // restart with each pass, so equal input gives equal ids.
    in.new_id = [next = counter(100)](const scan::Scanned&) { return next(); };
    in.mint = counter(200);
    in.device = "dev";
    in.time = "t";
    in.read_only = read_only;
    in.allow_mass_delete = allow_mass_delete;
    in.fold = fold;
    return decide(in, working);
  }

  TempDir tmp;
  AheadClock clock;
  std::optional<fsops::Dir> root;
  Tree base;
  Rows rows;
  std::map<std::string, ObjectId> ids;
  std::unique_ptr<Views> held_views;
};

// The pointers lead into the vector passed in, so it must outlive them and stay unchanged. Order
// is kept.
template <class T>
std::vector<const T*> ops_of(const std::vector<Op>& ops) {
  std::vector<const T*> out;
  for (const Op& op : ops) {
    if (const T* v = std::get_if<T>(&op.value)) out.push_back(v);
  }
  return out;
}

TEST_F(PassTest, NothingChangedDecidesNothing) {
  auto d = pass();
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_FALSE(d->mass_delete.has_value());
  // A present `merged` shows that the merge ran and found nothing to do. A pass stopped by the
  // mass deletion guard also has no operations, but leaves `merged` empty.
  ASSERT_TRUE(d->merged.has_value());
  EXPECT_TRUE(d->operations.empty());
  EXPECT_TRUE(steps_of(*d).empty());
  EXPECT_TRUE(d->skips.empty());
  // `ids` has no entry for the root, so the loop covers the folder and the three files.
  for (const auto& [path, object] : ids) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(d->merged->tree.contains(object));
    EXPECT_EQ(d->merged->tree.at(object).links, base_node(path).links);
  }
  EXPECT_EQ(d->current.at(id("a.txt")).links, base_node("a.txt").links);
}

TEST_F(PassTest, ServerRenameComesDownAsALocalMove) {
  // Taking the first link is enough, since every agreed entry other than the root has exactly one.
  Link from = *base_node("a.txt").links.begin();
  Link to(ObjectId{}, nm("renamed.txt"));
  auto d = pass({Op(Op::Move{id("a.txt"), from, to})});
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_TRUE(d->operations.empty());
  // The disk still has the old name while the server's tree has the new one, so the move is a step
  // for the disk and nothing goes up.
  EXPECT_EQ(steps_of(*d), (std::vector<TopoOp>{TopoOp::move(id("a.txt"), from, to)}));
  EXPECT_EQ(d->merged->tree.at(id("a.txt")).links, std::set<Link>{to});
}

TEST_F(PassTest, LocalEditGoesUpAsAnUpdateAndLocalRenameAsAMove) {
  // The file grows from 5 to 13 bytes, the size the update is checked for below.
  write_file(tmp / "a.txt", "hello, edited");
  std::filesystem::rename(tmp / "d/b.txt", tmp / "d/bee.txt");
  auto d = pass();
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_TRUE(steps_of(*d).empty());
  auto moves = ops_of<Op::Move>(d->operations);
  ASSERT_EQ(moves.size(), 1u);
  // The move names the object that was d/b.txt, so a rename keeps the identity instead of becoming
  // a deletion and a new file.
  EXPECT_EQ(moves[0]->object, id("d/b.txt"));
  EXPECT_EQ(moves[0]->to.name, nm("bee.txt"));
  auto updates = ops_of<Op::Update>(d->operations);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]->object, id("a.txt"));
  // The update carries the revision the edit was made on.
  EXPECT_EQ(updates[0]->base, base_node("a.txt").rev);
  EXPECT_EQ(updates[0]->body.content.file()->size, 13u);
}

TEST_F(PassTest, TheServerTreeIsTheBaseItselfUntilAJournalOrAChangeMovesIt) {
  const Tree before = base;
  Rows working = rows;
  auto same = server_and_view(*root, base, {}, selection::Selection(), working);
  ASSERT_TRUE(same.ok()) << same.error().to_string();
  EXPECT_TRUE(same->server.borrowed());
  // With an empty journal no copy is made: the pointer is that of the fixture's own tree.
  EXPECT_EQ(same->server.get(), &base);
  // Changing it changes a copy: the base and what borrowed it stay.
  const Link from = *base_node("a.txt").links.begin();
  const Link to(ObjectId{}, nm("moved.txt"));
  // `apply` returns an error if it refuses, so a false result means the move was made.
  ASSERT_FALSE(same->server.to_change().apply(Op(Op::Move{id("a.txt"), from, to})));
  EXPECT_FALSE(same->server.borrowed());
  EXPECT_EQ(base, before);
  EXPECT_EQ(same->view->server->find(id("a.txt"))->links, std::set<Link>{from});
  EXPECT_EQ(same->server->find(id("a.txt"))->links, std::set<Link>{to});

  // Handed on to the next pass, a borrowed tree goes as a copy.
  auto again = server_and_view(*root, base, {}, selection::Selection(), working);
  ASSERT_TRUE(again.ok());
  // The caller becomes the owner of what `take` returns, and `base` belongs to the fixture. Hence
  // equal content at another address.
  const std::unique_ptr<Tree> taken = std::move(again->server).take();
  ASSERT_NE(taken, nullptr);
  EXPECT_NE(taken.get(), &base);
  EXPECT_EQ(*taken, base);

  auto moved = server_and_view(*root, base, std::vector<Op>{Op(Op::Move{id("a.txt"), from, to})},
                               selection::Selection(), working);
  ASSERT_TRUE(moved.ok());
  EXPECT_FALSE(moved->server.borrowed());
  EXPECT_EQ(moved->server->find(id("a.txt"))->links, std::set<Link>{to});
  EXPECT_EQ(base, before);
}

TEST_F(PassTest, JournalTheBaseRefusesEndsThePass) {
  // The object exists already: the server's tree cannot be built.
  Op create(Op::Create{id("a.txt"), rev(99), base_node("a.txt").body, Link(ObjectId{}, nm("x")), std::nullopt});
  auto d = pass({create});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind(), ErrorKind::Refused);
}

TEST_F(PassTest, ReadOnlyFolderGivesUpADeletionAndHoldsAnEdit) {
  std::filesystem::remove(tmp / "d/b.txt");
  write_file(tmp / "a.txt", "hello, edited");
  auto d = pass({}, /*read_only=*/true);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  // The two changes end differently: the deletion is undone, while the edit is left on disk and
  // reported as a skip. The lists are compared whole, so an extra entry would fail too.
  EXPECT_EQ(d->given_up, std::vector<ObjectId>{id("d/b.txt")});
  EXPECT_EQ(d->notes, std::vector<std::string>{
                          "d/b.txt: deleted here in a folder that is read-only for you, so the server's comes back"});
  ASSERT_TRUE(d->rows.at(id("d/b.txt")).held.has_value());
  // Present but empty is not the same as absent, so both are checked.
  EXPECT_TRUE(d->rows.at(id("d/b.txt")).held->empty());
  EXPECT_EQ(d->skips, (std::vector<Skip>{{"a.txt", SkipKind::ReadOnly, "changed here"}}));
  EXPECT_TRUE(d->operations.empty());
  // The server's file comes back here.
  const std::vector<TopoOp> steps = steps_of(*d);
  EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [&](const TopoOp& s) {
    return s.kind == TopoOp::Kind::Create && s.object == id("d/b.txt");
  }));
  // The edit stays here as it is: the decided tree holds it as the disk
  // does, so nothing overwrites it.
  EXPECT_EQ(d->merged->tree.at(id("a.txt")).body.content, d->current.at(id("a.txt")).content);
  // Without this check the one above would also pass if the edit had gone unnoticed and both sides
  // still held the old content.
  EXPECT_NE(d->merged->tree.at(id("a.txt")).body.content, base_node("a.txt").body.content);
}

// The stored base has moved on to the server's version of a.txt, which
// never reached this disk: with the base kept for it, the file here is
// unchanged (the server's version comes down) or edited against the old
// version (both are kept); without it, the old bytes would go up over the
// server's.
TEST_F(PassTest, AKeptBaseIsWhatTheFileHereIsMergedAgainst) {
  const Node old = base_node("a.txt");
  Node newer = old;
  newer.rev = rev(50);
  // "newer" is five bytes long, as is "hello", so the hash alone tells the two contents apart.
  newer.body.content = Content::file(5, Hash::of(std::string_view("newer")));
  Tree::Nodes moved_on = base.nodes();
  moved_on[id("a.txt")] = newer;
  // Only the base moves on. The rows still describe the old version as the one last synced, and
  // the disk still holds its bytes.
  base = Tree::from_nodes(std::move(moved_on));
  const KeptBases kept = {{id("a.txt"), merge::Shared{old.links, old.body}}};

  auto d = pass({}, false, nullptr, nullptr, false, kept);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_TRUE(d->operations.empty());
  EXPECT_EQ(d->merged->tree.at(id("a.txt")).body.content, newer.body.content);
  d = pass();
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_EQ(ops_of<Op::Update>(d->operations).size(), 1u);  // what the kept base prevents

  write_file(tmp / "a.txt", "hello, edited");
  d = pass({}, false, nullptr, nullptr, false, kept);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_TRUE(ops_of<Op::Update>(d->operations).empty());
  // In the conflict the server's content stays under the object's id, and the bytes found here go
  // up as a new object, the single create counted below.
  EXPECT_EQ(d->merged->tree.at(id("a.txt")).body.content, newer.body.content);
  ASSERT_EQ(d->merged->reports.size(), 1u);
  EXPECT_EQ(d->merged->reports[0].kind, ReportKind::ConflictCopy);
  EXPECT_EQ(ops_of<Op::Create>(d->operations).size(), 1u);
}

// Makes the same two changes as the read-only test, so the flag alone accounts for the different
// outcome.
TEST_F(PassTest, WritableFolderPushesTheSameChanges) {
  std::filesystem::remove(tmp / "d/b.txt");
  write_file(tmp / "a.txt", "hello, edited");
  auto d = pass();
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_TRUE(d->given_up.empty());
  EXPECT_TRUE(d->skips.empty());
  EXPECT_EQ(ops_of<Op::Unlink>(d->operations).size(), 1u);
  EXPECT_EQ(ops_of<Op::Update>(d->operations).size(), 1u);
}

TEST_F(PassTest, TwinsOfOneNameInTwoUnicodeFormsAreHeld) {
  // Another device made café (one code point for é); this device made the
  // same name with a combining accent, which a folding disk takes for it.
  ObjectId theirs = oid(50);
  Op create(Op::Create{theirs, rev(50), base_node("a.txt").body, Link(ObjectId{}, nm(kComposed)), std::nullopt});
  write_file(tmp / kDecomposed, "mine");
  // The pass takes a pointer to the rule, so the rule needs a name and a lifetime of its own. The
  // folding comes from this argument, whatever the disk under the test does with such names.
  platform::FoldRule rule = testutil::fold_case_and_accents;

  auto held = pass({create}, false, &rule);
  ASSERT_TRUE(held.ok()) << held.error().to_string();
  ASSERT_EQ(held->skips.size(), 1u);
  EXPECT_EQ(held->skips[0].path, kDecomposed);
  EXPECT_EQ(held->skips[0].kind, SkipKind::SameNameOnServer);
  // The names are repeated with their non-ASCII characters escaped, because as plain text a reader
  // could not see the difference.
  EXPECT_EQ(held->skips[0].detail,
            "on the server `" + kComposed + "` (caf\\u{e9}), here `" + kDecomposed + "` (cafe\\u{301})");
  EXPECT_TRUE(ops_of<Op::Create>(held->operations).empty());

  // A disk that tells the two apart has no twin: the new file goes up.
  auto apart = pass({create});
  ASSERT_TRUE(apart.ok()) << apart.error().to_string();
  EXPECT_TRUE(apart->skips.empty());
  auto creates = ops_of<Op::Create>(apart->operations);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]->link.name, nm(kDecomposed));
}

TEST_F(PassTest, MassDeletionStopsThePassUnlessAllowed) {
  for (const char* f : {"a.txt", "d/b.txt", "d/c.txt"}) std::filesystem::remove(tmp / f);
  // The folder goes last, as `remove` refuses a directory that is not empty.
  std::filesystem::remove(tmp / "d");
  auto d = pass();
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  ASSERT_TRUE(d->mass_delete.has_value());
  EXPECT_EQ(d->mass_delete->kind, guard::MassDelete::Vanished);
  EXPECT_EQ(d->mass_delete->message,
            "4 of 4 synced entries have vanished from this folder. If a disk is not mounted, mount it. If "
            "you did delete them, run `tovik sync --allow-mass-delete`. Sync is paused and nothing was changed.");
  EXPECT_FALSE(d->merged.has_value());
  EXPECT_TRUE(d->operations.empty());

  // The disk is the same as before, so the flag alone lets the deletions through as unlinks.
  auto allowed = pass({}, false, nullptr, nullptr, /*allow_mass_delete=*/true);
  ASSERT_TRUE(allowed.ok()) << allowed.error().to_string();
  ASSERT_TRUE(allowed->merged.has_value());
  EXPECT_FALSE(ops_of<Op::Unlink>(allowed->operations).empty());
}

TEST_F(PassTest, DryPassWritesNothingAndAWritingPassStoresTheRows) {
  TempDir state_dir;
  const std::string path = state_dir / "state.sqlite";
  auto opened = state::State::open(path);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  state::State state = std::move(opened).take();
  state::RowList all(rows.begin(), rows.end());
  ASSERT_TRUE(state.store_rows(all, {}).ok());
  write_file(tmp / "a.txt", "hello, edited");

  // In write-ahead mode SQLite puts changes into the `-wal` file first, so looking at the main
  // file alone could miss a write.
  auto bytes = [&] {
    std::string out = read_file(path);
    if (std::filesystem::exists(path + "-wal")) out += read_file(path + "-wal");
    return out;
  };
  const std::string before = bytes();
  auto dry = pass();
  ASSERT_TRUE(dry.ok()) << dry.error().to_string();
  EXPECT_EQ(bytes(), before);
  // Shows that the dry pass did notice the edit. Otherwise unchanged bytes would prove nothing.
  EXPECT_NE(dry->rows.at(id("a.txt")).fp, rows.at(id("a.txt")).fp);

  // Starts from the same rows as the dry pass and differs in being given the state.
  auto wet = pass({}, false, nullptr, &state);
  ASSERT_TRUE(wet.ok()) << wet.error().to_string();
  auto stored = state.load_rows();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->at(id("a.txt")), wet->rows.at(id("a.txt")));
  EXPECT_NE(stored->at(id("a.txt")).fp, rows.at(id("a.txt")).fp);
}

TEST(FoldersMoving, FollowsFirstLinksAndAdoptedIds) {
  // One `folder` value is given a new path and copied in for each id, so the three entries differ
  // in their path alone.
  identify::Identified identified;
  scan::Scanned folder;
  folder.content = Content::dir();
  folder.paths = {{nm("old")}};
  identified.scanned[oid(1)] = folder;
  folder.paths = {{nm("same")}};
  identified.scanned[oid(2)] = folder;
  folder.paths = {{nm("mine")}};
  identified.scanned[oid(3)] = folder;
  Merged merged;
  RevisionBody dir{Content::dir(), {}};
  merged.tree[oid(1)] = TNode{{Link(ObjectId{}, nm("new"))}, dir, std::nullopt};
  merged.tree[oid(2)] = TNode{{Link(ObjectId{}, nm("same"))}, dir, std::nullopt};
  merged.tree[oid(9)] = TNode{{Link(oid(1), nm("theirs"))}, dir, std::nullopt};
  // Object 3 from the disk goes on as object 9, which the merged tree puts inside object 1. As
  // object 1 is now called "new", the folder "mine" ends up at new/theirs. "same" keeps its place
  // and is left out of the map.
  merged.adopted[oid(3)] = oid(9);
  std::map<Path, Path> moving = folders_moving(identified, merged);
  EXPECT_EQ(moving, (std::map<Path, Path>{{{nm("old")}, {nm("new")}},
                                          {{nm("mine")}, {nm("new"), nm("theirs")}}}));
}

// The full decision without the state records what a pass decides, part
// by part, and goes on past a refusal of the guard to record all of it.
TEST_F(PassTest, SettlingWithoutTheStateRecordsWhatThePassDecides) {
  write_file(tmp / "a.txt", "hello, edited");
  std::filesystem::rename(tmp / "d/b.txt", tmp / "bee.txt");
  const Link from = *base_node("d/c.txt").links.begin();
  const std::vector<Op> journal{Op(Op::Move{id("d/c.txt"), from, Link(ObjectId{}, nm("sea.txt"))})};
  // The counters start at the same numbers as in `pass` and restart with each call. Without that,
  // new ids could differ between the two decisions and the comparison would fail.
  auto settle = [&] {
    const scan::ScanResult scan = scan_now();
    SettleInputs in{*root, base, rows, selection::Selection(), journal, scan};
    in.new_id = [next = counter(100)](const scan::Scanned&) { return next(); };
    in.mint = counter(200);
    in.device = "dev";
    in.time = "t";
    return settle_incremental(in);
  };
  const Rows before = rows;
  auto settled = settle();
  ASSERT_TRUE(settled.ok()) << settled.error().to_string();
  // Here the fixture's own rows are handed over, not a copy, so it matters that settling leaves
  // them alone.
  EXPECT_EQ(rows, before);
  auto d = pass(journal);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  // Needs the views of the pass just run, so no other pass may come in between.
  auto decided = decisions_of(*held_views, *d, d->rows);
  ASSERT_TRUE(decided.ok()) << decided.error().to_string();
  std::set<ObjectId> all;
  for (const auto& [object, node] : decided->target) all.insert(object);
  // An empty result means no difference was found over the objects in the target of the pass.
  EXPECT_EQ(incr::compare(*settled, *decided, all, {}, Tree{}), std::nullopt);
  EXPECT_EQ(ops_of<Op::Update>(settled->operations).size(), 1u);
  // The single move going up is the local rename to bee.txt. The server's move of d/c.txt appears
  // among the steps for the disk instead.
  EXPECT_EQ(ops_of<Op::Move>(settled->operations).size(), 1u);
  EXPECT_NE(settled->steps.find("name: \"sea.txt\""), std::string::npos) << settled->steps;
  EXPECT_EQ(settled->rows.at(id("a.txt")).content.file()->size, 13u);

  // The server's move was decided but not carried out, so the third file is still at d/c.txt.
  for (const char* f : {"a.txt", "bee.txt", "d/c.txt"}) std::filesystem::remove(tmp / f);
  std::filesystem::remove(tmp / "d");
  auto refused = settle();
  ASSERT_TRUE(refused.ok()) << refused.error().to_string();
  ASSERT_TRUE(refused->mass_delete.has_value());
  // `pass` leaves `merged` empty in this situation; settling reports the mass deletion and still
  // fills in the target.
  EXPECT_FALSE(refused->target.empty());
}

}  // namespace
}  // namespace tovik::sync
