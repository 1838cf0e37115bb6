// Comparing an incremental pass with a full one, and the debug forms the
// comparison shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/incr/compare.h"
#include "engine/incr/debug.h"
#include "incr/incr_testutil.h"

namespace tovik::incr {
namespace {

using test::id;
using test::kRoot;
using test::link;

// Folder d (1) with file f (2) in the set; file g (3) outside it, where the
// server, the disk and both passes agree.
struct Passes {
  // Tests change one of the two passes, the stored rows or the server after construction, and then
  // call run().
  Decisions incremental;
  Decisions full;
  std::set<ObjectId> set{id(1), id(2)};
  // The rows the state holds before the round. A full pass that wants another row outside the set
  // is measured against these.
  std::map<ObjectId, Row> stored;
  Tree server;

  Passes() {
    Tree::Nodes nodes;
    for (const test::Agreed& a : test::folder_with_two_files()) {
      nodes[a.id] = a.node;
      for (Decisions* d : {&incremental, &full}) {
        // An incremental pass says nothing about g, which lies outside its set. The full pass
        // decides about all the objects, so this gap alone must not count as a difference.
        if (d == &incremental && a.id == id(3)) continue;
        d->identified[a.id] = a.here;
        d->target[a.id] = TNode{a.node.links, a.node.body, std::nullopt};
        d->rows[a.id] = a.row;
      }
      // The state holds the same rows as the full pass, g included, so no row outside the set
      // changes at the start.
      stored[a.id] = a.row;
    }
    server = Tree::from_nodes(std::move(nodes));
  }

