// Application of metadata to real files under the apply policy.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "fs/metadata_disk_testutil.h"
#include "testutil/as_nobody.h"
#include "protocol/ops.h"

namespace tovik::engine::metadata::testing {
namespace {

using testutil::kNobody;

// A capability set that grants nothing but is well formed (revision 2):
// the system refuses malformed values.
std::string capability_value() {
  // Bytes 0 to 3 are the magic word, and then the permitted and inheritable words follow twice
  // over, 4 + 2 * 8 = 20 bytes in all. Bytes left at zero ask for nothing.
  std::string v(20, '\0');
  v[3] = 0x02;  // magic, little-endian 0x02000000
  // Byte 5 is the second byte of the little-endian permitted word, so bit 2 there is bit 8 + 2 =
  // 10 of the word.
  v[5] = 0x04;  // permitted: CAP_NET_BIND_SERVICE (bit 10)
  return v;
}

// Metadata that matches the file as it stands, with the owner by number only and no records. A
// test then changes just the parts it is about, and the rest cannot cause a failure of its own.
Metadata arriving_for(const fsops::Stat& st) {
  Metadata m;
  m.mode = st.mode;
  m.owner = Owner{st.uid, st.gid, std::nullopt, std::nullopt};
  m.mtime = st.mtime;
  return m;
}

using ApplyTest = MetadataDiskTest;

TEST_F(ApplyTest, SetIdBitsFollowThePolicy) {
  make_file("f", 0600);
  ASSERT_EQ(::mkdir(path("d").c_str(), 0700), 0);
  Metadata m = arriving_for(stat("f"));
  // The default policy masks out the set-id bits and applies the rest: 06755 without 06000 is
  // 0755. The dropped bits are not reported as a failure.
  m.mode = 06755;
  EXPECT_TRUE(apply("f", ObjectKind::File, m, nullptr, ApplyPolicy::defaults()).empty());
  EXPECT_EQ(stat("f").mode, 0755u);

  m.mode = 01777;  // the sticky bit is always applied
  EXPECT_TRUE(apply("d", ObjectKind::Dir, m, nullptr, ApplyPolicy::defaults()).empty());
  EXPECT_EQ(stat("d").mode, 01777u);

  ApplyPolicy setid;
  setid.setid = true;
  m.mode = 04755;
  EXPECT_TRUE(apply("f", ObjectKind::File, m, nullptr, setid).empty());
  EXPECT_EQ(stat("f").mode, 04755u);

  // With the mode step off, 0600 has no effect, and the file keeps the 04755 that the step before
  // gave it.
  ApplyPolicy no_mode;
  no_mode.mode = false;
  m.mode = 0600;
  EXPECT_TRUE(apply("f", ObjectKind::File, m, nullptr, no_mode).empty());
  EXPECT_EQ(stat("f").mode, 04755u);
}

// A part counts as in place when the arriving metadata equals the earlier metadata. The disk
// itself is not consulted, so the test changes the file behind the back of both and looks for what
// apply overwrites.
TEST_F(ApplyTest, PartsInPlaceAreLeftAlone) {
  make_file("f", 0644);
  set_times(path("f"), {1000, 0});
  Metadata earlier = capture_of("f");
  // The disk moved on since: a skipped step leaves that as it is.
  ASSERT_EQ(::chmod(path("f").c_str(), 0600), 0);
  set_times(path("f"), {2000, 0});
  // The same object is passed as arriving and as earlier, so no part differs and every step is
  // skipped.
  EXPECT_TRUE(apply("f", ObjectKind::File, earlier, &earlier, ApplyPolicy::exact()).empty());
  EXPECT_EQ(stat("f").mode, 0600u);
  EXPECT_EQ(stat("f").mtime, (Timestamp{2000, 0}));

  // With the sole change an attribute, the time is still set after it.
  Metadata arriving = earlier;
  arriving.records[xattr_key("new")] = "v";
  EXPECT_TRUE(apply("f", ObjectKind::File, arriving, &earlier, ApplyPolicy::exact()).empty());
  EXPECT_EQ(get_raw(path("f"), "user.new"), "v");
  // The disk stood at 2000 while both metadata say 1000. Reading 1000 therefore proves that the
  // time was written, although it did not differ from the earlier one.
  EXPECT_EQ(stat("f").mtime, (Timestamp{1000, 0}));
  EXPECT_EQ(stat("f").mode, 0600u);  // the mode still counts as in place

  // Without earlier metadata nothing is in place.
  EXPECT_TRUE(apply("f", ObjectKind::File, earlier, nullptr, ApplyPolicy::exact()).empty());
  // The same metadata that was skipped above now takes effect: with a null earlier state the mode
  // goes from 0600 back to 0644.
  EXPECT_EQ(stat("f").mode, 0644u);
  EXPECT_EQ(get_raw(path("f"), "user.new"), "v");  // removal needs earlier metadata
}

// Both lists match by prefix on the record's name, and a denied prefix wins over an allowed one.
// The lists govern removal as well as writing, so the file starts with one attribute for each
// case: allowed, not allowed, and allowed but denied.
TEST_F(ApplyTest, AllowAndDenyLists) {
  make_file("f");
  ASSERT_EQ(set_raw(path("f"), "user.keep.old", "1"), 0);
  ASSERT_EQ(set_raw(path("f"), "user.other.old", "2"), 0);
  ASSERT_EQ(set_raw(path("f"), "user.keep.secret.old", "3"), 0);
  Metadata earlier = capture_of("f");

  ApplyPolicy policy;
  policy.xattr_allow = {"keep."};
  policy.xattr_deny = {"keep.secret"};
  Metadata arriving = earlier;
  // Clearing the records makes all three old attributes candidates for removal, as they are in the
  // earlier metadata and no longer arrive.
  arriving.records.clear();
  arriving.records[xattr_key("keep.a")] = "a";
  arriving.records[xattr_key("keep.secret.b")] = "b";
  arriving.records[xattr_key("other.c")] = "c";
  arriving.records[RecordKey{"linux.xattr", "keep.d"}] = "d";  // another namespace: left alone
  EXPECT_TRUE(apply("f", ObjectKind::File, arriving, &earlier, policy).empty());

  Metadata after = capture_of("f");
  // Just "keep.old" was removed and just "keep.a" was written. "keep.secret.b" matches the allow
  // list too but is denied, and "other.c" matches no allowed prefix.
  std::map<RecordKey, std::string> records = {
      {xattr_key("keep.a"), "a"},
      {xattr_key("keep.secret.old"), "3"},  // denied: never removed
      {xattr_key("other.old"), "2"},        // not allowed: never removed
  };
  EXPECT_EQ(after.records, records);

  // An empty allow list allows nothing.
  policy.xattr_allow.clear();
  // Now "keep.z" would be new and "other.old" would be due for removal, yet the records must come
  // out exactly as before.
  arriving.records[xattr_key("keep.z")] = "z";
  EXPECT_TRUE(apply("f", ObjectKind::File, arriving, &after, policy).empty());
  EXPECT_EQ(capture_of("f").records, records);
}

TEST_F(ApplyTest, DefaultPolicyDeniesQuarantinePrefixes) {
  make_file("f");
  Metadata m = arriving_for(stat("f"));
  m.records[xattr_key("com.apple.FinderInfo")] = std::string(32, 'i');
  m.records[xattr_key("com.apple.quarantine")] = "q";
  // Deny entries match as prefixes, so this longer name is refused along with the plain one.
  // Capture differs: it leaves out the exact quarantine name but keeps longer ones.
  m.records[xattr_key("com.apple.quarantineX")] = "q";
  m.records[xattr_key("com.apple.macl")] = "m";
  EXPECT_TRUE(apply("f", ObjectKind::File, m, nullptr, ApplyPolicy::defaults()).empty());
  std::map<RecordKey, std::string> records = {{xattr_key("com.apple.FinderInfo"), std::string(32, 'i')}};
  EXPECT_EQ(capture_of("f").records, records);
}

TEST_F(ApplyTest, RemovingAGoneAttributeIsNoFailure) {
  make_file("f");
  Metadata earlier = capture_of("f");
  // The earlier metadata claims an attribute the disk never had, so apply is asked to remove
  // something missing. The system answers that with an error, which must count as success because
  // the wanted state is already there.
  earlier.records[xattr_key("gone")] = "was here once";
  Metadata arriving = capture_of("f");
  EXPECT_TRUE(apply("f", ObjectKind::File, arriving, &earlier, ApplyPolicy::defaults()).empty());
}

// A record never reaches the system's own namespaces: its flat name always
// lands among the user attributes.
TEST_F(ApplyTest, RecordsNeverReachSystemNamespaces) {
  // Without the privilege, Linux hides trusted attributes from the reader, and the check that
  // "trusted.x" is absent would pass whatever apply did.
  if (::geteuid() != 0) GTEST_SKIP() << "reading trusted attributes needs root";
  make_file("f");
  Metadata m = arriving_for(stat("f"));
  m.records[xattr_key("trusted.x")] = "t";
  m.records[xattr_key("security.selinux")] = "s";
  m.records[xattr_key("system.posix_acl_access")] = "a";
  EXPECT_TRUE(apply("f", ObjectKind::File, m, nullptr, ApplyPolicy::exact()).empty());
  EXPECT_EQ(get_raw(path("f"), "trusted.x"), std::nullopt);
  EXPECT_EQ(get_raw(path("f"), "user.trusted.x"), "t");
  EXPECT_EQ(get_raw(path("f"), "user.security.selinux"), "s");
  EXPECT_EQ(get_raw(path("f"), "user.system.posix_acl_access"), "a");
  EXPECT_EQ(get_raw(path("f"), "system.posix_acl_access"), std::nullopt);
}

TEST_F(ApplyTest, CapabilitiesFollowTheirOwnSetting) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting capabilities needs root";
  make_file("f", 0755);
  // A trial run: it tells a system that refuses capabilities from a fault in apply. The value is
  // removed again below, so that the file starts without it.
  if (set_raw(path("f"), "security.capability", capability_value()) != 0)
    GTEST_SKIP() << "this system refuses file capabilities: " << std::strerror(errno);
  ASSERT_EQ(::lremovexattr(path("f").c_str(), "security.capability"), 0);

