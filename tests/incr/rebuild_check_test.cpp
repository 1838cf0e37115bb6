// Checking a ledger against the state: the wording of each defect, the check
// over a real state, and the difference of two rebuilds.

#include "engine/incr/rebuild_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/decide/selection.h"
#include "engine/incr/rebuild_found.h"
#include "incr/incr_testutil.h"
#include "state/state_testutil.h"

namespace tovik::rebuild {
namespace {

using incr::Entry;
using incr::test::entry;
using incr::test::id;
using incr::test::kRoot;
using incr::test::link;
using incr::test::path;

// The digest is set by hand to a fixed value, so a case can drop it and leave nothing else of the
// Seen changed.
incr::Seen folder_seen() {
  incr::Seen s = incr::test::seen(1, 10, Content::dir());
  s.digest = Hash::of("d");
  return s;
}

// Each case hands defect_of the same ledger and one outcome that departs from it in a single
// respect, so the wording that comes back shows which comparison spoke. Object 1 has a full entry,
// object 2 has neither links nor a Seen, and object 3 is absent, which brings in the "no word of
// it" wordings.
TEST(RebuildDefectOf, WordsEachDisagreement) {
  const Entry held = entry(ObjectKind::Dir, {link(kRoot, "d")}, folder_seen());
  const incr::Ledger ledger = incr::test::ledger_of({{id(1), held}, {id(2), entry(ObjectKind::File, {})}});
  // The change works on a copy of held. The ledger keeps the untouched entry, and no case sees
  // what another one changed.
  auto with = [&](auto change) {
    Entry e = held;
    change(e);
    return Rebuilt(Settled{e});
  };
  struct Case {
    const char* what;
    ObjectId object;
    Rebuilt outcome;
    // Empty means the outcome and the ledger agree. That also holds for an object that is gone and
    // has no entry.
    std::optional<std::string> want;
  };
  // The outcome for object 2 repeats its kind and its empty links, so only the presence of a Seen
  // is left to differ. Noted and Unsettled pass their own text through, and a missing entry is put
  // in front of it, joined by ", and ".
  const std::vector<Case> cases{
      {"settled and equal", id(1), Settled{held}, std::nullopt},
      {"settled, no entry", id(3), Settled{held}, "the ledger has no word of it"},
      {"another kind", id(1), with([](Entry& e) { e.kind = ObjectKind::Symlink; }),
       "the ledger has another kind for it than the base"},
      {"other names", id(1), with([](Entry& e) { e.links.push_back(link(kRoot, "e")); }),
       "the ledger has other names for it than the base"},
      {"out of view in the ledger", id(2), Settled{entry(ObjectKind::File, {}, incr::test::seen(1, 2, Content::dir()))},
       "the ledger has it out of view, and it is in view here"},
      {"out of view here", id(1), with([](Entry& e) { e.seen.reset(); }),
       "the ledger has it in view, and it is out of view here"},
      {"one nanosecond of ctime", id(1), with([](Entry& e) { e.seen->fp.ctime.nsec += 1; }),
       "the ledger has another fingerprint for it than its record"},
      {"a birth time", id(1), with([](Entry& e) { e.seen->fp.btime = Timestamp{1, 0}; }),
       "the ledger has another fingerprint for it than its record"},
      {"other content", id(1), with([](Entry& e) { e.seen->content = Content::symlink("x"); }),
       "the ledger has other content for it than its record"},
      {"another digest", id(1), with([](Entry& e) { e.seen->digest.reset(); }),
       "the ledger has another digest of it than the scan read"},
      {"noted", id(1), Noted{held, "a note"}, "a note"},
      {"noted, no entry", id(3), Noted{held, "a note"}, "the ledger has no word of it, and a note"},
      {"unsettled", id(1), Unsettled{"a reason"}, "a reason"},
      {"unsettled, no entry", id(3), Unsettled{"a reason"}, "the ledger has no word of it, and a reason"},
      {"gone", id(1), Gone{}, "it has gone from the state"},
      {"gone, no entry", id(3), Gone{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(defect_of(ledger, c.object, c.outcome), c.want);
  }
}

Metadata meta(std::uint32_t mode) {
  Metadata m;
  m.mode = mode;
  return m;
}

// Empty text skips the parser and keeps default rules, which leave nothing out. Other text is
// taken without a check of the result, so a caller must pass rules that parse.
selection::Selection selection_with(const std::string& rules) {
  rules::Rules r;
  if (!rules.empty()) r = rules::Rules::parse(rules).take();
  return selection::Selection(selection::Excluded{}, std::move(r));
}

// Folder d (1) with file f (2), agreed and found; folder o (3) out of view
// under the rules, with no row.
struct Agreed {
  // The file must stay declared before the state: members are built in this order and destroyed in
  // reverse, so the state is opened from a live file and goes before it.
  state_test::StateFile file;
  state::State state = file.open();
  std::map<ObjectId, Node> nodes;
  std::map<ObjectId, Row> rows;
  std::vector<scan::Scanned> entries;
  // The rule names only the folder o at the root, so object 3 is out of view while d and f stay in
  // view.
  const selection::Selection sel = selection_with("/o/\n");

  Agreed() {
    nodes[id(1)].body.content = Content::dir();
    nodes[id(1)].links = {link(kRoot, "d")};
    nodes[id(2)].body.content = incr::test::file_content(2, 10);
    nodes[id(2)].links = {link(id(1), "f")};
    nodes[id(3)].body.content = Content::dir();
    nodes[id(3)].links = {link(kRoot, "o")};
    // Object 3 gets no row here. Being out of view, it is meant to be settled from its base node
    // alone.
    for (std::uint64_t n : {1, 2}) {
      Row& r = rows[id(n)];
      // The inode follows from the id: 10 for d and 20 for f, so the two rows never share an
      // inode.
      r.fp = incr::test::seen(1, 10 * n, nodes[id(n)].body.content).fp;
      r.content = nodes[id(n)].body.content;
      // Agreed metadata has to equal what was scanned, or the object would be unsettled instead of
      // agreeing.
      r.applied = r.scan;
    }
    // The order d, then f is the order of the ids given in places(). Swapping one without the
    // other would give each entry the wrong identity.
    for (const auto& [n, p] : {std::pair{1, path({"d"})}, std::pair{2, path({"d", "f"})}}) {
      scan::Scanned s;
      // Fingerprint and content are copied from the row, so the scan finds just what the row says.
      s.fp = rows[id(n)].fp;
      s.content = rows[id(n)].content;
      s.paths = {p};
      entries.push_back(s);
    }
  }

  // Writes nodes and rows as they stand now. A test may change the maps and store again, as the
  // check test does to add row 9.
  void store() {
    const state::RowList list(rows.begin(), rows.end());
    auto r = state.store_base_with({}, nodes, 0, std::nullopt, list, {}, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }

  Places places() const { return Places(entries, {id(1), id(2)}); }

  // The ledger a rebuild makes of this state.
  incr::Ledger rebuilt() {
    // One selection serves the walk here and the check in check_of, so both judge what is in view
    // alike. The limit of 100 lies far above the few objects held here, so the rebuild has no
    // cause to give up over unsettled ones.
    auto sk = skeleton(state, 2);
    EXPECT_TRUE(sk.ok());
    auto r = rebuild(state, *sk, walk_ledger(*sk, sel, never), places(), 100, 2);
    EXPECT_TRUE(r.ok() && std::holds_alternative<Rebuild>(*r));
    return std::move(std::get<Rebuild>(*r).ledger);
  }

  // By default nothing is taken up by a round, so every object is compared. A failed check is
  // recorded as a test failure before the empty list is returned, so it can't pass for a list
  // without defects.
  std::vector<Defect> check_of(const incr::Ledger& ledger, const Taken& taken = never) {
    auto r = check(state, ledger, sel, places(), taken, 2);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? std::move(r).take() : std::vector<Defect>{};
  }
};

TEST(RebuildCheck, TheRebuiltLedgerChecksCleanAndEachDefectIsWorded) {
  {
    // With no nodes, no rows and an empty ledger there is nothing to disagree about, and the check
    // succeeds with an empty list.
    state_test::StateFile file;
    auto state = file.open();
    auto r = check(state, incr::Ledger{}, selection_with(""), Places({}, {}), never, 2);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(r->empty());
  }
  Agreed a;
  a.store();
  const incr::Ledger clean = a.rebuilt();
  // The folder out of view is kept without a Seen and agrees.
  EXPECT_EQ(clean.entry(id(3)), entry(ObjectKind::Dir, {link(kRoot, "o")}));
  EXPECT_EQ(a.check_of(clean), std::vector<Defect>{});

  // A ledger that says otherwise: f out of view, an object neither stored
  // nor in the base, and no word of a row without a base node.
  std::vector<std::pair<ObjectId, Entry>> entries;
  // Entries are copied in the ledger's id order, so index 1 below is f (2).
  for (const ObjectId& x : clean.ids) entries.emplace_back(x, *clean.entry(x));
  entries[1].second.seen.reset();
  entries.emplace_back(id(8), entry(ObjectKind::File, {link(kRoot, "gone")}));
  const incr::Ledger held = incr::test::ledger_of(entries);
  // Object 9 gets a copy of f's row but no node. Storing again puts it in the state, while the
  // ledger under check was made before and lacks it.
  a.rows[id(9)] = a.rows[id(2)];
  a.store();
  // The vectors compare in order too: defects are expected by ascending id, whether the object
  // comes from the ledger or from the rows.
  EXPECT_EQ(a.check_of(held),
            (std::vector<Defect>{
                {"the ledger has it out of view, and it is in view here", id(2)},
                {"it has gone from the state", id(8)},
                {"the ledger has no word of it, and its record has no object in the base", id(9)},
            }));
  // Nothing the round takes up is compared.
  EXPECT_EQ(a.check_of(held, [](const ObjectId& x) { return x != id(8); }),
            (std::vector<Defect>{{"it has gone from the state", id(8)}}));
  // A taken object is passed over even when it is gone from the state, so taking up all of them
  // silences the whole list.
  EXPECT_EQ(a.check_of(held, [](const ObjectId&) { return true; }), std::vector<Defect>{});
}

// The server unlinked an object everywhere: its node stays in the base with
// no links and no row, and the round's ledger has no entry for it. The
// rebuild leaves it out as gone (neither kept nor unsettled), and the check
// finds no defect of it, with rules or none.
TEST(RebuildCheck, AnObjectUnlinkedEverywhereIsGoneToTheRebuildAndTheCheck) {
  // Rules or none take different ways: an empty selection gives no walk at all, while "/o/" gives
  // one with counts and reserved places.
  for (const char* rules : {"", "/o/\n"}) {
    SCOPED_TRACE(rules);
    Agreed a;
    // Only the content is set. The links stay empty and no row is added, which is how an object
    // unlinked everywhere looks.
    a.nodes[id(5)].body.content = incr::test::file_content(5, 10);
    a.store();
    const selection::Selection sel = selection_with(rules);
    auto sk = skeleton(a.state, 2);
    ASSERT_TRUE(sk.ok());
    auto r = rebuild(a.state, *sk, walk_ledger(*sk, sel, never), a.places(), 100, 2);
    ASSERT_TRUE(r.ok() && std::holds_alternative<Rebuild>(*r));
    const Rebuild& built = std::get<Rebuild>(*r);
    EXPECT_FALSE(built.ledger.entry(id(5)));
    EXPECT_FALSE(built.unsettled.contains(id(5)));
    auto defects = check(a.state, built.ledger, sel, a.places(), never, 2);
    ASSERT_TRUE(defects.ok()) << defects.error().to_string();
    // Only object 5 is asked about. Without rules, folder o is in view and has no row, so it is
    // not settled and may bring a defect of its own.
    for (const Defect& d : *defects) EXPECT_NE(d.object, id(5)) << d.why;
  }
}

// Makes ids from `from` up to but not including `to`. The fill goes into the content alone, so two
// calls with the same range and another fill agree in names and differ in what was seen.
Rebuild with_entries(std::uint64_t from, std::uint64_t to, std::uint8_t fill) {
  Rebuild r;
  std::vector<std::pair<ObjectId, Entry>> entries;
  for (std::uint64_t n = from; n < to; ++n)
    entries.emplace_back(id(n), entry(ObjectKind::File, {link(kRoot, "f" + std::to_string(n))},
                                      incr::test::seen(1, n, incr::test::file_content(fill, 10))));
  r.ledger = incr::test::ledger_of(entries);
  return r;
}

TEST(RebuildDifference, ListsAtMostNineLines) {
  EXPECT_TRUE(Rebuild::same(with_entries(1, 21, 1), with_entries(1, 21, 1)));

  // Twenty objects differ: nine lines, the first nine ids.
  const std::string twenty = Rebuild::difference(with_entries(1, 21, 1), with_entries(1, 21, 2));
  std::vector<std::string> lines;
  // Cuts at each "; ". For "a; b" the first turn takes "a" and moves on to 3; the second finds no
  // separator, takes "b" to the end, and sets `at` to npos, which ends the loop.
  for (std::size_t at = 0; at != std::string::npos;) {
    const std::size_t next = twenty.find("; ", at);
    lines.push_back(twenty.substr(at, next == std::string::npos ? next : next - at));
    at = next == std::string::npos ? next : next + 2;
  }
  ASSERT_EQ(lines.size(), 9u);
  // rfind with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(lines[0].rfind(id(1).to_string() + ": Some(Entry { kind: file", 0), 0u) << lines[0];
  EXPECT_EQ(lines[8].rfind(id(9).to_string() + ": ", 0), 0u) << lines[8];

  // One extra unsettled id alone.
  Rebuild a = with_entries(1, 3, 1);
  Rebuild b = with_entries(1, 3, 1);
  // Object 5 is unsettled on both sides and must not be listed. The ledgers are equal, so the
  // whole text is the one surplus id.
  a.unsettled = {id(7), id(5)};
  b.unsettled = {id(5)};
  EXPECT_EQ(Rebuild::difference(a, b), "unsettled [" + id(7).to_string() + "] against []");
  EXPECT_FALSE(Rebuild::same(a, b));

  // Reserved places, and an entry on one side only.
  b = with_entries(1, 2, 1);
  // The unsettled sets are made equal again, so the text has to begin with the reserved places.
  // Here b holds object 1 only, which leaves object 2 as an entry against None.
  b.unsettled = a.unsettled;
  b.reserved = {link(kRoot, "x")};
  const std::string d = Rebuild::difference(a, b);
  EXPECT_EQ(d.rfind("reserved {} against {Link { parent: " + kRoot.to_string() + ", name: \"x\" }}; " +
                        id(2).to_string() + ": Some(Entry",
                    0),
            0u)
      << d;
  EXPECT_NE(d.find(" against None"), std::string::npos) << d;
}

}  // namespace
}  // namespace tovik::rebuild
