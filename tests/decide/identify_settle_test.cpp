/*
 * Runs settle_arriving on one object whose record arrives while the scan shows some state of the
 * disk. A case builds a Settle, changes its fields, then calls run(), which files the record and
 * hands everything over. Rows are updated in place, so the cases check both the returned sets and
 * the row left behind. Most outcomes turn on whether the content, metadata or links on disk match
 * what the record brought.
 */
#include <gtest/gtest.h>

#include "decide/identify_fixture.h"
#include "engine/decide/identify.h"

namespace tovik::identify_test {
namespace {

const ObjectId kId = oid(2);
// The default ObjectId as parent stands for the root, so both names are top-level places.
const Link kOld(ObjectId{}, Name::trusted("x"));
const Link kNew(ObjectId{}, Name::trusted("y"));

// The fixed mtime makes two results for the same mode compare equal, so bodies differ just by the
// bytes and mode a case gives.
Metadata mode(std::uint32_t m) {
  Metadata md;
  md.mode = m;
  md.mtime = Timestamp{1000, 0};
  return md;
}

// One object, 2, agreed as file "old" at x with mode 644 (unless `fresh`),
// arriving as `to`, found by the scan as `found` at `here`.
struct Settle {
  Tree base;
  identify::Identified identified;
  identify::ArrivingRecords arriving;
  std::map<ObjectId, Metadata> arrived;
  Rows rows;
  Arriving record;
  scan::Scanned found;

  // `to` is what the record brings and `on_disk` what the scan sees; giving them the same content
  // plays an arrival that landed. With `fresh`, base, rows and shared stay empty.
  Settle(bool fresh, const RevisionBody& to, const RevisionBody& on_disk,
         std::set<Link> here = {kOld}) {
    if (!fresh) {
      Tree::Nodes nodes;
      nodes[kId] = Node{merge_test::base_rev(2), RevisionBody{file_content("old"), mode(0644)}, {kOld}};
      base = Tree::from_nodes(nodes);
      rows[kId] = agreed_row(nodes[kId], 20);
      identified.shared[kId] = identify::Shared{nodes[kId].body, nodes[kId].links};
    }
    record.object = kId;
    record.body = to;
    record.links = {kOld};
    // Inode 21 differs from the 20 in the agreed row, as for a file that was replaced on disk.
    found = entry({"x"}, on_disk.content, 21);
    found.metadata = on_disk.metadata;
    identified.nodes[kId] = LNode{std::move(here), on_disk.content, on_disk.metadata,
                                  on_disk.metadata, false, std::nullopt};
    // This is a copy, so a case that wants settle_arriving to see another scan result has to edit
    // identified.scanned, not found.
    identified.scanned[kId] = found;
  }