  Metadata m = arriving_for(stat("f"));
  m.records[xattr_key("security.capability")] = capability_value();
  m.records[xattr_key("plain")] = "p";

  ApplyPolicy policy;  // capabilities off
  // A capability that the policy leaves out is skipped silently, with no failure listed, while the
  // ordinary attribute beside it is still written.
  EXPECT_TRUE(apply("f", ObjectKind::File, m, nullptr, policy).empty());
  EXPECT_EQ(get_raw(path("f"), "security.capability"), std::nullopt);
  EXPECT_EQ(get_raw(path("f"), "user.plain"), "p");

  policy.capabilities = true;
  policy.xattr_allow.clear();  // the allow list does not govern capabilities
  // Removed by hand so that its absence after the next apply shows the empty allow list at work,
  // and not a leftover from the first one.
  ASSERT_EQ(::lremovexattr(path("f").c_str(), "user.plain"), 0);
  EXPECT_TRUE(apply("f", ObjectKind::File, m, nullptr, policy).empty());
  EXPECT_EQ(get_raw(path("f"), "security.capability"), capability_value());
  EXPECT_EQ(get_raw(path("f"), "user.plain"), std::nullopt);

  // Removed when it no longer arrives, unless the deny list covers it.
  Metadata earlier = capture_of("f");
  // Removal is decided from the earlier metadata, so this part relies on capture having recorded
  // the capability under the same key.
  Metadata without = m;
  without.records.erase(xattr_key("security.capability"));
  // The prefix "security." covers "security.capability" and holds the removal back. The deny list
  // thus applies to capabilities, although the allow list does not.
  policy.xattr_deny = {"security."};
  EXPECT_TRUE(apply("f", ObjectKind::File, without, &earlier, policy).empty());
  EXPECT_EQ(get_raw(path("f"), "security.capability"), capability_value());
  policy.xattr_deny.clear();
  EXPECT_TRUE(apply("f", ObjectKind::File, without, &earlier, policy).empty());
  EXPECT_EQ(get_raw(path("f"), "security.capability"), std::nullopt);
}

// The owner goes first: changing it clears set-id bits and capabilities,
// which the later steps then put back.
TEST_F(ApplyTest, OwnerComesBeforeCapabilitiesAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  make_file("f", 0755);
  if (set_raw(path("f"), "security.capability", capability_value()) != 0)
    GTEST_SKIP() << "this system refuses file capabilities: " << std::strerror(errno);
  ASSERT_EQ(::chmod(path("f").c_str(), 06755), 0);
  Metadata earlier = capture_of("f");

  // Just the owner differs from the earlier metadata. Mode and capability look in place by
  // comparison, yet the owner change strips them from the disk, so apply must write them again
  // once the owner has changed. Skipping them as equal would lose both.
  Metadata arriving = earlier;
  arriving.owner = Owner{kNobody, kNobody, std::nullopt, std::nullopt};
  EXPECT_TRUE(apply("f", ObjectKind::File, arriving, &earlier, ApplyPolicy::exact()).empty());
  fsops::Stat st = stat("f");
  EXPECT_EQ(st.uid, kNobody);
  EXPECT_EQ(st.gid, kNobody);
  EXPECT_EQ(st.mode, 06755u);
  EXPECT_EQ(get_raw(path("f"), "security.capability"), capability_value());
}

TEST_F(ApplyTest, OwnersByNameByNumberAndNone) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  make_file("f");
  Metadata m = arriving_for(stat("f"));
  // The four possible results are all distinct (4001 and 4002 by number, 5001 and 5002 by name),
  // so each check shows which way the id was found.
  m.owner = Owner{4001, 4002, "bob", "devs"};

