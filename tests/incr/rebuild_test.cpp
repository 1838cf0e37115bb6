// Rebuilding the ledger from a real state: the skeleton of the base, each
// object's outcome from its row, node and scan, the walk of what is in view,
// and the assembled ledger with its limit.

#include "engine/incr/rebuild.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "engine/decide/selection.h"
#include "engine/incr/digest.h"
#include "engine/incr/rebuild_found.h"
#include "engine/incr/rebuild_walk.h"
#include "incr/incr_testutil.h"
#include "state/state_testutil.h"

namespace tovik::rebuild {
namespace {

using incr::test::id;
using incr::test::kRoot;
using incr::test::link;
using incr::test::path;

// The time is the same for every mode, so two of these differ in their mode alone.
Metadata meta_at(std::uint32_t mode) {
  Metadata m;
  m.mode = mode;
  m.mtime = Timestamp{1'700'000'000, 0};
  return m;
}

// The default mode suits files; the folder of Small passes 0755. Links are a set, so their order
// at the call has no meaning.
Node node_at(Content content, std::set<Link> links, std::uint32_t mode = 0644) {
  Node n;
  n.body.content = std::move(content);
  n.body.metadata = meta_at(mode);
  n.links = std::move(links);
  return n;
}

// A row agreeing with its node, seen at (1, ino).
Row row_at(const Node& node, std::uint64_t ino) {
  // Each field that check_entry compares starts out in agreement, with the scanned and the agreed
  // metadata both equal to the node's. A test then spoils one field and knows which rule must
  // answer.
  Row r;
  r.fp = incr::test::seen(1, ino, node.body.content).fp;
  r.content = node.body.content;
  r.scan = node.body.metadata;
  r.applied = r.scan;
  return r;
}

// What a whole scan finds of an object that stands as its row says.
scan::Scanned scanned_as(const Row& row, std::vector<Path> paths) {
  // Everything but the paths comes from the row, so an unchanged result passes the comparisons of
  // inode, content and metadata. The paths are the caller's to get right, since they are compared
  // with the base's links.
  scan::Scanned s;
  s.fp = row.fp;
  s.content = row.content;
  s.metadata = row.scan;
  s.paths = std::move(paths);
  return s;
}

// A small state: folder d (1) under the root and file f (2) in it, both
// agreed and found by a whole scan where their rows say.
struct Small {
  std::map<ObjectId, Node> nodes;
  std::map<ObjectId, Row> rows;
  // entries and ids run side by side: ids[i] is the identity of entries[i], and an empty one means
  // the scan's entry was matched to no object. A test that adds to one must add to the other.
  std::vector<scan::Scanned> entries;
  std::vector<std::optional<ObjectId>> ids;

  Small() {
    nodes[id(1)] = node_at(Content::dir(), {link(kRoot, "d")}, 0755);
    nodes[id(2)] = node_at(incr::test::file_content(2, 10), {link(id(1), "f")});
    // Rows are made from the nodes as they are at this point. Changing a node later doesn't reach
    // its row, which lets a test set the two at odds.
    rows[id(1)] = row_at(nodes[id(1)], 10);
    rows[id(2)] = row_at(nodes[id(2)], 20);
    entries = {scanned_as(rows[id(1)], {path({"d"})}), scanned_as(rows[id(2)], {path({"d", "f"})})};
    ids = {id(1), id(2)};
  }

  // Counts from 1, like the ids: entry(2) is entries[1], the file f. The reference ends when
  // entries grows, so it shouldn't be kept across a push_back.
  scan::Scanned& entry(std::uint64_t n) { return entries[n - 1]; }

  // Called after a test has made its changes; what is changed in nodes or rows afterwards is not
  // in the state. The scan's entries are not stored and go in through Places.
  void store(state::State& state) const {
    state::RowList list(rows.begin(), rows.end());
    auto r = state.store_base_with({}, nodes, 0, std::nullopt, list, {}, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
};

// Joins the batches into one, in the order they come, so that a test can find the outcome of a row
// by its position.
Batch all_rows(state::State& state) {
  Batch all;
  auto r = state.each_in_batches(true, 256, [&](Batch&& b) -> Result<void> {
    for (auto& item : b) all.push_back(std::move(item));
    return ok();
  });
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return all;
}

// A failure is recorded and an empty ledger returned, so the calling test goes on and reports its
// own expectations too.
incr::Ledger skeleton_of(state::State& state) {
  auto s = skeleton(state, 2);
  EXPECT_TRUE(s.ok()) << s.error().to_string();
  return s.ok() ? std::move(s).take() : incr::Ledger{};
}

// Every outcome of the stored rows, found by a whole scan of `s`.
std::vector<Outcome> outcomes_of(state::State& state, const Small& s) {
  // No walk is given, which means everything is in view, and no object is taken up by a round.
  // Whatever keeps an object from being settled must then come from its row, its node or the scan.
  const incr::Ledger sk = skeleton_of(state);
  Batch batch = all_rows(state);
  auto out = check_entry(sk, nullptr, Places(s.entries, s.ids), never, batch);
  EXPECT_TRUE(out.ok()) << out.error().to_string();
  return out.ok() ? std::move(out).take() : std::vector<Outcome>{};
}

// Answers with a reason for every object.
class Doubting final : public Found {
 public:
  // Text in a Finding is a reason why the scan can't answer. check_entry passes it on word for
  // word as the reason the object is unsettled.
  Finding found(const ObjectId&, const Row&) const override { return std::string("the scan was cut short"); }
  std::optional<std::vector<Link>> links_of(const scan::Scanned&) const override { return std::nullopt; }
};

// Turns an outcome into one string that a table can compare. The entry inside is reduced to
// whether it has a Seen, so tests that care about its fields read the variant themselves.
std::string describe(const Rebuilt& r) {
  if (const auto* s = std::get_if<Settled>(&r)) return s->entry.seen ? "settled, seen" : "settled, unseen";
  if (const auto* n = std::get_if<Noted>(&r)) return "noted: " + n->note;
  if (const auto* u = std::get_if<Unsettled>(&r)) return u->reason;
  return "gone";
}

TEST(RebuildSkeleton, HoldsEveryBaseNodeWithItsKindAndLinksAndNothingSeen) {
  state_test::StateFile file;
  auto state = file.open();
  Small s;
  s.nodes[id(3)] = node_at(Content::symlink("d/f"), {link(kRoot, "l"), link(id(1), "l2")});
  // Object 9 must not appear in the skeleton, which is made of base nodes and not of rows.
  s.rows[id(9)] = row_at(s.nodes[id(2)], 90);  // a row without a node
  s.store(state);
  const incr::Ledger sk = skeleton_of(state);
  ASSERT_EQ(sk.ids, (std::vector<ObjectId>{id(1), id(2), id(3)}));
  EXPECT_EQ(sk.entry(id(1)), incr::test::entry(ObjectKind::Dir, {link(kRoot, "d")}));
  EXPECT_EQ(sk.entry(id(2)), incr::test::entry(ObjectKind::File, {link(id(1), "f")}));
  EXPECT_EQ(sk.entry(id(3)), incr::test::entry(ObjectKind::Symlink, {link(kRoot, "l"), link(id(1), "l2")}));
  // Offsets have one more element than there are ids: three objects give four, and all are zero
  // because nothing was seen.
  EXPECT_EQ(sk.seen_offsets, (std::vector<std::uint32_t>{0, 0, 0, 0}));
  // The two children of d are f and the symlink's second name, l2.
  EXPECT_EQ(sk.children_of(id(1)).size(), 2u);

  state_test::StateFile empty_file;
  auto empty = empty_file.open();
  const incr::Ledger none = skeleton_of(empty);
  // An empty ledger has no offsets at all, not even the single closing zero that the "one more
  // than ids" rule would suggest.
  EXPECT_EQ(none.size(), 0u);
  EXPECT_TRUE(none.link_offsets.empty());

  // A base whose names would pass the column's cap fails rather than wrap.
  auto capped = skeleton(state, 2, 30);
  ASSERT_FALSE(capped.ok());
  // The cap of 30 bytes is passed in, so that four short names are enough to reach it.
  EXPECT_NE(capped.error().to_string().find("would pass 30 bytes"), std::string::npos);
}

// Each case starts from a state where all agrees and alters one fact about f (2), so the reason
// that comes back belongs to that fact.
TEST(RebuildCheckEntry, EachRuleDecidesTheOutcome) {
  struct Case {
    const char* what;
    std::function<void(Small&)> change;
    std::string want;  // describe() of the file's (2) outcome
    // The flags are filled by position in the table: a lone true is taken, "false, true" is out of
    // view, and "false, false, true" is doubting.
    bool taken = false;
    bool out_of_view = false;
    bool doubting = false;
  };
  // A few cases lie close together. A held name equal to the base's still settles, while another
  // one does not. Taking away the identity of d makes f's own links unknowable, which counts as
  // other names. One nanosecond of mtime on the same inode gives a note and not an unsettled
  // object.
  const std::vector<Case> cases{
      {"everything agrees", [](Small&) {}, "settled, seen"},
      {"taken up by the round", [](Small&) {}, std::string(why::kTaken), true},
      {"out of view", [](Small&) {}, std::string(why::kOutOfView), false, true},
      {"another kind", [](Small& s) { s.rows[id(2)].content = Content::symlink("x"); }, std::string(why::kOtherKind)},
      {"racy", [](Small& s) { s.rows[id(2)].racy = true; }, std::string(why::kRacy)},
      {"incomplete", [](Small& s) { s.rows[id(2)].incomplete = true; }, std::string(why::kIncomplete)},
      {"a change on its way", [](Small& s) { s.rows[id(2)].synced = Synced{}; }, std::string(why::kOnItsWay)},
      {"no agreed metadata", [](Small& s) { s.rows[id(2)].applied.reset(); }, std::string(why::kMetadata)},
      {"other agreed metadata", [](Small& s) { s.rows[id(2)].applied = meta_at(0600); }, std::string(why::kMetadata)},
      {"held at another name", [](Small& s) { s.rows[id(2)].held = std::set<Link>{link(id(1), "g")}; },
       std::string(why::kHeld)},
      {"held where the base has it", [](Small& s) { s.rows[id(2)].held = std::set<Link>{link(id(1), "f")}; },
       "settled, seen"},
      {"the scan gives a reason", [](Small&) {}, "the scan was cut short", false, false, true},
      {"not found", [](Small& s) { s.ids[1].reset(); }, std::string(why::kNotFound)},
      {"another inode", [](Small& s) { s.entry(2).fp.ino = 21; }, std::string(why::kOtherInode)},
      {"something else", [](Small& s) { s.entry(2).content = Content::symlink("x"); }, std::string(why::kSomethingElse)},
      {"other names", [](Small& s) { s.entry(2).paths = {path({"d", "g"})}; }, std::string(why::kOtherNames)},
      {"unknown folder", [](Small& s) { s.ids[0].reset(); }, std::string(why::kOtherNames)},
      {"another file", [](Small& s) { s.entry(2).fp.mtime.nsec += 1; }, "noted: " + std::string(kOtherFile)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state_test::StateFile file;
    auto state = file.open();
    Small s;
    // The change comes before the store, since it may touch rows that go into the state as well as
    // entries that go into Places.
    c.change(s);
    s.store(state);
    const incr::Ledger sk = skeleton_of(state);
    std::optional<WalkKept> walk;
    // in_view runs parallel to the skeleton's ids: d at slot 0 has one name in view, and f at slot
    // 1 has none.
    if (c.out_of_view) walk = WalkKept{{1, 0}, {link(id(1), "f")}};
    const Places places(s.entries, s.ids);
    const Doubting doubting;
    // The cast gives both arms of the conditional the same type, Found. The reference then binds
    // to one of the two named objects, with no copy made.
    const Found& found = c.doubting ? static_cast<const Found&>(doubting) : places;
    const Taken taken = [&](const ObjectId& x) { return c.taken && x == id(2); };
    Batch batch = all_rows(state);
    auto out = check_entry(sk, walk ? &*walk : nullptr, found, taken, batch);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    ASSERT_EQ(out->size(), 2u);
    const Outcome& f = (*out)[1];
    EXPECT_EQ(f.id, id(2));
    // The slot is the object's position in the skeleton, not its id: f (2) is the second of the
    // ids, so 1.
    EXPECT_EQ(f.slot, std::optional<std::uint32_t>(1));
    EXPECT_EQ(describe(f.rebuilt), c.want);
    // The outcome of a taken object carries no row; for the others the decoded row comes along,
    // settled or not.
    EXPECT_EQ(f.row.has_value(), !c.taken);
  }
}

TEST(RebuildCheckEntry, SettledEntriesCarryTheRowsFingerprintAndAFoldersDigest) {
  state_test::StateFile file;
  auto state = file.open();
  Small s;
  s.entry(2).fp.size = 11;  // the scan sees the file changed
  s.store(state);
  const std::vector<Outcome> out = outcomes_of(state, s);
  ASSERT_EQ(out.size(), 2u);

  const auto* folder = std::get_if<Settled>(&out[0].rebuilt);
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->entry.kind, ObjectKind::Dir);
  EXPECT_EQ(folder->entry.links, (std::vector<Link>{link(kRoot, "d")}));
  ASSERT_TRUE(folder->entry.seen);
  EXPECT_EQ(folder->entry.seen->fp, s.rows[id(1)].fp);
  // A folder's digest is taken over the scanned record, while the fingerprint above comes from the
  // row.
  EXPECT_EQ(folder->entry.seen->digest, incr::digest(s.entry(1)));

  const auto* noted = std::get_if<Noted>(&out[1].rebuilt);
  ASSERT_NE(noted, nullptr);
  ASSERT_TRUE(noted->entry.seen);
  // A noted entry keeps the row's fingerprint and not the scan's. The ledger thus still shows the
  // last agreed file, and the change the scan saw remains a difference to be found.
  EXPECT_EQ(noted->entry.seen->fp, s.rows[id(2)].fp);
  EXPECT_EQ(noted->entry.seen->content, s.rows[id(2)].content);
  // Only the folder carries a digest here; the file's Seen does without one.
  EXPECT_FALSE(noted->entry.seen->digest);
  EXPECT_EQ(out[1].row, s.rows[id(2)]);
}

TEST(RebuildCheckEntry, FolderReadOtherwiseAndRowsWithoutNodes) {
  state_test::StateFile file;
  auto state = file.open();
  Small s;
  // d was stored with mode 0755. The scan now reads 0700 with the same fingerprint, so it is the
  // metadata alone that betrays the difference.
  s.entry(1).metadata = meta_at(0700);
  s.rows[id(9)] = s.rows[id(2)];  // a row whose object has no base node
  s.store(state);
  const std::vector<Outcome> out = outcomes_of(state, s);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(describe(out[0].rebuilt), kReadOtherwise);
  EXPECT_EQ(out[2].id, id(9));
  // Without a base node there is no place in the skeleton to point at, so the slot stays empty.
  EXPECT_FALSE(out[2].slot);
  EXPECT_EQ(describe(out[2].rebuilt), why::kNoBase);
}

TEST(RebuildCheckEntry, ARowThatDoesNotDecodeFailsUnlessTheRoundTakesItUp) {
  state_test::StateFile file;
  auto state = file.open();
  Small s;
  s.store(state);
  // The row is stored whole first and then overwritten through SQL with one byte that does not
  // parse. The id in the statement is that of f (2).
  state_test::exec(state, "UPDATE objects SET row = X'FF' WHERE object = X'00000000000000000000000000000002'");
  const incr::Ledger sk = skeleton_of(state);
  const Places places(s.entries, s.ids);
  Batch batch = all_rows(state);
  auto failed = check_entry(sk, nullptr, places, never, batch);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), engine::record::kRowDoesNotParse);

  // Read afresh, so that nothing the first call did to the batch can bear on the second.
  batch = all_rows(state);
  auto taken = check_entry(sk, nullptr, places, [](const ObjectId& x) { return x == id(2); }, batch);
  ASSERT_TRUE(taken.ok()) << taken.error().to_string();
  // Being taken is decided before the row is decoded. A broken row thus stops the check only where
  // somebody would have to rely on it.
  EXPECT_EQ(describe((*taken)[1].rebuilt), why::kTaken);
}

// Covers base nodes that have no row. Whether one may be kept depends only on the walk's count of
// names in view at its slot.
TEST(RebuildWithoutRow, OutOfViewIsKeptWithoutSeenElseUnsettled) {
  const incr::Ledger sk = incr::test::ledger_of({{id(1), incr::test::entry(ObjectKind::Dir, {link(kRoot, "d")})}});
  // No walk at all means that everything is in view, so this gives the same reason as the count of
  // 1 below.
  EXPECT_EQ(describe(without_row(nullptr, sk, 0)), why::kNoneHeld);
  const WalkKept in_view{{1}, {}};
  EXPECT_EQ(describe(without_row(&in_view, sk, 0)), why::kNoneHeld);
  const WalkKept out{{0}, {link(kRoot, "d")}};
  // With a count of 0 the skeleton's own entry is kept as it is, which has kind and links but no
  // Seen.
  EXPECT_EQ(without_row(&out, sk, 0), Rebuilt(Settled{incr::test::entry(ObjectKind::Dir, {link(kRoot, "d")})}));
}

// ---------------------------------------------------------------------------
// The walk of what is in view

selection::Selection selection_of(const std::string& rules, std::set<ObjectId> excluded = {},
                                  std::vector<selection::Unheld> unheld = {}) {
  selection::Excluded record;
  record.objects = std::move(excluded);
  record.unheld = std::move(unheld);
  rules::Rules r;
  if (!rules.empty()) r = rules::Rules::parse(rules).take();
  return selection::Selection(std::move(record), std::move(r));
}

// d (1) holds e (2) holding g (3); h (4) is linked as d/h and as k; k (5) is a
// file at the root.
incr::Ledger walked_ledger() {
  using incr::test::entry;
  // Object 5 has the one name "m" at the root; the name "k" there belongs to object 4. Having two
  // names in different folders, object 4 can lose one and stay in view by the other.
  return incr::test::ledger_of({
      {id(1), entry(ObjectKind::Dir, {link(kRoot, "d")})},
      {id(2), entry(ObjectKind::Dir, {link(id(1), "e")})},
      {id(3), entry(ObjectKind::File, {link(id(2), "g")})},
      {id(4), entry(ObjectKind::File, {link(kRoot, "k"), link(id(1), "h")})},
      {id(5), entry(ObjectKind::File, {link(kRoot, "m")})},
  });
}

TEST(RebuildWalk, CountsTheNamesInViewAndReservesThePlacesOutOfView) {
  const incr::Ledger l = walked_ledger();
  struct Case {
    const char* what;
    selection::Selection sel;
    std::vector<std::uint32_t> in_view;
    std::set<Link> reserved;
  };
  // Leaving out d/e/ takes g with it, but only the link of e is reserved, the topmost place out of
  // view. Excluding d (1) hides e, g and the name d/h, so h falls from 2 names to 1. An unheld
  // place costs h that one name and leaves the object in view.
  const std::vector<Case> cases{
      {"a folder left out by the rules", selection_of("d/e/\n"), {1, 0, 0, 2, 1}, {link(id(1), "e")}},
      {"one of two names left out", selection_of("/k\n"), {1, 1, 1, 1, 1}, {link(kRoot, "k")}},
      {"an excluded object", selection_of("", {id(1)}), {0, 0, 0, 1, 1}, {link(kRoot, "d")}},
      {"an unheld place", selection_of("", {}, {{id(4), link(id(1), "h"), "taken here", false}}),
       {1, 1, 1, 1, 1}, {link(id(1), "h")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto kept = walk_ledger(l, c.sel, never);
    ASSERT_TRUE(kept);
    // One count for each id in the ledger's order, 1 to 5. The count is of names and not a yes or
    // no, hence the 2 for h.
    EXPECT_EQ(kept->in_view, c.in_view);
    EXPECT_EQ(kept->reserved, c.reserved);
  }
  // A selection that leaves nothing out gives no walk, which callers read as everything in view.
  EXPECT_FALSE(walk_ledger(l, selection_of(""), never));
}

TEST(RebuildPurged, ListsRowsWhollyOutOfViewAndGivesUpWhileTheJournalMoves) {
  // The root's own node and row are never purged: it has no name to lose.
  std::vector<std::pair<ObjectId, incr::Entry>> entries{{kRoot, incr::test::entry(ObjectKind::Dir, {})}};
  for (const ObjectId& x : walked_ledger().ids) entries.emplace_back(x, *walked_ledger().entry(x));
  const incr::Ledger l = incr::test::ledger_of(entries);
  state::Glances rows{{kRoot, state::Glance{}}};
  // Objects 2 and 5 have no row and 6 has no entry in the ledger. An object must be out of view
  // and have a row to be listed, so e (2) is missing from the result for "/d/" although it lies
  // below d.
  for (std::uint64_t n : {1, 3, 4, 6}) rows.emplace_back(id(n), state::Glance{});

  // With nothing left out the answer is an empty list even while the journal moves.
  EXPECT_EQ(purged(l, selection_of(""), rows, true), std::vector<ObjectId>{});

  // Rows of 1 and 3 lie out of view below d; 4 keeps its name k.
  EXPECT_EQ(purged(l, selection_of("/d/\n"), rows, false), (std::vector<ObjectId>{id(1), id(3)}));
  // An empty optional means "can't say now" and differs from an empty list, which says that no row
  // is to be purged.
  EXPECT_EQ(purged(l, selection_of("/d/\n"), rows, true), std::nullopt);

  // An excluded object that still has a row here is judged by the rules
  // alone; the walk that spares nothing leaves it out.
  EXPECT_EQ(purged(l, selection_of("/m\n", {id(1)}), rows, false), std::vector<ObjectId>{});
  // For the same excluded object, the plain walk counts no name in view at slot 0, whereas
  // purged() above did not list it.
  EXPECT_EQ(walk_ledger(l, selection_of("", {id(1)}), never)->in_view[0], 0u);
  EXPECT_TRUE(has_glanced_row(rows, id(4)));
  EXPECT_FALSE(has_glanced_row(rows, id(5)));
}

// ---------------------------------------------------------------------------
// The rebuild

Rebuild rebuilt_or_fail(Result<std::variant<Rebuild, GaveUp>> r) {
  // Giving up is a successful Result that holds a GaveUp, so ok() alone doesn't prove that there
  // is a ledger. Both ends are recorded as failures and yield an empty Rebuild, so the caller
  // never reads the wrong alternative.
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  if (!r.ok()) return {};
  if (auto* g = std::get_if<GaveUp>(&*r)) {
    ADD_FAILURE() << "gave up: " << g->message;
    return {};
  }
  return std::move(std::get<Rebuild>(*r));
}

TEST(Rebuild, AnEmptyStateRebuildsAnEmptyLedger) {
  state_test::StateFile file;
  auto state = file.open();
  const incr::Ledger sk = skeleton_of(state);
  // A limit of 0 is enough here, since giving up needs more unsettled objects than the limit.
  const Rebuild r = rebuilt_or_fail(rebuild(state, sk, std::nullopt, Places({}, {}), 0, 2));
  EXPECT_EQ(r.ledger.size(), 0u);
  EXPECT_TRUE(r.unsettled.empty());
  EXPECT_TRUE(r.reserved.empty());
}

TEST(Rebuild, KeepsWhatAgreesAndLeavesTheRestUnsettled) {
  state_test::StateFile file;
  auto state = file.open();
  Small s;
  // A noted object stays in the ledger and does not count as unsettled, which is why 2 is missing
  // from the set expected below.
  s.entry(2).fp.mtime.sec += 1;  // another file: kept with its row's Seen
  s.nodes[id(3)] = node_at(incr::test::file_content(3, 10), {link(id(1), "racy")});
  s.rows[id(3)] = row_at(s.nodes[id(3)], 30);
  s.rows[id(3)].racy = true;
  s.entries.push_back(scanned_as(s.rows[id(3)], {path({"d", "racy"})}));
  s.ids.push_back(id(3));
  // A folder in the base with no row here. No walk is given, so it counts as in view and can't be
  // kept.
  s.nodes[id(4)] = node_at(Content::dir(), {link(kRoot, "server only")});
  s.rows[id(9)] = s.rows[id(2)];  // no node
  // The root's own node and row, and a row of the zero id, never count.
  s.nodes[kRoot] = node_at(Content::dir(), {});
  s.rows[kRoot] = row_at(s.nodes[kRoot], 1);
  s.store(state);
  const incr::Ledger sk = skeleton_of(state);
  for (unsigned processors : {1u, 4u}) {
    SCOPED_TRACE(processors);
    // Objects 3, 4 and 9 are unsettled, just as many as the limit of 3 allows. The result must be
    // the same for either number of processors.
    const Rebuild r = rebuilt_or_fail(rebuild(state, sk, std::nullopt, Places(s.entries, s.ids), 3, processors));
    EXPECT_EQ(r.unsettled, (std::set<ObjectId>{id(3), id(4), id(9)}));
    EXPECT_EQ(r.ledger.ids, (std::vector<ObjectId>{id(1), id(2)}));
    auto f = r.ledger.entry(id(2));
    ASSERT_TRUE(f && f->seen);
    EXPECT_EQ(f->seen->fp, s.rows[id(2)].fp);
    EXPECT_EQ(r.ledger.entry(id(1))->seen->digest, incr::digest(s.entry(1)));
    // The lookup by device and inode gives slots in the rebuilt ledger. f was seen at inode 20 and
    // is second after d, hence 1.
    EXPECT_EQ(r.ledger.at_inode(1, 20), std::vector<std::uint32_t>{1});
  }

  // The limit: three unsettled objects rebuild under a limit of 3 and give
  // up under 2.
  auto over = rebuild(state, sk, std::nullopt, Places(s.entries, s.ids), 2, 2);
  ASSERT_TRUE(over.ok());
  ASSERT_TRUE(std::holds_alternative<GaveUp>(*over));
  // The message counts the unsettled objects only; the noted file is not among the three.
  EXPECT_EQ(std::get<GaveUp>(*over).message,
            "3 objects are not as the state says the last agreement left them, more than taking the whole tree "
            "costs");

  // What was seen would pass the column's cap: given up, never wrapped.
  auto capped = rebuild(state, sk, std::nullopt, Places(s.entries, s.ids), 3, 2, 40);
  ASSERT_TRUE(capped.ok());
  // The limit is 3 again, which was enough above, so it can only be the cap of 40 bytes that makes
  // the rebuild give up.
  ASSERT_TRUE(std::holds_alternative<GaveUp>(*capped));
  EXPECT_NE(std::get<GaveUp>(*capped).message.find("would pass 40 bytes"), std::string::npos);
}

TEST(Rebuild, AnObjectWithOneNameLeftOutIsUnsettledAndItsNameReserved) {
  state_test::StateFile file;
  auto state = file.open();
  Small s;
  // f also has the name "x" at the root, which the rules leave out; a base
  // node without a row out of view under the rules is kept without a Seen.
  s.nodes[id(2)].links.insert(link(kRoot, "x"));
  // Object 5 has no row and its only name is left out by "/out/", so the skeleton's entry can
  // stand for it.
  s.nodes[id(5)] = node_at(Content::dir(), {link(kRoot, "out")});
  s.store(state);
  const incr::Ledger sk = skeleton_of(state);
  auto walk = walk_ledger(sk, selection_of("/x\n/out/\n"), never);
  ASSERT_TRUE(walk);
  // The walk is moved in because its reserved places come back as part of the result.
  const Rebuild r = rebuilt_or_fail(rebuild(state, sk, std::move(walk), Places(s.entries, s.ids), 10, 2));
  // The scan finds f at d/f alone, while the base also has it at x. One name is still in view, so
  // f can't be kept as out of view either.
  EXPECT_EQ(r.unsettled, std::set<ObjectId>{id(2)});
  // x is reserved even though f itself is unsettled: reserved places follow from the walk and not
  // from the outcome of the object that has the name.
  EXPECT_EQ(r.reserved, (std::set<Link>{link(kRoot, "out"), link(kRoot, "x")}));
  EXPECT_EQ(r.ledger.ids, (std::vector<ObjectId>{id(1), id(5)}));
  EXPECT_EQ(r.ledger.entry(id(5)), incr::test::entry(ObjectKind::Dir, {link(kRoot, "out")}));
}

}  // namespace
}  // namespace tovik::rebuild