  identify::Settled run() {
    // The record is filed at the last moment, so changes a case makes to s.record after
    // construction still count.
    arriving[kId] = record;
    return identify::settle_arriving(identified, arriving, arrived, base, rows);
  }
};

RevisionBody body(const char* bytes, std::uint32_t m) { return {file_content(bytes), mode(m)}; }

// The first set holds the ids whose row was changed, the second the ids that are settled. An empty
// Settled means the arrival stays open.
const identify::Settled kSettledOnly{{}, {kId}};
const identify::Settled kRewritten{{kId}, {kId}};

// An object without a node is settled and its row left alone. One that is carried, or has a node
// but no scanned entry, is not settled at all.
TEST(SettleArriving, GoneCarriedOrUnscanned) {
  {
    Settle s(false, body("new", 0644), body("new", 0644));
    s.identified.nodes.clear();
    const Row before = s.rows.at(kId);
    EXPECT_EQ(s.run(), kSettledOnly);
    EXPECT_EQ(s.rows.at(kId), before);
  }
  {
    Settle s(false, body("new", 0644), body("new", 0644));
    s.identified.nodes.at(kId).carried = true;
    EXPECT_EQ(s.run(), identify::Settled{});
  }
  {
    Settle s(false, body("new", 0644), body("new", 0644));
    s.identified.scanned.clear();
    EXPECT_EQ(s.run(), identify::Settled{});
  }
}

TEST(SettleArriving, ANewFileThatArrivedWholeIsAgreed) {
  Settle s(true, body("new", 0644), body("new", 0600));
  Metadata kept = mode(0644);
  kept.btime = Timestamp{1, 1};  // replaced by the scanned birth time
  // The metadata in arrived becomes the applied state: the row ends with 644 although the disk
  // shows 600.
  s.arrived[kId] = kept;
  s.found.metadata.btime = std::nullopt;
  EXPECT_EQ(s.run(), kRewritten);
  const Row& row = s.rows.at(kId);
  EXPECT_EQ(row.fp, s.found.fp);
  EXPECT_EQ(row.content, file_content("new"));
  ASSERT_TRUE(row.synced);
  EXPECT_EQ(row.synced->body, body("new", 0644));
  EXPECT_EQ(row.synced->applied, mode(0644));
  EXPECT_EQ(row.synced->links, (std::set<Link>{kOld}));  // where it landed
  EXPECT_FALSE(row.synced->commit);
  EXPECT_FALSE(row.synced->unapplied);
  EXPECT_EQ(row.held, (std::set<Link>{kOld}));  // no row before: the links here
  EXPECT_FALSE(row.applied);
}

TEST(SettleArriving, ContentThatDidNotLandLeavesTheRow) {
  for (const bool fresh : {true, false}) {
    SCOPED_TRACE(fresh);
    // The disk holds "mine", not the arriving "new", so nothing is agreed, yet the arrival is
    // settled. In the fresh case this means that no row is created.
    Settle s(fresh, body("new", 0644), body("mine", 0644));
    const Rows before = s.rows;
    EXPECT_EQ(s.run(), kSettledOnly);
    EXPECT_EQ(s.rows, before);
  }
}

TEST(SettleArriving, AReplacedFileThatLandedIsAgreed) {
  Settle s(false, body("new", 0644), body("new", 0644));
  s.rows.at(kId).held = std::set<Link>{kNew};
  EXPECT_EQ(s.run(), kRewritten);
  const Row& row = s.rows.at(kId);
  EXPECT_EQ(row.synced->body, body("new", 0644));
  EXPECT_EQ(row.synced->links, (std::set<Link>{kOld}));
  EXPECT_EQ(row.held, (std::set<Link>{kOld, kNew}));  // joined with the links here
}

// The bytes are "old" in the row, the record and the scan throughout, so metadata alone decides
// these cases.
TEST(SettleArriving, MetadataOnlyArrivals) {
  {
    // The mode reached the disk: agreed and applied take it.
    Settle s(false, body("old", 0755), body("old", 0755));
    EXPECT_EQ(s.run(), kRewritten);
    EXPECT_EQ(s.rows.at(kId).synced->body, body("old", 0755));
    EXPECT_EQ(s.rows.at(kId).synced->applied.mode, 0755u);
  }
  {
    // An incomplete capture changes nothing agreed.
    Settle s(false, body("old", 0755), body("old", 0755));
    s.identified.scanned.at(kId).incomplete = 1;
    EXPECT_EQ(s.run(), kSettledOnly);
    EXPECT_EQ(s.rows.at(kId).synced->body, body("old", 0644));
  }
  {
    // Nothing the row does not hold already.
    Settle s(false, body("old", 0644), body("old", 0644));
    EXPECT_EQ(s.run(), kSettledOnly);
  }
  {
    // Without an applied state the disk's metadata is unapplied.
    Settle s(false, body("old", 0755), body("old", 0700));
    s.identified.shared.clear();
    s.rows.at(kId).applied.reset();
    EXPECT_EQ(s.run(), kRewritten);
    EXPECT_TRUE(s.rows.at(kId).synced->unapplied);
    // Three modes are in play: 755 arriving, 700 on disk and 644 agreed. Applied takes the disk's
    // 700, while the agreed body stays at 644.
    EXPECT_EQ(s.rows.at(kId).synced->applied.mode, 0700u);
    EXPECT_EQ(s.rows.at(kId).synced->body, body("old", 0644));
  }
}

TEST(SettleArriving, AFolderMadeHereIsUnapplied) {
  Metadata m = mode(0755);
  Settle s(true, RevisionBody{Content::dir(), m}, RevisionBody{Content::dir(), mode(0700)});
  s.record.made = true;
  // The agreed body takes the record's 755 at once, while applied keeps the 700 found on disk.
  EXPECT_EQ(s.run(), kRewritten);
  EXPECT_TRUE(s.rows.at(kId).synced->unapplied);
  EXPECT_EQ(s.rows.at(kId).synced->applied.mode, 0700u);
  EXPECT_EQ(s.rows.at(kId).synced->body.metadata.mode, 0755u);
}

TEST(SettleArriving, MovesThatLandedOrNot) {
  {
    Settle s(false, body("old", 0644), body("old", 0644), {kNew});
    s.record.links = {kNew};
    EXPECT_EQ(s.run(), kRewritten);
    EXPECT_EQ(s.rows.at(kId).synced->links, (std::set<Link>{kNew}));
  }
  {
    Settle s(false, body("old", 0644), body("old", 0644), {kOld});
    // The record says y but the file is still at x, so the agreed link stays x and the arrival is
    // settled all the same.
    s.record.links = {kNew};
    EXPECT_EQ(s.run(), kSettledOnly);
    EXPECT_EQ(s.rows.at(kId).synced->links, (std::set<Link>{kOld}));
  }
  {
    // Held elsewhere, the agreed link is not a candidate unless it is here.
    Settle s(false, body("old", 0644), body("old", 0644), {kNew});
    s.rows.at(kId).held = std::set<Link>{kNew};
    s.record.links = {kNew};
    EXPECT_EQ(s.run(), kRewritten);
    EXPECT_EQ(s.rows.at(kId).synced->links, (std::set<Link>{kNew}));
  }
}

TEST(SettleArriving, AFolderTimeThatMoved) {
  for (const bool moved : {true, false}) {
    SCOPED_TRACE(moved);
    Settle s(false, body("old", 0644), body("old", 0644));
    s.record.folder_touched = true;
    // The agreed mtime is 1000 and the row last scanned 900. A scan at 950 has moved away from the
    // agreed time, and folder_time takes the row's 900, not 950. A scan at 1000 matches the agreed
    // time and leaves folder_time unset.
    s.rows.at(kId).scan.mtime = Timestamp{900, 0};
    Metadata now = mode(0644);
    if (moved) now.mtime = Timestamp{950, 0};
    s.identified.scanned.at(kId).metadata = now;
    const auto out = s.run();
    EXPECT_EQ(out, moved ? kRewritten : kSettledOnly);
    EXPECT_EQ(s.rows.at(kId).synced->folder_time,
              moved ? std::optional<Timestamp>(Timestamp{900, 0}) : std::nullopt);
  }
}

}  // namespace
}  // namespace tovik::identify_test
