// What the scan found, as the rebuild asks it: the glanced rows and their
// sieve, the three ways of finding an object, and display paths.

#include "engine/incr/rebuild_found.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "engine/incr/classified.h"
#include "engine/incr/digest.h"
#include "engine/incr/ledger.h"
#include "incr/incr_testutil.h"
#include "state/state_testutil.h"

namespace tovik::rebuild {
namespace {

using incr::test::id;
using incr::test::kRoot;
using incr::test::link;
using incr::test::path;

state::Glance glance(std::uint64_t ino, Content content, std::uint64_t size = 10) {
  state::Glance g;
  g.fp = incr::test::seen(1, ino, content).fp;
  g.fp.size = size;
  g.content = std::move(content);
  return g;
}

TEST(RebuildGlanced, TheProvisionalIdentityPrefersAnExactRowThenTheGreaterId) {
  const Content file = incr::test::file_content(1, 10);
  const scan::Scanned entry = incr::test::scanned_file(7, path({"f"}));
  {
    // Exact (5) against another size (9): the exact one, whatever the ids.
    Glanced g({{id(5), glance(7, file)}, {id(9), glance(7, file, 11)}}, {});
    EXPECT_EQ(g.provisional(entry), id(5));
  }
  {
    // Two exact rows: the greater id; one left out is no candidate.
    Glanced g({{id(5), glance(7, file)}, {id(6), glance(7, file)}}, {});
    EXPECT_EQ(g.provisional(entry), id(6));
    Glanced left({{id(5), glance(7, file)}, {id(6), glance(7, file)}}, {id(6)});
    EXPECT_EQ(left.provisional(entry), id(5));
    EXPECT_EQ(left.count(), 2u);
  }
  {
    // A row with a birth time is no candidate for an entry without one, nor
    // a row of another kind or device.
    state::Glance born = glance(7, file);
    born.fp.btime = Timestamp{1, 0};
    state::Glance other_dev = glance(7, file);
    other_dev.fp.dev = 2;
    Glanced g({{id(5), born}, {id(6), glance(7, Content::dir())}, {id(8), other_dev}}, {});
    EXPECT_EQ(g.provisional(entry), std::nullopt);
    // Known rows: the last row at the inode whose device matches.
    ASSERT_TRUE(g.known(1, 7));
    EXPECT_EQ(*g.known(1, 7)->fp, glance(7, Content::dir()).fp);
    EXPECT_FALSE(g.known(3, 7));
  }
}

TEST(RebuildRowSieve, AFileIsQuietOnlyWhereItsRowAndTheBaseVouchForIt) {
  const Content file = incr::test::file_content(1, 10);
  const incr::Ledger skeleton = incr::test::ledger_of({
      {id(1), incr::test::entry(ObjectKind::Dir, {link(kRoot, "d")})},
      {id(2), incr::test::entry(ObjectKind::File, {link(id(1), "f")})},
  });
  const scan::Scanned entry = incr::test::scanned_file(7, path({"d", "f"}));
  {
    Glanced g({{id(2), glance(7, file)}}, {});
    RowSieve sieve(g, skeleton);
    EXPECT_EQ(sieve.quiet(id(1), entry), id(2));
    EXPECT_EQ(sieve.quiet(std::nullopt, entry), std::nullopt);
    EXPECT_EQ(sieve.quiet(kRoot, entry), std::nullopt);  // not the base's place
    scan::Scanned linked = entry;
    linked.paths.push_back(path({"d", "f2"}));
    EXPECT_EQ(sieve.quiet(id(1), linked), std::nullopt);  // hard links
    scan::Scanned changed = entry;
    changed.content = incr::test::file_content(2, 10);
    EXPECT_EQ(sieve.quiet(id(1), changed), std::nullopt);
    EXPECT_EQ(sieve.witness(entry), incr::witness(entry));
    EXPECT_EQ(sieve.folder(entry), id(2));
  }
  {
    state::Glance racy = glance(7, file);
    racy.racy = true;
    Glanced g({{id(2), racy}}, {});
    RowSieve sieve(g, skeleton);
    EXPECT_EQ(sieve.quiet(id(1), entry), std::nullopt);
  }
  {
    Glanced g({{id(2), glance(7, file)}}, {id(2)});
    RowSieve sieve(g, skeleton);
    EXPECT_EQ(sieve.quiet(id(1), entry), std::nullopt);
  }
}

TEST(RebuildPlaces, FindsByIdentityAndLinksUnderTheRootOrAKnownFolder) {
  Places places({incr::test::scanned_dir(1, path({"d"})), incr::test::scanned_file(2, path({"d", "f"})),
                 incr::test::scanned_file(3, path({"top"})), incr::test::scanned_dir(4, path({"u"})),
                 incr::test::scanned_file(5, path({"u", "g"}))},
                {id(1), id(2), id(3), std::nullopt, id(5)});
  const Row row;
  ASSERT_TRUE(std::holds_alternative<const scan::Scanned*>(places.found(id(2), row)));
  EXPECT_EQ(std::get<const scan::Scanned*>(places.found(id(2), row))->fp.ino, 2u);
  EXPECT_TRUE(std::holds_alternative<Absent>(places.found(id(4), row)));
  EXPECT_EQ(places.links_of(places.entries()[2]), std::vector<Link>{link(kRoot, "top")});
  scan::Scanned both = places.entries()[1];
  both.paths.push_back(path({"a"}));
  EXPECT_EQ(places.links_of(both), (std::vector<Link>{link(kRoot, "a"), link(id(1), "f")}));
  EXPECT_EQ(places.links_of(places.entries()[4]), std::nullopt);  // u has no identity
}

TEST(RebuildRowFound, AQuietFolderIsBuiltFromItsRowAndProvenByItsWitness) {
  // Folder d (1) at the root lies in a quiet record; the scan's witness was
  // taken while it held excluded entries.
  incr::test::ScanBuilder b;
  b.add_quiet(id(1), path({"d"}), true);
  scan::ScanResult scan = b.take();
  Row row;
  row.fp = incr::test::seen(1, 10, Content::dir()).fp;
  row.content = Content::dir();
  row.scan.mode = 0755;
  scan::Scanned want;
  want.fp = row.fp;
  want.content = row.content;
  want.metadata = row.scan;
  want.paths = {path({"d"})};
  want.holds_excluded = 1;
  scan.witnesses.push_back(incr::witness(want));

  const incr::Classified c = incr::placed(scan, [](const scan::Scanned&) { return std::nullopt; }, 1);
  const incr::Ledger skeleton =
      incr::test::ledger_of({{id(1), incr::test::entry(ObjectKind::Dir, {link(kRoot, "d")})}});
  const RowFound found(c, skeleton);
  const Finding f = found.found(id(1), row);
  ASSERT_TRUE(std::holds_alternative<scan::Scanned>(f));
  EXPECT_EQ(std::get<scan::Scanned>(f), want);
  EXPECT_EQ(found.links_of(want), std::vector<Link>{link(kRoot, "d")});

  Row other = row;
  other.scan.mode = 0700;
  EXPECT_EQ(found.found(id(1), other), Finding(std::string(kReadOtherwise)));
  EXPECT_TRUE(std::holds_alternative<Absent>(found.found(id(2), row)));

  // Without a recorded witness the record is not taken from the row.
  scan.witnesses.clear();
  EXPECT_TRUE(std::holds_alternative<Absent>(found.found(id(1), row)));
}

TEST(RebuildSifted, AQuietRecordIsBuiltFromTheLedgerAndProvenByItsWitness) {
  incr::test::ScanBuilder b;
  b.add_quiet(id(1), path({"d"}), true);
  scan::ScanResult scan = b.take();
  scan::Scanned node = incr::test::scanned_dir(10, path({"d"}));
  node.metadata.mode = 0755;
  const incr::Ledger ledger =
      incr::test::ledger_of({{id(1), incr::test::entry(ObjectKind::Dir, {link(kRoot, "d")}, incr::test::seen_of(node))}});
  Row row;
  row.scan = node.metadata;
  const incr::Classified c = incr::placed(scan, [](const scan::Scanned&) { return std::nullopt; }, 1);
  const incr::Sifted sifted(c, ledger);

  // No witness recorded: the rebuilt record stands.
  Finding f = sifted.found(id(1), row);
  ASSERT_TRUE(std::holds_alternative<scan::Scanned>(f));
  EXPECT_EQ(std::get<scan::Scanned>(f).fp, node.fp);

  scan.witnesses.push_back(incr::witness(node));
  EXPECT_TRUE(std::holds_alternative<scan::Scanned>(sifted.found(id(1), row)));
  scan.witnesses[0][0] ^= 1;
  EXPECT_EQ(sifted.found(id(1), row), Finding(std::string(kReadOtherwise)));

  // A row whose metadata the ledger's digest does not prove.
  scan.witnesses.clear();
  Row other = row;
  other.scan.mode = 0700;
  EXPECT_EQ(sifted.found(id(1), other), Finding(std::string(kReadOtherwise)));
}

TEST(RebuildPathsOf, NamesObjectsByTheirBasePathOrTheirId) {
  state_test::StateFile file;
  auto state = file.open();
  Node d;
  d.body.content = Content::dir();
  d.links = {link(kRoot, "d")};
  Node f;
  f.body.content = incr::test::file_content(1, 10);
  f.links = {link(id(1), "f")};
  ASSERT_TRUE(state.store_base_with({}, {{id(1), d}, {id(2), f}}, 0, std::nullopt, {}, {}, nullptr).ok());
  auto paths = paths_of(state, {id(2), id(3)});
  ASSERT_TRUE(paths.ok()) << paths.error().to_string();
  EXPECT_EQ(paths->at(id(2)), "d/f");
  EXPECT_EQ(paths->at(id(3)), "the object " + id(3).to_string());
}

}  // namespace
}  // namespace tovik::rebuild
