// Capture of metadata from real files, and capture -> apply round trips
// between two files.
#include <gtest/gtest.h>

#include "fs/metadata_disk_testutil.h"
#include "protocol/ops.h"

namespace tovik::engine::metadata::testing {
namespace {

TEST_F(MetadataDiskTest, CapturesStatFieldsAndUserAttributes) {
  make_file("f", 0640);
  set_times(path("f"), {1600000000, 123456789});
  // A value made up of zero bytes shows that values are read by length and not as C strings.
  ASSERT_EQ(set_raw(path("f"), "user.com.apple.FinderInfo", std::string(32, '\0')), 0);
  ASSERT_EQ(set_raw(path("f"), "user.plain", "value"), 0);
  ASSERT_EQ(set_raw(path("f"), "user.com.apple.quarantine", "0081;5f"), 0);
  ASSERT_EQ(set_raw(path("f"), "user.com.apple.quarantine.more", "kept"), 0);
  // An empty value is still an attribute: it must appear as a record with an empty string and not
  // be dropped as missing.
  ASSERT_EQ(set_raw(path("f"), "user.empty", ""), 0);
  fsops::Stat st = stat("f");

  names.users_by_id[st.uid] = "alice";  // the group is left unknown
  std::vector<std::string> notes;
  // The precision is handed in by the caller and comes out unchanged in time_precision_ns. The
  // stat record is handed in too, so capture itself reads just the attributes from the entry.
  Metadata m = capture(*dir, "f", st, names, 2000000000, notes);
  EXPECT_TRUE(notes.empty());

  EXPECT_EQ(m.mode, 0640u);
  ASSERT_TRUE(m.owner);
  EXPECT_EQ(m.owner->uid, st.uid);
  EXPECT_EQ(m.owner->gid, st.gid);
  EXPECT_EQ(m.owner->user, std::optional<std::string>("alice"));
  EXPECT_EQ(m.owner->group, std::nullopt);
  EXPECT_EQ(m.mtime, (Timestamp{1600000000, 123456789}));
  EXPECT_EQ(m.btime, st.btime);
  EXPECT_EQ(m.time_precision_ns, 2000000000u);
  EXPECT_TRUE(m.streams.empty());
  // The quarantine mark is never captured; a longer name that begins with it is.
  std::map<RecordKey, std::string> records = {
      {xattr_key("com.apple.FinderInfo"), std::string(32, '\0')},
      {xattr_key("com.apple.quarantine.more"), "kept"},
      {xattr_key("empty"), ""},
      {xattr_key("plain"), "value"},
  };
  EXPECT_EQ(m.records, records);
}

TEST_F(MetadataDiskTest, CapturesSetIdAndStickyBits) {
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  // chmod sets the bits exactly, whereas the mode given to mkdir is first reduced by the umask.
  ASSERT_EQ(::chmod(path("d").c_str(), 01777), 0);
  make_file("x", 0755);
  ASSERT_EQ(::chmod(path("x").c_str(), 04755), 0);
  EXPECT_EQ(capture_of("d").mode, 01777u);
  EXPECT_EQ(capture_of("x").mode, 04755u);
}

TEST_F(MetadataDiskTest, SystemNamespacesAreNeverCaptured) {
  if (::geteuid() != 0) GTEST_SKIP() << "trusted attributes need root";
  make_file("f");
  // Root can see this attribute in the listing, so its absence from the records comes from
  // capture's own choice and not from the system hiding it.
  ASSERT_EQ(set_raw(path("f"), "trusted.secret", "t"), 0) << std::strerror(errno);
  ASSERT_EQ(set_raw(path("f"), "user.ok", "u"), 0);
  Metadata m = capture_of("f");
  std::map<RecordKey, std::string> records = {{xattr_key("ok"), "u"}};
  EXPECT_EQ(m.records, records);
}

TEST_F(MetadataDiskTest, UnreadableEntryBecomesANote) {
  make_file("f");
  fsops::Stat st = stat("f");
  // The stat record was taken while the file existed. Removing the file now makes the attribute
  // listing fail, while mode, owner and time are still at hand.
  ASSERT_EQ(::unlink(path("f").c_str()), 0);
  std::vector<std::string> notes;
  Metadata m = capture(*dir, "f", st, names, 1, notes);
  // The failure comes back as text in the caller's list, and capture still returns usable metadata
  // with no records.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "listing xattrs: No such file or directory (os error 2)");
  EXPECT_TRUE(m.records.empty());
  // The rest still comes from the stat record.
  EXPECT_EQ(m.mode, st.mode);
  EXPECT_EQ(m.mtime, st.mtime);
}

TEST_F(MetadataDiskTest, UnknownIdsAreCapturedAsNumbers) {
  make_file("f");
  if (::geteuid() == 0) {
    // Two different numbers, so that a mix-up of uid and gid would show. Neither is in the name
    // tables, which know just 0, so both names must stay empty.
    ASSERT_EQ(::lchown(path("f").c_str(), 54321, 54322), 0);
  }
  names.users_by_id[0] = "root";
  names.groups_by_id[0] = "root";
  fsops::Stat st = stat("f");
  Metadata m = capture_of("f");
  ASSERT_TRUE(m.owner);
  EXPECT_EQ(m.owner->uid, st.uid);
  if (::geteuid() == 0) {
    EXPECT_EQ(m.owner->uid, 54321u);
    EXPECT_EQ(m.owner->gid, 54322u);
    EXPECT_EQ(m.owner->user, std::nullopt);
    EXPECT_EQ(m.owner->group, std::nullopt);
  }
}

// What one file carries, applied to another, is captured back the same.
TEST_F(MetadataDiskTest, RoundTripBetweenTwoFiles) {
  make_file("src", 0751);
  set_times(path("src"), {1500000000, 987654321});
  ASSERT_EQ(set_raw(path("src"), "user.one", "1"), 0);
  // The length is given because the value holds a zero byte: 3 + 1 + 3 = 7. Without it the string
  // would end at "bin".
  ASSERT_EQ(set_raw(path("src"), "user.two", std::string("bin\0ary", 7)), 0);
  make_file("dst", 0600);
  // This attribute is on the destination alone. It is in "before" and not in "from", which is what
  // makes apply remove it; the comparison of records below fails if it stays.
  ASSERT_EQ(set_raw(path("dst"), "user.stale", "old"), 0);

  Metadata from = capture_of("src");
  Metadata before = capture_of("dst");
  EXPECT_TRUE(apply("dst", ObjectKind::File, from, &before, ApplyPolicy::exact()).empty());

  Metadata after = capture_of("dst");
  EXPECT_EQ(after.mode, from.mode);
  EXPECT_EQ(after.mtime, from.mtime);
  EXPECT_EQ(after.records, from.records);
  EXPECT_EQ(after.owner, from.owner);
  // Applied again onto itself, nothing is left to do and nothing changes.
  EXPECT_TRUE(apply("dst", ObjectKind::File, from, &after, ApplyPolicy::exact()).empty());
  EXPECT_EQ(capture_of("dst").records, from.records);
}

TEST_F(MetadataDiskTest, RoundTripOfAFolderAndALink) {
  ASSERT_EQ(::mkdir(path("a").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path("a").c_str(), 01770), 0);
  ASSERT_EQ(set_raw(path("a"), "user.tag", "folder"), 0);
  // The time is set last, and nothing is created inside the folder afterwards, since a new entry
  // would move its modification time.
  set_times(path("a"), {1400000000, 1});
  ASSERT_EQ(::mkdir(path("b").c_str(), 0755), 0);
  Metadata from = capture_of("a");
  // The default policy is enough here: 01770 carries the sticky bit but no set-id bits, so the
  // whole mode goes across.
  EXPECT_TRUE(apply("b", ObjectKind::Dir, from, nullptr, ApplyPolicy::defaults()).empty());
  Metadata after = capture_of("b");
  EXPECT_EQ(after.mode, 01770u);
  EXPECT_EQ(after.mtime, from.mtime);
  EXPECT_EQ(after.records, from.records);

  ASSERT_EQ(::symlink("a", path("la").c_str()), 0);
  ASSERT_EQ(::symlink("b", path("lb").c_str()), 0);
  set_times(path("la"), {1300000000, 42});
  Metadata link = capture_of("la");
  // The folder behind this link carries "user.tag", so an empty result shows that capture read the
  // link itself and did not follow it.
  EXPECT_TRUE(link.records.empty());
  EXPECT_TRUE(apply("lb", ObjectKind::Symlink, link, nullptr, ApplyPolicy::defaults()).empty());
  EXPECT_EQ(capture_of("lb").mtime, (Timestamp{1300000000, 42}));
  // The link's target was not touched.
  EXPECT_EQ(capture_of("b").mtime, from.mtime);
}

}  // namespace
}  // namespace tovik::engine::metadata::testing