  ApplyPolicy none;  // owners none
  EXPECT_TRUE(apply("f", ObjectKind::File, m, nullptr, none).empty());
  EXPECT_EQ(stat("f").uid, 0u);

  ApplyPolicy by_number;
  by_number.owners = Owners::ByNumber;
  EXPECT_TRUE(apply("f", ObjectKind::File, m, nullptr, by_number).empty());
  EXPECT_EQ(stat("f").uid, 4001u);
  EXPECT_EQ(stat("f").gid, 4002u);

  ApplyPolicy by_name;
  by_name.owners = Owners::ByName;
  names.users_by_name["bob"] = 5001;  // "devs" is unknown here: its number is used
  EXPECT_TRUE(apply("f", ObjectKind::File, m, nullptr, by_name).empty());
  EXPECT_EQ(stat("f").uid, 5001u);
  EXPECT_EQ(stat("f").gid, 4002u);

  // User and group are looked up independently. The name tables now hold both names, but the user
  // arrives without one, so the uid goes from 5001 back to 4001 while the gid becomes 5002.
  names.groups_by_name["devs"] = 5002;
  m.owner->user = std::nullopt;  // no name: the number
  EXPECT_TRUE(apply("f", ObjectKind::File, m, nullptr, by_name).empty());
  EXPECT_EQ(stat("f").uid, 4001u);
  EXPECT_EQ(stat("f").gid, 5002u);
}