  // Gives no text when the passes agree, and otherwise items of three lines each: a heading, the
  // incremental side and the full side.
  std::optional<std::string> run() const { return compare(incremental, full, set, stored, server); }
};

Op create(std::uint64_t object, std::uint8_t revision) {
  Op::Create c;
  c.object = id(object);
  // The revision is the one thing that varies between two creations of the same object, so that a
  // test can show that it is ignored.
  c.revision.bytes().fill(revision);
  c.link = link(kRoot, "new");
  return Op(c);
}

Op update(std::uint64_t object, std::uint8_t revision) {
  Op::Update u;
  u.object = id(object);
  // The base is fixed, so two updates of one object differ only in their revision unless a test
  // changes the base itself.
  u.base.bytes().fill(1);
  u.revision.bytes().fill(revision);
  return Op(u);
}

Report report(ReportKind kind, std::uint64_t object) { return Report{kind, id(object), "detail"}; }

// Splits at each newline and keeps empty pieces, so a text without a newline gives one line and
// the numbers used by the tests stay fixed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    // On the last piece end is npos, and substr cuts the huge length that results at the end of
    // the text.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// The first line of each item.
std::vector<std::string> headings(const std::string& text) {
  const auto all = lines(text);
  std::vector<std::string> out;
  // An item takes three lines, so its headings stand at 0, 3, 6 and so on. This holds as long as
  // no value shown contains a newline.
  for (std::size_t i = 0; i < all.size(); i += 3) out.push_back(all[i]);
  return out;
}

std::string hex(std::uint64_t n) { return id(n).to_string(); }

// Each case changes fresh passes that agree, and lists the headings it expects in the order in
// which compare gives them.
TEST(Compare, Cases) {
  struct Case {
    const char* name;
    std::function<void(Passes&)> change;
    // The first line of each item; none when the passes agree.
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"identical decisions", [](Passes&) {}, {}},
      {"only the revision ids of creations and updates differ",
       [](Passes& p) {
         p.incremental.operations = {create(9, 1), update(2, 3), Op(Op::Link{id(2), link(kRoot, "h")})};
         p.full.operations = {create(9, 7), update(2, 8), Op(Op::Link{id(2), link(kRoot, "h")})};
       },
       {}},
      {"the base of an update differs",
       [](Passes& p) {
         p.incremental.operations = {update(2, 3)};
         p.full.operations = {update(2, 3)};
         // The base goes from 1 to 2 while the revision stays 3 on both sides, so the item can
         // only come from the base.
         std::get<Op::Update>(p.full.operations[0].value).base.bytes().fill(2);
       },
       {"operations:"}},
      {"the same reports in another order",
       [](Passes& p) {
         p.incremental.reports = {report(ReportKind::Linked, 2), report(ReportKind::ConflictCopy, 1),
                                  report(ReportKind::ConflictCopy, 2)};
         p.full.reports = {report(ReportKind::ConflictCopy, 2), report(ReportKind::Linked, 2),
                           report(ReportKind::ConflictCopy, 1)};
       },
       {}},
      {"one report more",
       [](Passes& p) { p.full.reports = {report(ReportKind::Linked, 2)}; },
       {"reports:"}},
      {"an object of the set decided otherwise",
       [](Passes& p) { p.full.target[id(2)].body.metadata.mode = 0600; },
       {"target:"}},
      {"parts about objects differ only outside the set",
       [](Passes& p) {
         // Object 7 is not in the set, so what the incremental pass says about it is not compared,
         // although the full pass lacks it.
         p.incremental.identified[id(7)] = p.full.identified[id(3)];
         p.incremental.rows[id(7)] = p.full.rows[id(3)];
       },
       {}},
      {"a row outside the set changes, never under rows",
       [](Passes& p) { p.full.rows[id(3)].racy = true; },
       {"a row outside the set changes " + hex(3) + ":"}},
      {"a row outside the set that the state does not hold",
       [](Passes& p) { p.stored.erase(id(3)); },
       {"a row outside the set changes " + hex(3) + ":"}},
      {"a row outside the set goes",
       [](Passes& p) { p.full.rows.erase(id(3)); },
       {"a row outside the set goes " + hex(3) + ":"}},
      {"rows of the set missing from the state",
       [](Passes& p) { p.stored.erase(id(2)); },
       {}},
      {"decided outside the set as the server and the disk have it, not carried", [](Passes&) {}, {}},
      {"decided outside the set, carried",
       [](Passes& p) { p.full.identified[id(3)].carried = true; },
       {"decided about outside the set " + hex(3) + ":"}},
      {"decided outside the set, the server's metadata differs",
       [](Passes& p) {
         // The nodes are copied, changed and built into a new tree, which replaces the server's.
         auto nodes = p.server.nodes();
         nodes[id(3)].body.metadata.mode = 0600;
         p.server = Tree::from_nodes(std::move(nodes));
       },
       {"decided about outside the set " + hex(3) + ":"}},
      {"decided outside the set, applied from other metadata here",
       [](Passes& p) { p.full.identified[id(3)].apply_from.mode = 0600; },
       {"decided about outside the set " + hex(3) + ":"}},
      {"decided outside the set, not here",
       [](Passes& p) { p.full.identified.erase(id(3)); },
       {"decided about outside the set " + hex(3) + ":"}},
      {"here outside the set and not kept",
       [](Passes& p) { p.full.target.erase(id(3)); },
       {"here, outside the set, and not kept " + hex(3) + ":",
        "on the server, outside the set, and not kept " + hex(3) + ":"}},
      {"a deleted object on the server outside the set",
       [](Passes& p) {
         auto nodes = p.server.nodes();
         // Node 8 gets content but no link. Such a node counts as deleted, so its absence from the
         // target is not reported.
         nodes[id(8)].body.content = Content::dir();
         p.server = Tree::from_nodes(std::move(nodes));
       },
       {}},
      {"the root on the server, outside the set, absent from the target",
       [](Passes& p) { ASSERT_NE(p.server.get_live(kRoot), nullptr); },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New passes for each case, since the changes are made in place and would otherwise add up.
    Passes p;
    c.change(p);
    const auto text = p.run();
    if (c.found.empty()) {
      EXPECT_EQ(text, std::nullopt);
      continue;
    }
    ASSERT_TRUE(text);
    EXPECT_EQ(headings(*text), c.found) << *text;
  }
}

TEST(Compare, ItemsShowBothSidesInOneColumn) {
  Passes p;
  // Two kinds of item in one text: the difference in steps comes first, the row outside the set
  // after it.
  p.full.rows[id(3)].racy = true;
  p.incremental.steps = "Create(1)";
  p.full.steps = "Create(2)";
  const auto text = p.run();
  ASSERT_TRUE(text);
  // The label full is padded to the width of incremental, so both values start at column 14. For
  // the row, the incremental side shows the stored row, because that pass made none.
  EXPECT_EQ(*text, "steps:\n"
                   "  incremental Create(1)\n"
                   "  full        Create(2)\n"
                   "a row outside the set changes " + hex(3) + ":\n"
                   "  incremental " + debug(p.stored.at(id(3))) + "\n"
                   "  full        " + debug(p.full.rows.at(id(3))));

  p = Passes{};
  p.stored.erase(id(3));
  EXPECT_EQ(lines(p.run().value()).at(1), "  incremental None");

  p = Passes{};
  p.full.identified[id(3)].carried = true;
  const LNode& here = p.full.identified.at(id(3));
  // For an object decided outside the set, the full side gives all three things that were weighed:
  // the target, the live node on the server and the object here.
  EXPECT_EQ(lines(p.run().value()).at(2), "  full        target " + debug(p.full.target.at(id(3))) + ", server Some(" +
                                               debug(*p.server.get_live(id(3))) + "), here Some(" + debug(here) + ")");
}

// The limit is filled with 14 differing parts and 6 of the 11 rows, so both the order and the cut
// show in one text.
TEST(Compare, KeepsTheFirstTwentyItemsInStepOrder) {
  Passes p;
  // Every one of the fourteen parts differs.
  p.incremental.identified[id(2)].carried = true;
  p.incremental.shared[id(1)] = merge::Shared{};
  p.incremental.rows[id(2)].racy = true;
  p.incremental.target[id(2)].body.metadata.mode = 0600;
  p.incremental.mass_delete = guard::MassDelete{guard::MassDelete::Vanished, "gone"};
  p.incremental.twins = {Skip{"a", SkipKind::SameNameOnServer, std::nullopt}};
  p.incremental.copies = {ConflictCopy{id(2), id(9), {}, RevisionId{}}};
  p.incremental.adopted = {{id(9), id(2)}};
  p.incremental.reports = {report(ReportKind::Linked, 2)};
  p.incremental.notes = {{id(2), "note"}};
  p.incremental.operations = {update(2, 1)};
  p.incremental.steps = "Create(2)";
  p.incremental.folders_moving = {{test::path({"d"}), test::path({"e"})}};
  p.incremental.out_of_view = {id(5)};
  // And eleven rows outside the set go.
  for (std::uint64_t n = 100; n < 111; ++n) p.stored[id(n)] = Row{};

  const auto text = p.run();
  ASSERT_TRUE(text);
  std::vector<std::string> expected = {"identified:", "shared:",     "rows:",           "target:",
                                       "mass delete:", "twins:",     "copies:",         "adopted:",
                                       "reports:",     "notes:",     "operations:",     "steps:",
                                       "folders moving:", "out of view:"};
  // 14 parts leave room for 6 more items, the rows 100 to 105; those for 106 to 110 are dropped.
  for (std::uint64_t n = 100; n < 106; ++n) expected.push_back("a row outside the set goes " + hex(n) + ":");
  EXPECT_EQ(headings(*text), expected);
  // 20 items of three lines make 60, so no further line says that something was left out.
  EXPECT_EQ(lines(*text).size(), 60u);
}

// The limit counts scalar values and not bytes, so a character of several bytes is shown whole or
// not at all.
TEST(Compare, CutsAPartAtThreeThousandScalarValues) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // One short of the limit, so that the character after it is the 3000th.
  const std::string a2999(2999, 'a');
  const std::vector<Case> cases = {
      // A two-byte character is the 3000th: kept whole.
      {a2999 + "\u00e9" + "bbb", a2999 + "\u00e9"},
      // A three-byte character is the 3001st: cut before it.
      {a2999 + "b" + "\u20ac" + "c", a2999 + "b"},
      // Exactly 3000: shown whole.
      {a2999 + "\U0001F600", a2999 + "\U0001F600"},
      {"short", "short"},
  };
  for (const Case& c : cases) {
    Passes p;
    p.incremental.steps = c.text;
    const auto text = p.run();
    ASSERT_TRUE(text);
    EXPECT_EQ(lines(*text).at(1), "  incremental " + c.shown);
    // The full pass has no steps, which leaves the padded label with nothing behind it.
    EXPECT_EQ(lines(*text).at(2), "  full        ");
  }

