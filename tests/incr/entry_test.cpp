/*
 * Pins the byte format of ledger entries and the rules for loading a ledger from them. Entries are
 * encoded to blobs, which are decoded alone, fed to the loader as rows of id and blob, or stored
 * in the SQLite table and read back from there. A load has three outcomes: a ledger, an ok result
 * without a ledger when the rows can't be used, and an error when the source itself fails. The
 * last tests on columns cover the 32-bit offsets that separate the variable-length parts, both in
 * the ledger and in the SeenParts builder.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/incr/entry.h"
#include "engine/incr/ledger.h"
#include "engine/state/sqlite.h"
#include "engine/state/state.h"
#include "incr/incr_testutil.h"
#include "testutil/temp_dir.h"

namespace tovik::incr {
namespace {

using Bytes = std::vector<std::uint8_t>;

Hash hash_of(std::uint8_t b) {
  Hash h;
  h.bytes().fill(b);
  return h;
}

TEST(LedgerEntry, EncodesAndDecodesEveryShape) {
  const ObjectId dir = test::id(7);
  Seen plain = test::seen(1, 2, Content::dir());
  plain.digest = hash_of(0xd1);

  // Three neighbouring shapes: equal times let the encoder leave ctime out, while a single
  // nanosecond between them must bring it back.
  Seen same_times = test::seen(5, 6, Content::symlink("t"));
  same_times.fp.ctime = same_times.fp.mtime;
  Seen one_ns_apart = same_times;
  one_ns_apart.fp.ctime.nsec += 1;
  Seen born = test::seen(9, 10, test::file_content(0x33, 12));
  // The seconds are negative and the nanoseconds are the highest below a full second, to try both
  // ends of the encoding.
  born.fp.btime = Timestamp{-5, 999'999'999};

  struct Case {
    const char* what;
    Entry entry;
    bool ctime_written;
  } cases[] = {
      {"no links, nothing seen", Entry{ObjectKind::Symlink, {}, std::nullopt}, false},
      {"no links, seen", Entry{ObjectKind::File, {}, born}, true},
      {"two links in one folder", Entry{ObjectKind::File, {test::link(dir, "a"), test::link(dir, "b")}, born}, true},
      {"no birth time", Entry{ObjectKind::Dir, {test::link(kRootId, "d")}, plain}, true},
      {"ctime equal to mtime", Entry{ObjectKind::Symlink, {test::link(dir, "s")}, same_times}, false},
      {"ctime one nanosecond on", Entry{ObjectKind::Symlink, {test::link(dir, "s")}, one_ns_apart}, true},
      {"a folder's digest", Entry{ObjectKind::Dir, {test::link(dir, "sub")}, plain}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes blob = c.entry.encode();
    auto back = Entry::decode(blob);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.entry);
    if (c.entry.seen) {
      auto view = view_entry(blob);
      ASSERT_TRUE(view.has_value());
      // Bit 4 of the first Seen byte says that ctime equals mtime and isn't written, so a clear
      // bit means it is.
      EXPECT_EQ((view->seen[0] & 4) == 0, c.ctime_written);
      EXPECT_EQ(read_seen_part(view->seen), c.entry.seen);
      // The Seen part inside the blob is what put_seen writes alone.
      Bytes alone;
      put_seen(alone, *c.entry.seen);
      EXPECT_EQ(Bytes(view->seen.begin(), view->seen.end()), alone);
    }
  }
}

TEST(LedgerEntry, BytesOfTwoSmallEntriesAreFixed) {
  // A folder in the root, times equal, nothing optional.
  Seen folder_seen = test::seen(1, 2, Content::dir());
  folder_seen.fp.size = 0;
  folder_seen.fp.mtime = folder_seen.fp.ctime = Timestamp{3, 4};
  const Entry folder{ObjectKind::Dir, {test::link(kRootId, "a")}, folder_seen};
  // Version 2, kind 1 for a folder, one link. The 16 zero bytes after it are the root's id as the
  // link's parent.
  Bytes want = {2, 1, 1};
  want.insert(want.end(), 16, 0);
  // Name length and name, then the Seen: flags 5, dev 1, ino 2, size 0, seconds, nanoseconds and
  // content tag 1 for a folder. Signed seconds are stored zigzag, n as 2n and -n as 2n-1, so 3
  // becomes 6, while the nanoseconds stay a plain 4.
  want.insert(want.end(), {1, 'a', 5, 1, 2, 0, 6, 4, 1});
  EXPECT_EQ(folder.encode(), want);

  // A file without links: a device past one byte, negative seconds, a birth
  // time, both times written.
  Seen file_seen;
  file_seen.fp.dev = 300;
  file_seen.fp.ino = 1;
  file_seen.fp.size = 5;
  file_seen.fp.mtime = Timestamp{-1, 0};
  file_seen.fp.ctime = Timestamp{-1, 1};
  file_seen.fp.btime = Timestamp{2, 0};
  file_seen.content = test::file_content(0xab, 5);
  const Entry file{ObjectKind::File, {}, file_seen};
  // Flags 3 include bit 2 for a birth time and lack bit 4, so ctime follows mtime. Device 300 is 2
  // * 128 + 44 and takes two bytes, low seven bits first: 44 with the continuation bit is 0xac,
  // then 2. The seconds -1 become 1 and the birth second 2 becomes 4. The last 0 is the content
  // tag of a file, with its manifest and size behind it.
  want = {2, 0, 0, 3, 0xac, 0x02, 1, 5, 1, 0, 1, 1, 4, 0, 0};
  want.insert(want.end(), 32, 0xab);
  want.push_back(5);
  EXPECT_EQ(file.encode(), want);
}

// Blobs the ledger refuses, each making the whole load unusable.
std::vector<std::pair<std::string, Bytes>> refused_blobs() {
  const Entry good{ObjectKind::Dir, {test::link(kRootId, "a")}, test::seen(1, 2, Content::dir())};
  const Bytes ok = good.encode();
  auto with = [](Bytes head, std::initializer_list<std::uint8_t> tail) {
    head.insert(head.end(), tail);
    return head;
  };
  // A link to the root named `name`, then the rest.
  auto link_named = [](std::string name) {
    // Everything around the name is well formed, with the closing 0 for no Seen, so a refusal can
    // only come from the name.
    Bytes b = {2, 0, 1};
    b.insert(b.end(), 16, 0);
    // One byte is enough for the length only below 128, which the short names here keep to.
    b.push_back(static_cast<std::uint8_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    return b;
  };
  // No links; a Seen whose flags are `flags`, then `rest`.
  auto seen_with = [](std::uint8_t flags, std::initializer_list<std::uint8_t> rest) {
    // The usual rest {1, 1, 0, 0, 0, 1} reads as dev, ino, size, mtime seconds, mtime nanoseconds
    // and a folder's content. With flags 5 that would be a whole Seen; the cases below cut it
    // short or change the flags so that it no longer fits.
    Bytes b = {2, 0, 0, flags};
    b.insert(b.end(), rest);
    return b;
  };
  // A link takes at least 18 bytes: 16 for the parent, one for the length and one for the name.
  // Ten need 180, so 100 can't hold them.
  Bytes ten_links = {2, 0, 10};
  ten_links.insert(ten_links.end(), 100, 1);
  // Flags 13 are 5 plus bit 8, which announces a digest after the content; only 31 of its 32 bytes
  // follow.
  Bytes short_digest = seen_with(13, {1, 1, 0, 0, 0, 1});
  short_digest.insert(short_digest.end(), 31, 0);

  // In the nanoseconds case, the bytes 80 80 80 80 10 decode to 16 * 2^28 = 2^32, one more than 32
  // bits can hold. A lone 0x80 as link count promises another byte that never comes.
  return {
      {"empty", {}},
      {"one byte", {2}},
      {"version 1", {1, 0, 0, 0}},
      {"kind 3", {2, 3, 0, 0}},
      {"link count unreadable", {2, 0, 0x80}},
      {"ten links in 100 bytes", ten_links},
      {"link named .", link_named(".")},
      {"link named ..", link_named("..")},
      {"link name with /", link_named("a/b")},
      {"link name with NUL", link_named(std::string("a\0b", 3))},
      {"empty link name", link_named("")},
      {"link cut short", {2, 0, 1, 0, 0, 0}},
      {"nothing after the links", {2, 0, 0}},
      {"seen flags 17", seen_with(17, {1, 1, 0, 0, 0, 1})},
      {"seen flags 2", seen_with(2, {1, 1, 0, 0, 0, 1})},
      {"seen flags 0x81", seen_with(0x81, {1, 1, 0, 0, 0, 1})},
      {"dev unreadable", seen_with(5, {})},
      {"ino unreadable", seen_with(5, {1})},
      {"size unreadable", seen_with(5, {1, 1})},
      {"mtime unreadable", seen_with(5, {1, 1, 0, 0})},
      {"ctime missing", seen_with(1, {1, 1, 0, 0, 0, 1})},
      {"btime missing", seen_with(7, {1, 1, 0, 0, 0, 1})},
      {"nanoseconds past 32 bits", seen_with(5, {1, 1, 0, 0, 0x80, 0x80, 0x80, 0x80, 0x10, 1})},
      {"content unreadable", seen_with(5, {1, 1, 0, 0, 0, 3})},
      {"file content cut short", seen_with(5, {1, 1, 0, 0, 0, 0, 1, 2})},
      {"digest short by one", short_digest},
      {"a byte after the Seen", with(ok, {0})},
      {"a byte after no Seen", {2, 2, 0, 0, 0}},
  };
}

Bytes blob_of(const Entry& e) { return e.encode(); }

TEST(LedgerLoad, AnyDefectMakesTheWholeLedgerUnusable) {
  const Entry good{ObjectKind::File, {test::link(kRootId, "f")}, test::seen(1, 2, test::file_content(1, 1))};
  for (const auto& [what, bad] : refused_blobs()) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(Entry::decode(bad).has_value());
    // The bad blob stands between two good ones under ascending ids, so neither its place nor the
    // order of the ids explains the refusal.
    test::Rows rows = {{test::id(1), blob_of(good)}, {test::id(2), bad}, {test::id(3), blob_of(good)}};
    auto loaded = test::load(rows);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    // Unusable rows aren't an error: the result is ok and holds no ledger.
    EXPECT_FALSE(loaded.value().has_value());
  }
}

TEST(LedgerLoad, IdsMustAscendStrictly) {
  const Bytes good = blob_of(Entry{ObjectKind::Dir, {}, std::nullopt});
  // The first two cases are a repeated and a falling id. In the third, 2 is above the first id but
  // below the one just before it, so each id must be compared with its predecessor.
  const std::vector<test::Rows> cases = {
      {{test::id(1), good}, {test::id(1), good}},
      {{test::id(2), good}, {test::id(1), good}},
      {{test::id(1), good}, {test::id(3), good}, {test::id(2), good}},
  };
  for (const auto& rows : cases) {
    auto loaded = test::load(rows);
    ASSERT_TRUE(loaded.ok());
    EXPECT_FALSE(loaded.value().has_value());
  }
  // The same blob loads under rising ids, which shows that the order alone was at fault above.
  auto ascending = test::load({{test::id(1), good}, {test::id(2), good}});
  ASSERT_TRUE(ascending.ok() && ascending.value().has_value());
  EXPECT_EQ(ascending.value()->size(), 2u);
}

TEST(LedgerLoad, AnErrorOfTheSourcePassesUp) {
  // The source fails before visiting a row, and its message must survive. An empty optional here
  // would pass a failed read off as an unusable ledger.
  auto loaded = Ledger::load_from(1, [](const EntryVisitor&) -> Result<void> { return Error::decode("broken"); });
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().to_string().find("broken"), std::string::npos);
}

TEST(LedgerLoad, AnEmptyTableLoadsAsAnEmptyLedger) {
  auto loaded = test::load({});
  ASSERT_TRUE(loaded.ok() && loaded.value().has_value());
  const Ledger& l = *loaded.value();
  EXPECT_EQ(l.size(), 0u);
  // With no entries the offset columns are wholly empty, without even a leading 0, so lookups by
  // slot must cope with slot 0 not existing.
  EXPECT_TRUE(l.link_offsets.empty());
  EXPECT_TRUE(l.seen_offsets.empty());
  EXPECT_TRUE(l.inode_inos.empty());
  EXPECT_TRUE(l.link_index.empty());
  EXPECT_FALSE(l.entry(test::id(1)).has_value());
  EXPECT_FALSE(l.links_of(test::id(1)).has_value());
  EXPECT_FALSE(l.seen_at(0).has_value());
  EXPECT_TRUE(l.at_inode(1, 2).empty());
  EXPECT_TRUE(l.children_of(kRootId).empty());
  EXPECT_EQ(l.link_count(0), 0u);
  EXPECT_FALSE(l.shared_inode(1, 2));
  EXPECT_TRUE(objects_linked_at(l, kRootId, "a").empty());
}

TEST(LedgerLoad, AnEntryWithoutLinksHasNoLinkPairs) {
  auto loaded = test::load({{test::id(1), blob_of(Entry{ObjectKind::File, {}, test::seen(1, 2, Content::dir())})}});
  ASSERT_TRUE(loaded.ok() && loaded.value().has_value());
  const Ledger& l = *loaded.value();
  EXPECT_TRUE(l.link_index.empty());
  // One entry has two offsets, its start and its end; being equal, they mark an empty run of
  // links.
  EXPECT_EQ(l.link_offsets, (std::vector<std::uint32_t>{0, 0}));
  EXPECT_EQ(l.at_inode(1, 2), (std::vector<std::uint32_t>{0}));
}

// Offsets are 32 bits: a column past the cap must refuse the ledger rather
// than wrap. The cap is lowered so that a few bytes reach it.
TEST(LedgerLoad, AColumnPastTheCapIsRefused) {
  // One entry whose link records outweigh its Seen part, one the other way.
  const Entry long_name{ObjectKind::Dir, {test::link(kRootId, std::string(100, 'n'))}, test::seen(1, 2, Content::dir())};
  const Entry e{ObjectKind::File, {test::link(kRootId, "abcd")}, test::seen(1, 2, test::file_content(1, 1))};
  // This comes to 50 bytes: 4 for flags, dev, ino and size, 12 for the two times, and 34 for the
  // content's tag, manifest and size. The link record of e takes 20 + 4, so the Seen column is the
  // larger one.
  const std::size_t seen_len = view_entry(e.encode())->seen.size();
  struct Case {
    const Entry* entry;
    std::size_t column;  // the bytes of the larger column per entry
  } cases[] = {{&long_name, 20 + 100}, {&e, seen_len}};
  for (const Case& c : cases) {
    const Bytes blob = c.entry->encode();
    test::Rows rows = {{test::id(1), blob}, {test::id(2), blob}, {test::id(3), blob}};
    // The cap itself is still allowed: the three long names fill 3 * 120 = 360 bytes, which load
    // with a cap of 360 but not of 359.
    auto fits = test::load(rows, 3 * c.column);
    ASSERT_TRUE(fits.ok() && fits.value().has_value());
    // The last entry lies behind all the others, so reading it back right also checks the offsets
    // before it.
    EXPECT_EQ(fits.value()->entry(test::id(3)), *c.entry);
    auto over = test::load(rows, 3 * c.column - 1);
    ASSERT_TRUE(over.ok());
    EXPECT_FALSE(over.value().has_value());
  }

  // Room for one byte less than two parts: the first 50 bytes fit under the cap of 99, the second
  // part would reach 100.
  SeenParts parts = SeenParts::with_room(2, 2 * seen_len - 1);
  ASSERT_TRUE(parts.put(4, *e.seen).ok());
  auto refused = parts.put(5, *e.seen);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().to_string().find("32-bit offsets"), std::string::npos);
  // The builder stays as it was before the refused part.
  EXPECT_EQ(parts.slots, (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(parts.offsets, (std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(seen_len)}));
  EXPECT_EQ(parts.bytes.size(), seen_len);
}

TEST(SeenParts, PartsStandBackToBackAsPutSeenWritesThem) {
  Seen a = test::seen(1, 2, Content::dir());
  Seen b = test::seen(3, 4, Content::symlink("target"));
  b.digest = hash_of(9);
  SeenParts parts = SeenParts::with_room(2);
  ASSERT_TRUE(parts.put(7, a).ok());
  // Slot 2 comes after slot 7 on purpose: the builder keeps the order of the calls and doesn't
  // sort.
  ASSERT_TRUE(parts.put(2, b).ok());
  Bytes want;
  put_seen(want, a);
  const auto mid = static_cast<std::uint32_t>(want.size());
  put_seen(want, b);
  EXPECT_EQ(parts.bytes, want);
  EXPECT_EQ(parts.slots, (std::vector<std::uint32_t>{7, 2}));
  // There is one more offset than there are parts, so part i runs from offsets[i] to offsets[i +
  // 1], here 0 to 17 for the first.
  EXPECT_EQ(parts.offsets, (std::vector<std::uint32_t>{0, mid, static_cast<std::uint32_t>(want.size())}));
}

TEST(LedgerLoad, ReadsTheStateTable) {
  testutil::TempDir dir;
  auto state = state::State::open(dir.path() + "/state.db");
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  const Entry a{ObjectKind::Dir, {test::link(kRootId, "a")}, test::seen(1, 2, Content::dir())};
  const Entry b{ObjectKind::File, {test::link(test::id(1), "b")}, test::seen(1, 3, test::file_content(4, 4))};
  // The higher id goes in first. Since a ledger with falling ids is refused, the load must read
  // the table in id order whatever the order of insertion.
  for (const auto& [id, e] : {std::pair{test::id(2), b}, std::pair{test::id(1), a}}) {
    auto st = state.value().db().prepare("INSERT INTO ledger (object, entry) VALUES (?1, ?2)");
    ASSERT_TRUE(st.ok());
    const Bytes blob = e.encode();
    st.value().bind(1, id.span()).bind(2, std::span<const std::uint8_t>(blob));
    ASSERT_TRUE(st.value().step().ok());
  }
  auto loaded = Ledger::load(state.value());
  ASSERT_TRUE(loaded.ok() && loaded.value().has_value());
  EXPECT_EQ(loaded.value()->entry(test::id(1)), a);
  EXPECT_EQ(loaded.value()->entry(test::id(2)), b);

  // The blob 02 00 ends after version and kind, before the link count. Its id 3 keeps the order
  // rising, so the blob alone spoils a table that has just loaded.
  ASSERT_TRUE(state.value().db().exec("INSERT INTO ledger (object, entry) VALUES (X'00000000000000000000000000000003', X'0200')").ok());
  auto refused = Ledger::load(state.value());
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused.value().has_value());
}

}  // namespace
}  // namespace tovik::incr