TEST_F(ApplyTest, LinksGetOwnerAndTimeButNoMode) {
  make_file("target", 0600);
  set_times(path("target"), {100, 0});
  ASSERT_EQ(::symlink("target", path("link").c_str()), 0);
  Metadata m = arriving_for(stat("link"));
  // If apply followed the link, this mode would land on the target, which the checks below expect
  // to stay at 0600.
  m.mode = 0777;
  m.mtime = {12345, 678};
  // Giving a file to another user needs root. Otherwise the link's present owner stays in the
  // metadata, and that step has nothing to refuse.
  if (::geteuid() == 0) m.owner = Owner{kNobody, kNobody, std::nullopt, std::nullopt};
  EXPECT_TRUE(apply("link", ObjectKind::Symlink, m, nullptr, ApplyPolicy::exact()).empty());
  EXPECT_EQ(stat("link").mtime, (Timestamp{12345, 678}));
  if (::geteuid() == 0) {
    EXPECT_EQ(stat("link").uid, kNobody);
  }
  fsops::Stat target = stat("target");
  EXPECT_EQ(target.mode, 0600u);
  EXPECT_EQ(target.mtime, (Timestamp{100, 0}));
  EXPECT_EQ(target.uid, ::geteuid());

  // Links keep no user attributes here: a refusal like any other.
  m.records[xattr_key("k")] = "v";
  auto failures = apply("link", ObjectKind::Symlink, m, nullptr, ApplyPolicy::defaults());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "xattr k: Operation not permitted (os error 1)");
  // The refused attribute does not stop the time from being right afterwards.
  EXPECT_EQ(stat("link").mtime, (Timestamp{12345, 678}));
}

