/*
 * Checks the ledger's lookups against plain loops over the entries it was built from. Random
 * entries go through test::ledger_of, and for each slot, inode and parent folder the expected
 * answer is worked out from those entries and compared with the ledger's. This relies on the
 * entries being in id order without duplicates, so that the index in the vector is also the slot
 * in the ledger. Two further tests use small fixed data: one for devices and repeated parents, one
 * for parent_path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/incr/ledger.h"
#include "incr/incr_testutil.h"

namespace tovik::incr {
namespace {

using Entries = std::vector<std::pair<ObjectId, Entry>>;

// A random ledger in which inodes collide on purpose: the same inode number
// on two devices, hard links sharing one inode, objects with two names in
// one folder, and objects without links or without a Seen.
Entries random_entries(std::mt19937_64& rng, std::size_t n) {
  // The set drops repeated draws and sorts the ids, which makes entries[s] the object at slot s.
  // Draws run from 1 to 4n + 1, so there are enough distinct values for the loop to end, and id 0
  // is never used.
  std::set<ObjectId> ids;
  while (ids.size() < n) ids.insert(test::id(rng() % (4 * n + 1) + 1));
  std::vector<ObjectId> folders = {kRootId};
  // A folder here is only an id that links may name as parent. Its kind is drawn later and need
  // not be Dir.
  for (const ObjectId& id : ids)
    if (rng() % 4 == 0) folders.push_back(id);
  const char* names[] = {"a", "b", "c", "long name", "\xff\xfe"};
  auto pick = [&](std::size_t k) { return static_cast<std::size_t>(rng() % k); };

  Entries out;
  for (const ObjectId& id : ids) {
    Entry e;
    e.kind = static_cast<ObjectKind>(pick(3));
    // One object in eight has no link. Of the others, three in four have one link and the rest
    // have 1 + pick(3), that is one to three.
    const std::size_t links = pick(8) == 0 ? 0 : 1 + (pick(4) == 0 ? pick(3) : 0);
    const ObjectId home = folders[pick(folders.size())];
    for (std::size_t i = 0; i < links; ++i) {
      // Half of the further links stay in the same folder.
      const ObjectId parent = i > 0 && pick(2) == 0 ? home : folders[pick(folders.size())];
      // Parent and name may both repeat an earlier draw, so an entry can hold the same link twice.
      e.links.push_back(test::link(parent, names[pick(5)]));
    }
    if (pick(6) != 0) {
      Content content = e.kind == ObjectKind::Dir       ? Content::dir()
                        : e.kind == ObjectKind::Symlink ? Content::symlink("t")
                                                        : test::file_content(1, 3);
      // Devices are 1 or 2 and inodes 1 to n / 2 + 1. With n = 60 that is 31 inode numbers for
      // about 50 objects, so both kinds of collision turn up.
      e.seen = test::seen(1 + pick(2), 1 + pick(n / 2 + 1), std::move(content));
      if (pick(3) == 0) e.seen->fp.ctime = e.seen->fp.mtime;
    }
    out.emplace_back(id, std::move(e));
  }
  return out;
}

std::set<ObjectId> random_subset(std::mt19937_64& rng, const Entries& entries) {
  std::set<ObjectId> out;
  for (const auto& [id, e] : entries)
    if (rng() % 3 == 0) out.insert(id);
  return out;
}

bool at(const Entry& e, std::uint64_t dev, std::uint64_t ino) {
  return e.seen && e.seen->fp.dev == dev && e.seen->fp.ino == ino;
}

bool has_link(const Entry& e, const ObjectId& parent, const std::string& name) {
  return std::any_of(e.links.begin(), e.links.end(),
                     [&](const Link& l) { return l.parent == parent && l.name.bytes() == name; });
}

Path path_named(const ObjectId& folder) { return Path{Name::trusted("p" + folder.to_string().substr(28))}; }

TEST(LedgerLookups, AgreeWithASearchOfTheDecodedEntries) {
  std::mt19937_64 rng(48);
  for (int round = 0; round < 40; ++round) {
    const Entries entries = random_entries(rng, 1 + rng() % 60);
    const Ledger l = test::ledger_of(entries);
    ASSERT_EQ(l.size(), entries.size());
    const std::set<ObjectId> except = random_subset(rng, entries);

    // Two lookups that must find nothing: drawn inode numbers stay at or below 31 and devices at 1
    // or 2.
    std::set<std::pair<std::uint64_t, std::uint64_t>> inodes = {{1, 999}, {3, 1}};
    // 0xfffff lies above the largest id drawn, 241 for n = 60, so this parent has no children.
    std::set<ObjectId> parents = {kRootId, test::id(0xfffff)};
    for (std::uint32_t slot = 0; slot < entries.size(); ++slot) {
      const auto& [id, e] = entries[slot];
      SCOPED_TRACE(slot);
      EXPECT_EQ(l.ids[slot], id);
      EXPECT_EQ(l.slot_of(id), slot);
      EXPECT_EQ(l.entry(id), e);
      EXPECT_EQ(l.links_of(id), e.links);
      EXPECT_EQ(l.seen_at(slot), e.seen);
      EXPECT_EQ(l.link_count(slot), e.links.size());
      EXPECT_EQ(l.slot_links(slot), e.links);
      EXPECT_TRUE(l.links_equal(slot, e.links));
      // One link more and one link less must both fail, so comparing just the common prefix is not
      // enough.
      std::vector<Link> longer = e.links;
      longer.push_back(test::link(kRootId, "extra"));
      EXPECT_FALSE(l.links_equal(slot, longer));
      if (!e.links.empty()) {
        std::vector<Link> shorter(e.links.begin(), e.links.end() - 1);
        EXPECT_FALSE(l.links_equal(slot, shorter));
        const Link& first = e.links.front();
        // The count decides, not the number of distinct links: an entry holding its first link
        // twice must answer false.
        EXPECT_EQ(l.slot_has_only_link(slot, first.parent, first.name.view()), e.links.size() == 1);
        EXPECT_EQ(l.has_only_link(id, first), e.links.size() == 1);
      }
      if (e.seen) {
        EXPECT_EQ(l.inode_of(slot), (std::pair{e.seen->fp.dev, e.seen->fp.ino}));
        inodes.insert({e.seen->fp.dev, e.seen->fp.ino});
        inodes.insert({e.seen->fp.dev + 1, e.seen->fp.ino});
      } else {
        EXPECT_FALSE(l.inode_of(slot).has_value());
      }
      for (const Link& link : e.links) {
        parents.insert(link.parent);
        std::vector<Name> want;
        for (const Link& k : e.links)
          if (k.parent == link.parent) want.push_back(k.name);
        EXPECT_EQ(l.names_under(slot, link.parent), want);
      }
    }
    EXPECT_FALSE(l.entry(test::id(0)).has_value());

    for (const auto& [dev, ino] : inodes) {
      SCOPED_TRACE(testing::Message() << "inode " << dev << ":" << ino);
      std::vector<std::uint32_t> slots;
      std::vector<ObjectId> ids;
      for (std::uint32_t s = 0; s < entries.size(); ++s) {
        if (!at(entries[s].second, dev, ino)) continue;
        slots.push_back(s);
        ids.push_back(entries[s].first);
      }
      // Objects in except are passed over as if they weren't at the inode. The slots stay
      // ascending, so front and back are the first and last slot kept.
      std::vector<ObjectId> kept;
      std::vector<std::uint32_t> kept_slots;
      for (std::uint32_t s : slots)
        if (!except.contains(entries[s].first)) {
          kept.push_back(entries[s].first);
          kept_slots.push_back(s);
        }
      EXPECT_EQ(l.at_inode(dev, ino), slots);
      EXPECT_EQ(l.ids_at_inode(dev, ino), ids);
      EXPECT_EQ(l.count_at_inode(dev, ino), slots.size());
      EXPECT_EQ(l.shared_inode(dev, ino), slots.size() >= 2);
      EXPECT_EQ(l.count_at_inode_except(dev, ino, except), kept.size());
      EXPECT_EQ(l.first_at_inode_except(dev, ino, except),
                kept.empty() ? std::nullopt : std::optional<ObjectId>(kept.front()));
      EXPECT_EQ(l.greatest_at_inode_except(dev, ino, except),
                kept.empty() ? std::nullopt : std::optional<ObjectId>(*std::max_element(kept.begin(), kept.end())));
      EXPECT_EQ(l.first_slot_at_inode_except(dev, ino, l.ids, except),
                kept_slots.empty() ? std::nullopt : std::optional<std::uint32_t>(kept_slots.front()));
      EXPECT_EQ(l.last_slot_at_inode_except(dev, ino, l.ids, except),
                kept_slots.empty() ? std::nullopt : std::optional<std::uint32_t>(kept_slots.back()));
      // The floor is inclusive: an object whose id equals it counts. The three values try a floor
      // below the drawn ids, a random one up to 199 and one above them.
      for (const ObjectId& floor : {test::id(0), test::id(rng() % 200), test::id(0xffffffff)}) {
        const bool want = std::any_of(kept.begin(), kept.end(), [&](const ObjectId& i) { return !(i < floor); });
        EXPECT_EQ(l.any_at_inode_from(dev, ino, except, floor), want);
      }
      for (const ObjectId& parent : parents) {
        for (const char* name : {"a", "b", "long name"}) {
          // Several objects at the inode may have this link; the lowest slot wins.
          std::optional<ObjectId> want;
          for (std::uint32_t s : slots)
            if (!want && has_link(entries[s].second, parent, name)) want = entries[s].first;
          EXPECT_EQ(l.first_at_inode_linked(dev, ino, parent, name), want);
        }
      }
      // Folders whose id ends in an even byte have a path; the first link of
      // each object at the inode is given, so only its further links count.
      auto path_of = [](const ObjectId& folder) -> std::optional<Path> {
        if (folder.bytes()[15] % 2 != 0) return std::nullopt;
        return path_named(folder);
      };
      std::vector<Path> given;
      std::vector<Path> want;
      for (std::uint32_t s : slots) {
        const auto& links = entries[s].second.links;
        if (!links.empty() && path_of(links.front().parent)) {
          Path p = *path_of(links.front().parent);
          p.push_back(links.front().name);
          given.push_back(p);
        }
      }
      for (std::uint32_t s : slots)
        for (const Link& link : entries[s].second.links) {
          auto folder = path_of(link.parent);
          if (!folder) continue;
          Path p = *folder;
          p.push_back(link.name);
          // The whole path is compared with everything given, so a link is also left out when
          // another object's first link has the same path. What is collected is the folder, once
          // per link, so a folder may come up twice.
          if (std::find(given.begin(), given.end(), p) == given.end()) want.push_back(*folder);
        }
      EXPECT_EQ(l.folders_elsewhere(dev, ino, path_of, given), want);
    }

    for (const ObjectId& parent : parents) {
      // One slot per link and not per object: an object with two names in the folder appears twice
      // in a row.
      std::vector<std::uint32_t> want;
      for (std::uint32_t s = 0; s < entries.size(); ++s)
        for (const Link& link : entries[s].second.links)
          if (link.parent == parent) want.push_back(s);
      std::vector<std::uint32_t> got;
      for (const LinkPair& p : l.children_of(parent)) {
        EXPECT_TRUE(l.record_at(p.offset).under(parent));
        got.push_back(p.slot);
      }
      EXPECT_EQ(got, want) << parent;
      for (const char* name : {"a", "b", "c", "long name", "\xff\xfe", "zzz"}) {
        // Here an object is listed once, however many of its links match. No entry has the name
        // zzz.
        std::vector<ObjectId> linked;
        for (const auto& [id, e] : entries)
          if (has_link(e, parent, name)) linked.push_back(id);
        EXPECT_EQ(objects_linked_at(l, parent, name), linked);
      }
    }
  }
}

TEST(LedgerLookups, OneInodeOnTwoDevicesAndTwoNamesInOneFolder) {
  const ObjectId dir = test::id(1);
  const Entries entries = {
      {dir, Entry{ObjectKind::Dir, {test::link(kRootId, "d")}, test::seen(1, 50, Content::dir())}},
      {test::id(2),
       Entry{ObjectKind::File, {test::link(dir, "x"), test::link(dir, "y")}, test::seen(1, 7, test::file_content(1, 1))}},
      {test::id(3), Entry{ObjectKind::File, {test::link(dir, "z")}, test::seen(2, 7, test::file_content(1, 1))}},
  };
  const Ledger l = test::ledger_of(entries);
  // The index keeps both devices' rows; a lookup keeps only its device.
  EXPECT_EQ(std::count(l.inode_inos.begin(), l.inode_inos.end(), 7u), 2);
  // Slots follow the ids: the folder is 0, object 2 is 1 and object 3 is 2. Both files have inode
  // number 7, but on devices 1 and 2, so neither shares it.
  EXPECT_EQ(l.at_inode(1, 7), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(l.at_inode(2, 7), (std::vector<std::uint32_t>{2}));
  EXPECT_FALSE(l.shared_inode(1, 7));

  std::vector<std::uint32_t> children;
  for (const LinkPair& p : l.children_of(dir)) children.push_back(p.slot);
  EXPECT_EQ(children, (std::vector<std::uint32_t>{1, 1, 2}));
  EXPECT_EQ(objects_linked_at(l, dir, "x"), (std::vector<ObjectId>{test::id(2)}));
  EXPECT_EQ(objects_linked_at(l, dir, "y"), (std::vector<ObjectId>{test::id(2)}));
  EXPECT_EQ(l.link_count(1), 2u);
  EXPECT_FALSE(l.has_only_link(test::id(2), test::link(dir, "x")));
  EXPECT_TRUE(l.has_only_link(test::id(3), test::link(dir, "z")));
  // Object 9 isn't in the ledger, which gives false and not an error.
  EXPECT_FALSE(l.has_only_link(test::id(9), test::link(dir, "z")));

  // Looked up by id in another ledger that no longer links the object there.
  const Ledger other = test::ledger_of({{test::id(2), Entry{ObjectKind::File, {test::link(dir, "y")}, std::nullopt}}});
  EXPECT_TRUE(objects_linked_at(l, dir, "x", other).empty());
  EXPECT_EQ(objects_linked_at(l, dir, "y", other), (std::vector<ObjectId>{test::id(2)}));
}

TEST(LedgerLookups, ParentPathDropsTheLastName) {
  // No parent (nullopt, for the empty path) is kept apart from the empty path, which is the parent
  // of a single name.
  EXPECT_FALSE(parent_path({}).has_value());
  EXPECT_EQ(parent_path({Name::trusted("a")}), Path{});
  EXPECT_EQ(parent_path({Name::trusted("a"), Name::trusted("b")}), Path{Name::trusted("a")});
}

}  // namespace
}  // namespace tovik::incr
