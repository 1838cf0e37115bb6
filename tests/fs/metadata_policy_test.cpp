// The apply policy's values, the account files, and the metadata arithmetic
// that needs no disk: settling an arrival and rebasing local changes.
#include "engine/fs/metadata.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "fs/fsops_testutil.h"

namespace tovik::engine::metadata {
namespace {

using testutil::TempDir;
using testutil::write_file;

// Both lists are compared as vectors, so the order of the denied names counts as well as their
// presence.
TEST(ApplyPolicyTest, DefaultsAndExact) {
  const std::vector<std::string> deny = {"com.apple.provenance", "com.apple.quarantine", "com.apple.macl",
                                         "com.apple.rootless", "com.apple.lastuseddate#PS"};
  EXPECT_EQ(default_xattr_allow(), std::vector<std::string>{""});
  EXPECT_EQ(default_xattr_deny(), deny);

  // The defaults must equal a value-initialised ApplyPolicy. A changed member initialiser
  // therefore has to be matched in defaults(), or code that starts from ApplyPolicy{} would apply
  // a different policy.
  ApplyPolicy d = ApplyPolicy::defaults();
  EXPECT_EQ(d, ApplyPolicy{});
  EXPECT_EQ(d.owners, Owners::None);
  EXPECT_TRUE(d.mode);
  EXPECT_FALSE(d.setid);
  EXPECT_FALSE(d.capabilities);
  EXPECT_EQ(d.xattr_allow, std::vector<std::string>{""});
  EXPECT_EQ(d.xattr_deny, deny);

  // The exact policy differs from the defaults in owners, setid and capabilities only. The
  // attribute lists are the same, so even an exact apply keeps the five denied names.
  ApplyPolicy e = ApplyPolicy::exact();
  EXPECT_EQ(e.owners, Owners::ByNumber);
  EXPECT_TRUE(e.mode);
  EXPECT_TRUE(e.setid);
  EXPECT_TRUE(e.capabilities);
  EXPECT_EQ(e.xattr_allow, d.xattr_allow);
  EXPECT_EQ(e.xattr_deny, d.xattr_deny);
  EXPECT_NE(e, d);
}

TEST(IdNamesTest, ReadsAccountFileLines) {
  TempDir tmp;
  // Each line probes one parsing rule. Three colon-separated fields are enough, so "three:x:77"
  // counts and "two:fields" does not. The third field must be a whole number that fits 32 bits:
  // 4294967295 is kept and 4294967296 is dropped. "+42" reads as 42, while "-1", an empty field
  // and "12a" drop their lines.
  write_file(tmp / "passwd",
             "root:x:0:0:root:/root:/bin/bash\n"
             "# a comment without colons\n"
             "two:fields\n"
             "neg:x:-1:0::/:/bin/false\n"
             "big:x:4294967296:0::/:/bin/false\n"
             "max:x:4294967295:0::/:/bin/false\n"
             "plus:x:+42:0::/:/bin/false\n"
             "+nis:x:43:0::/:/bin/false\n"
             "empty:x::0::/:/bin/false\n"
             "letters:x:12a:0::/:/bin/false\n"
             "root:x:7:0:second root:/:/bin/false\n"
             "again:x:0:0:second id 0:/:/bin/false\n"
             "three:x:77\n"
             "\xff\xfe:x:88:0::/:/bin/false\n"
             "last:x:99:0::/:/bin/false");  // no final line feed
  IdNames ids = id_names(tmp / "passwd");

  // The first line wins in each map separately, so the maps are not inverses of each other.
  // "root:x:7" adds 7 to by_id while by_name keeps root at 0; "again:x:0" adds again to by_name
  // while by_id keeps 0 as root. A name that is not UTF-8 is kept as its raw bytes.
  std::unordered_map<std::uint32_t, std::string> by_id = {
      {0, "root"}, {4294967295u, "max"}, {42, "plus"}, {43, "+nis"}, {7, "root"},
      {77, "three"}, {88, "\xff\xfe"}, {99, "last"}};
  std::unordered_map<std::string, std::uint32_t> by_name = {
      {"root", 0}, {"max", 4294967295u}, {"plus", 42}, {"+nis", 43}, {"again", 0},
      {"three", 77}, {"\xff\xfe", 88}, {"last", 99}};
  EXPECT_EQ(ids.by_id, by_id);
  EXPECT_EQ(ids.by_name, by_name);
}

TEST(IdNamesTest, MissingFileGivesEmptyMaps) {
  TempDir tmp;
  // A file that can't be read is no error here: the caller gets empty maps and cannot tell this
  // from a file without usable lines.
  IdNames ids = id_names(tmp / "no-such-file");
  EXPECT_TRUE(ids.by_id.empty());
  EXPECT_TRUE(ids.by_name.empty());
  ids = id_names(tmp.path());  // a folder cannot be read as a file
  EXPECT_TRUE(ids.by_id.empty());
  EXPECT_TRUE(ids.by_name.empty());
}

TEST(CaptureLimitTest, RecordsUpToOneMebibyte) {
  Metadata m;
  std::vector<std::string> notes;
  // The limit is inclusive: 1048576 bytes are stored, and one byte more leaves no record at all,
  // only a note with the name and size. Nothing is cut short to fit.
  detail::record_xattr("fits", std::string(1048576, 'a'), m, notes);
  detail::record_xattr("too.big", std::string(1048577, 'b'), m, notes);
  ASSERT_EQ(m.records.size(), 1u);
  EXPECT_EQ(m.records.at(RecordKey{"macos.xattr", "fits"}).size(), 1048576u);
  EXPECT_EQ(notes, std::vector<std::string>{"xattr too.big: 1048577 bytes, too big to store yet"});
}

TEST(FullDiskTest, WhichFailuresShowAFullDisk) {
  using detail::VolumeRoom;
  const VolumeRoom roomy{true, 1000, 1000, 500};
  const VolumeRoom unknown{};
  const VolumeRoom no_blocks{true, 0, 1000, 500};
  const VolumeRoom no_slots{true, 1000, 1000, 0};
  const VolumeRoom uncounted{true, 1000, 0, 0};  // a file system that counts no files
  // EDQUOT shows a full disk whatever the room says, and added context does not hide the code.
  // ENOSPC alone is not proof, since a file system can also return it when one file's attribute
  // space is used up. It counts only if the room is unknown, no blocks are left, or no file slots
  // are left on a volume that counts files. Other errors don't count even with zero blocks.
  struct Case {
    Error error;
    VolumeRoom room;
    bool full;
  } cases[] = {
      {Error::os(EDQUOT), roomy, true},
      {Error::os(EDQUOT).context("xattr a"), roomy, true},
      {Error::os(ENOSPC), roomy, false},
      {Error::os(ENOSPC), unknown, true},
      {Error::os(ENOSPC), no_blocks, true},
      {Error::os(ENOSPC), no_slots, true},
      {Error::os(ENOSPC), uncounted, false},
      {Error::os(EPERM), no_blocks, false},
      {Error::invalid("no room"), no_blocks, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::shows_full_disk(c.error, c.room), c.full) << c.error.to_string();
}

// ---- arrived_fields -----------------------------------------------------

Metadata sample() {
  // The tests copy this value and then alter single fields, so a field that a test leaves alone is
  // equal on all sides and counts as unchanged.
  Metadata m;
  m.mode = 0644;
  m.owner = Owner{501, 20, "ann", "staff"};
  m.mtime = {1000, 5};
  m.btime = Timestamp{900, 0};
  m.time_precision_ns = 1;
  m.records[{"macos.xattr", "a"}] = "1";
  m.records[{"macos.xattr", "b"}] = "2";
  return m;
}

TEST(ArrivedFieldsTest, TakesWhatReachedTheDisk) {
  Metadata earlier = sample();
  Metadata companion = sample();
  // The companion differs from the earlier state so that the checks can tell a value taken from
  // the arrival from one that the second result merely kept.
  companion.mode = 0600;  // the companion's own view differs in places
  companion.time_precision_ns = 7;

  Metadata arrived = earlier;
  arrived.mode = 0755;
  arrived.owner = Owner{502, 20, "bob", "staff"};
  arrived.mtime = {2000, 0};
  arrived.time_precision_ns = 3;
  arrived.btime = std::nullopt;
  arrived.records[{"macos.xattr", "a"}] = "changed";
  arrived.records.erase({"macos.xattr", "b"});
  arrived.records[{"macos.xattr", "c"}] = "new";
  arrived.streams.push_back(NamedStream{"macos.xattr", "s", Hash{}});

  Metadata found = arrived;  // everything arrived, at the disk's own precision
  // The disk's precision is made different from the arrival's 3 ns, to show below which of the two
  // each result records.
  found.time_precision_ns = 2000000000;
  found.btime = Timestamp{900, 0};  // the disk keeps its birth time

  // The first result is the earlier state brought forward, the second the companion. A field moves
  // only if it changed between earlier and arrived and the disk shows the new value. Record "a"
  // went from "1" to "changed" and is found so, hence it is taken; "b" was removed and is absent
  // from the disk, hence it goes from both.
  auto [first, second] = arrived_fields(earlier, companion, arrived, found);
  EXPECT_EQ(first.mode, 0755u);
  EXPECT_EQ(second.mode, 0755u);
  EXPECT_EQ(first.owner, arrived.owner);
  EXPECT_EQ(second.owner, arrived.owner);
  EXPECT_EQ(first.mtime, (Timestamp{2000, 0}));
  // Precision travels with the time. The first result pairs the new mtime with the arrival's 3 ns,
  // the second with the 2000000000 ns found on the disk.
  EXPECT_EQ(first.time_precision_ns, 3u);
  EXPECT_EQ(second.mtime, (Timestamp{2000, 0}));
  EXPECT_EQ(second.time_precision_ns, 2000000000u);
  // The birth time did not arrive: both keep their own.
  EXPECT_EQ(first.btime, earlier.btime);
  EXPECT_EQ(second.btime, companion.btime);
  std::map<RecordKey, std::string> records = {{{"macos.xattr", "a"}, "changed"},
                                              {{"macos.xattr", "c"}, "new"}};
  EXPECT_EQ(first.records, records);
  EXPECT_EQ(second.records, records);
  EXPECT_EQ(first.streams, arrived.streams);
  // The found state holds the stream too, yet only the first result takes it; the companion's list
  // stays as it was.
  EXPECT_TRUE(second.streams.empty());
}

TEST(ArrivedFieldsTest, KeepsWhatDidNotReachTheDisk) {
  Metadata earlier = sample();
  Metadata companion = sample();
  companion.owner = Owner{1, 1, std::nullopt, std::nullopt};

  Metadata arrived = earlier;
  arrived.mode = 0755;
  arrived.owner = Owner{0, 0, "root", "wheel"};
  arrived.mtime = {2000, 0};
  arrived.records[{"macos.xattr", "a"}] = "changed";
  arrived.records.erase({"macos.xattr", "b"});
  arrived.records[{"macos.xattr", "c"}] = "new";

  Metadata found = earlier;  // nothing was applied
  // A missing "a" matches neither the old value "1" nor the arriving "changed". Both results must
  // still keep "1", because only an arrival that is seen on the disk may move a record.
  found.records.erase({"macos.xattr", "a"});  // and "a" is gone besides

  auto [first, second] = arrived_fields(earlier, companion, arrived, found);
  EXPECT_EQ(first.mode, earlier.mode);
  EXPECT_EQ(first.owner, earlier.owner);
  EXPECT_EQ(second.owner, companion.owner);
  EXPECT_EQ(first.mtime, earlier.mtime);
  // "a" did not arrive with its value; "b" is still on the disk; "c" never got there.
  EXPECT_EQ(first.records, earlier.records);
  EXPECT_EQ(second.records, companion.records);
}

TEST(ArrivedFieldsTest, UnchangedFieldsStayEvenWhenTheDiskDiffers) {
  Metadata earlier = sample();
  Metadata companion = sample();
  Metadata arrived = earlier;  // nothing new arrived
  Metadata found = earlier;
  // These differences were made on the disk and are not part of the arrival. If they got into
  // either result, a local edit would look as if it had already been settled.
  found.mode = 0777;
  found.mtime = {5, 5};
  found.records[{"macos.xattr", "x"}] = "local";
  auto [first, second] = arrived_fields(earlier, companion, arrived, found);
  EXPECT_EQ(first, earlier);
  EXPECT_EQ(second, companion);
}

// ---- rebase_local_changes ------------------------------------------------

TEST(RebaseTest, ModeBitsMergeOneByOne) {
  Metadata base = sample();
  Metadata local = base;
  // Base 0644 and local 0744 differ in bit 0100 only. That bit is carried onto the server's 0664,
  // which gives 0764, so both sides' changes survive.
  local.mode = 0744;  // owner execute added here
  Metadata onto = base;
  onto.mode = 0664;   // group write added on the server
  EXPECT_EQ(rebase_local_changes(onto, base, local).mode, 0764u);

  // A removed bit is carried the same way: 0644 to 0640 clears 04, and 04644 becomes 04640 with
  // the server's set-user-id bit intact.
  local.mode = 0640;  // other read removed here
  onto.mode = 04644;  // set-user-id added on the server
  EXPECT_EQ(rebase_local_changes(onto, base, local).mode, 04640u);
}

TEST(RebaseTest, OwnerHalves) {
  Metadata base = sample();
  Metadata onto = base;
  onto.owner = Owner{600, 600, "srv", "srvgrp"};

  Metadata local = base;
  // An owner merges as two halves, each a number with its name. The user half equals the base, so
  // the server's 600 "srv" stays, while the group half moved from 20 to 80 and is taken from
  // local.
  local.owner = Owner{501, 80, "ann", "admin"};  // only the group changed here
  EXPECT_EQ(rebase_local_changes(onto, base, local).owner, (Owner{600, 80, "srv", "admin"}));

  // A new name under the same number is a change too, and it brings its whole half: the result has
  // 501 with "ann2", not the server's 600.
  local.owner = Owner{501, 20, "ann2", "staff"};  // only the user name changed
  EXPECT_EQ(rebase_local_changes(onto, base, local).owner, (Owner{501, 600, "ann2", "srvgrp"}));

  local = base;  // no change here: the server's owner stays
  EXPECT_EQ(rebase_local_changes(onto, base, local).owner, onto.owner);

  // With no owner to merge onto, the local owner is taken whole, including the user half that did
  // not change here.
  Metadata bare = base;
  bare.owner = std::nullopt;
  local.owner = Owner{501, 80, "ann", "admin"};
  EXPECT_EQ(rebase_local_changes(bare, base, local).owner, local.owner);
}

TEST(RebaseTest, TimesRecordsAndStreams) {
  Metadata base = sample();
  Metadata onto = base;
  onto.mtime = {3000, 0};
  onto.time_precision_ns = 2000000000;
  onto.records[{"macos.xattr", "a"}] = "server";
  onto.records[{"macos.xattr", "s"}] = "server only";
  onto.streams.push_back(NamedStream{"macos.resource_fork", "", Hash{}});

  Metadata local = base;
  local.records[{"macos.xattr", "b"}] = "local";  // changed here
  // The server changed "a" to "server" while it was removed here. The local removal wins, so "a"
  // is absent from the expected records.
  local.records.erase({"macos.xattr", "a"});      // removed here
  local.records[{"macos.xattr", "n"}] = "new";    // added here
  // Losing the birth time is a change against the base's 900, so the empty value replaces the one
  // in onto.
  local.btime = std::nullopt;

  Metadata out = rebase_local_changes(onto, base, local);
  EXPECT_EQ(out.mtime, onto.mtime);  // unchanged here: the server's time stays
  EXPECT_EQ(out.time_precision_ns, 2000000000u);
  EXPECT_EQ(out.btime, std::nullopt);
  std::map<RecordKey, std::string> records = {{{"macos.xattr", "b"}, "local"},
                                              {{"macos.xattr", "n"}, "new"},
                                              {{"macos.xattr", "s"}, "server only"}};
  EXPECT_EQ(out.records, records);
  EXPECT_EQ(out.streams, onto.streams);

  // Once the time itself changes here, its precision comes along: 1 ns replaces the server's
  // 2000000000.
  local.mtime = {4000, 1};
  local.time_precision_ns = 1;
  out = rebase_local_changes(onto, base, local);
  EXPECT_EQ(out.mtime, (Timestamp{4000, 1}));
  EXPECT_EQ(out.time_precision_ns, 1u);
}

}  // namespace
}  // namespace tovik::engine::metadata