TEST_F(ApplyTest, OutOfRangeNanosecondsAreRefused) {
  make_file("f", 0600);
  set_times(path("f"), {500, 0});
  Metadata m = arriving_for(stat("f"));
  m.mode = 0640;
  // One billion is the first value out of range. The next two are UTIME_NOW and UTIME_OMIT on
  // Linux: passed on to utimensat, they would set the current time or leave the old one without an
  // error, so the range has to be checked beforehand.
  for (std::uint32_t nsec : {1000000000u, (1u << 30) - 1, (1u << 30) - 2, 0xffffffffu}) {
    m.mtime = {1000, nsec};
    auto failures = apply("f", ObjectKind::File, m, nullptr, ApplyPolicy::defaults());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "mtime: the nanoseconds " + std::to_string(nsec) + " are not below one second");
    // The whole time is refused, seconds included, so it stays at 500 and not 1000. The mode is
    // still applied.
    EXPECT_EQ(stat("f").mtime, (Timestamp{500, 0}));
    EXPECT_EQ(stat("f").mode, 0640u);
  }
}

// Runs `body` in a child process without root's privileges (when the tests
// run as root) and returns what it wrote.
template <class F>
std::string run_unprivileged(F body) {
  // Memory that the body changes stays in the child. What comes back is the returned string and
  // whatever was done on disk.
  auto out = testutil::in_child([&]() -> std::string {
    if (::geteuid() == 0) {
      // The order matters: groups first, then gid, then uid, because after setuid the process may
      // no longer change its groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
      ::prctl(PR_SET_DUMPABLE, 1);  // keeps /proc/self/fd usable after setuid
    }
    return body();
  });
  // A fatal ASSERT returns void and cannot be used in a function that returns a string, so a
  // failed child is recorded here and yields an empty string.
  EXPECT_TRUE(out.has_value()) << "the child failed";
  return out.value_or("");
}