  // Items about one object are not cut.
  Passes p;
  // The changed row lies outside the set, so it is shown as an item about one object, and the
  // record of 5000 bytes must come through in full.
  p.full.rows[id(3)].scan.records[RecordKey{"linux.xattr", "user.big"}] = std::string(5000, 'x');
  const auto text = p.run();
  ASSERT_TRUE(text);
  EXPECT_GT(lines(*text).at(2).size(), 5000u);
}

TEST(Compare, PartsDifferingOnlyFarInShowTheirStart) {
  // Two parts of many objects that differ in the last one: the item shows
  // each side's first 3000 scalar values, which agree.
  Passes p;
  // 190 ids of 32 digits take at least 6080 characters, so the extra id 500 at the end lies beyond
  // the 3000 that are shown.
  for (std::uint64_t n = 10; n < 200; ++n) {
    p.incremental.out_of_view.insert(id(n));
    p.full.out_of_view.insert(id(n));
  }
  p.full.out_of_view.insert(id(500));
  const auto text = p.run();
  ASSERT_TRUE(text);
  const auto all = lines(*text);
  // The parts are compared whole and only the text is cut, so there is still an item although both
  // sides read alike.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], "out of view:");
  // Both labels take 14 characters: two spaces, the 11 letters of incremental or full with its
  // padding, and one space.
  EXPECT_EQ(all[1].substr(14), all[2].substr(14));
  // The ids are plain ASCII, so bytes and scalar values are the same number here.
  EXPECT_EQ(all[1].size(), 14u + 3000u);
}

// A seeded hasher, standing for the hash tables a pass may fill its parts
// from: their order differs with the seed.
struct SeededHash {
  std::size_t seed;
  // Mixing the seed into the hash changes the bucket an id falls into, and with it the order of
  // iteration, while equal ids still hash alike under one seed.
  std::size_t operator()(const ObjectId& v) const { return std::hash<std::string_view>{}(v.view()) ^ seed; }
};

// The debug form must depend on the values alone. If it followed the order of filling, two equal
// passes would be shown as different.
TEST(Debug, EqualValuesShowAlike) {
  // Parts filled in other orders, from hash tables of other seeds.
  auto fill = [](std::size_t seed, bool reverse) {
    std::unordered_map<ObjectId, LNode, SeededHash> found(16, SeededHash{seed});
    for (std::uint64_t n = 1; n < 40; ++n) {
      LNode node;
      node.links = {link(id(n % 5), "n" + std::to_string(n)), link(kRoot, "x" + std::to_string(n))};
      // The record user.b goes in before user.a, so insertion order and name order differ within
      // one object too.
      node.stored.records[RecordKey{"linux.xattr", "user.b"}] = "2";
      node.stored.records[RecordKey{"linux.xattr", "user.a"}] = "1";
      found.emplace(id(n), node);
    }
    Decisions d;
    // Copied into a vector because an unordered map cannot be reversed; the reversal adds a second
    // change of order to that of the seed.
    std::vector<std::pair<ObjectId, LNode>> items(found.begin(), found.end());
    if (reverse) std::reverse(items.begin(), items.end());
    for (auto& [k, v] : items) {
      d.identified.emplace(k, v);
      d.out_of_view.insert(k);
    }
    return d;
  };
  const Decisions a = fill(1, false), b = fill(0x9e3779b97f4a7c15ull, true);
  EXPECT_EQ(debug(a.identified), debug(b.identified));
  EXPECT_EQ(debug(a.out_of_view), debug(b.out_of_view));
  // The set holds all the identified ids, and there are no stored rows and no server nodes, so
  // only the two passes themselves could differ.
  EXPECT_EQ(compare(a, b, a.out_of_view, {}, Tree()), std::nullopt);
}

TEST(Debug, Forms) {
  LNode here;
  // The name contains a quote, which the text must escape.
  here.links = {link(kRoot, "a\"b")};
  // The byte 0xff is not valid UTF-8, so it has to appear as an escape. The length is given
  // explicitly as two bytes.
  here.content = Content::symlink(std::string("t\xff", 2));
  // The user is set and the group is not, so one value shows both the Some and the None form.
  here.stored.owner = Owner{501, 20, "alice", std::nullopt};
  here.conflict_of = ConflictOf{id(1), RevisionId{}};
  // An id prints as 32 hex digits. The root and a default RevisionId both print as zeros, so this
  // string serves for either.
  const std::string zeros(32, '0');
  EXPECT_EQ(debug(here),
            "LNode { links: {Link { parent: " + zeros + ", name: \"a\\\"b\" }}, content: Symlink { target: "
            "\"t\\xff\" }, stored: Metadata { mode: 0, owner: Some(Owner { uid: 501, gid: 20, user: "
            "Some(\"alice\"), group: None }), mtime: Timestamp { sec: 0, nsec: 0 }, btime: None, "
            "time_precision_ns: 1, records: {}, streams: [], unknown: {} }, apply_from: Metadata { mode: 0, owner: "
            "None, mtime: Timestamp { sec: 0, nsec: 0 }, btime: None, time_precision_ns: 1, records: {}, streams: "
            "[], unknown: {} }, carried: false, conflict_of: Some(ConflictOf { object: " + hex(1) +
            ", competing_revision: " + zeros + " }) }");

  std::optional<Entry> entry = test::entry(ObjectKind::Dir, {link(kRoot, "d")}, test::seen(1, 2, Content::dir()));
  // A default Hash prints as 64 zeros, twice the length of an id, and having it set shows the Some
  // form of the digest.
  entry->seen->digest = Hash{};
  EXPECT_EQ(debug(entry), "Some(Entry { kind: Dir, links: [Link { parent: " + zeros +
                              ", name: \"d\" }], seen: Some(Seen { fp: Fingerprint { dev: 1, ino: 2, size: 10, "
                              "mtime: Timestamp { sec: 1700000000, nsec: 5 }, ctime: Timestamp { sec: 1700000001, "
                              "nsec: 6 }, btime: None }, content: Dir, digest: Some(" + std::string(64, '0') +
                              ") }) })");
  EXPECT_EQ(debug(std::optional<Entry>()), "None");
  EXPECT_EQ(debug(Report{ReportKind::MoveConflict, id(1), "x"}),
            "Report { kind: MoveConflict, object: " + hex(1) + ", detail: \"x\" }");
}

}  // namespace
}  // namespace tovik::incr