TEST_F(ApplyTest, RefusedOwnerStillLetsTheRestApply) {
  make_file("f", 0600);
  ASSERT_EQ(set_raw(path("f"), "user.old", "o"), 0);
  set_times(path("f"), {100, 0});
  if (::geteuid() == 0) {
    // The unprivileged child must be able to pass through the temporary folder, and it must own
    // the file, or the mode, time and attribute steps would be refused too.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
    ASSERT_EQ(::lchown(path("f").c_str(), kNobody, kNobody), 0);
  }
  Metadata earlier = capture_of("f");
  Metadata arriving = earlier;
  arriving.owner = Owner{0, 0, "root", "root"};  // not ours to give away
  arriving.mode = 0640;
  arriving.records.erase(xattr_key("old"));
  arriving.records[xattr_key("new")] = "n";
  arriving.mtime = {2000, 5};

  std::string out = run_unprivileged([&] {
    // The failures are joined one per line, and an error gets a prefix, so that the caller can
    // tell the two outcomes apart in one string.
    auto r = apply_unless_full(*dir, "f", ObjectKind::File, arriving, &earlier, ApplyPolicy::exact(), names);
    if (!r.ok()) return "error: " + r.error().to_string();
    std::string joined;
    for (const std::string& t : *r) joined += t + "\n";
    return joined;
  });
  EXPECT_EQ(out, "owner: Operation not permitted (os error 1)\n");
  fsops::Stat st = stat("f");
  EXPECT_NE(st.uid, 0u);
  EXPECT_EQ(st.mode, 0640u);
  EXPECT_EQ(st.mtime, (Timestamp{2000, 5}));
  EXPECT_EQ(get_raw(path("f"), "user.new"), "n");
  EXPECT_EQ(get_raw(path("f"), "user.old"), std::nullopt);
}

// A volume with room that still refuses one attribute (a tmpfs out of
// attribute space): an ordinary failure, and the rest applies.
TEST_F(ApplyTest, NoSpaceWithRoomLeftIsAnOrdinaryFailure) {
  // On tmpfs the inode limit also bounds the space for user attributes. Three inodes leave too
  // little for a 2000-byte value, while the data space of 1m stays nearly empty.
  Mount mount("size=1m,nr_inodes=3,mode=0755");
  if (!mount.mounted()) GTEST_SKIP() << mount.reason();
  open(mount.path());
  tovik::testutil::write_file(mount / "f", "data");
  Metadata m = arriving_for(stat("f"));
  m.mode = 0600;
  m.mtime = {777, 7};
  m.records[xattr_key("big")] = std::string(2000, 'b');
  m.records[xattr_key("small")] = "s";
  auto failures = apply("f", ObjectKind::File, m, nullptr, ApplyPolicy::defaults());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "xattr big: No space left on device (os error 28)");
  EXPECT_EQ(stat("f").mode, 0600u);
  EXPECT_EQ(stat("f").mtime, (Timestamp{777, 7}));
}

// On a full volume, the first full-disk failure comes back as the error,
// after every step has still run.
TEST_F(ApplyTest, FullDiskIsTheError) {
  Mount mount("size=64k,nr_inodes=4,mode=0755");
  if (!mount.mounted()) GTEST_SKIP() << mount.reason();
  open(mount.path());
  tovik::testutil::write_file(mount / "f", "data");
  // 256 KiB into a 64 KiB volume: the write is cut short, which is intended, and write_file does
  // not report it. The file "f" is written first so that it still gets its data.
  tovik::testutil::write_file(mount / "filler", std::string(256 * 1024, 'x'));  // fills the volume
  Metadata m = arriving_for(stat("f"));
  m.mode = 0600;
  m.mtime = {888, 8};
  // Both values are too big, and the records are handled in key order, so the error must name
  // "a.big" and not "b.big".
  m.records[xattr_key("a.big")] = std::string(2000, 'a');
  m.records[xattr_key("b.big")] = std::string(2000, 'b');
  auto r = apply_unless_full(*dir, "f", ObjectKind::File, m, nullptr, ApplyPolicy::defaults(), names);
  ASSERT_FALSE(r.ok()) << ::testing::PrintToString(*r);
  EXPECT_TRUE(r.error().has_code(ENOSPC));
  EXPECT_EQ(r.error().to_string(), "xattr a.big: No space left on device (os error 28)");
  EXPECT_EQ(stat("f").mode, 0600u);
  EXPECT_EQ(stat("f").mtime, (Timestamp{888, 8}));
}

}  // namespace
}  // namespace tovik::engine::metadata::testing
