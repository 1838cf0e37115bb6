// Merging and joining metadata, with their notes.
#include <gtest/gtest.h>

#include "engine/decide/merge.h"

namespace tovik {
namespace {

using Notes = std::vector<std::string>;

Metadata meta(std::uint32_t mode, std::map<std::string, std::string> records = {}) {
  Metadata m;
  m.mode = mode;
  for (auto& [name, value] : records) m.records[RecordKey{"macos.xattr", name}] = value;
  return m;
}

TEST(MergeMetadata, ModeThreeWays) {
  struct Case {
    std::uint32_t base, local, server, want;
    Notes notes;
  } cases[] = {
      {0644, 0644, 0644, 0644, {}},
      {0644, 0600, 0644, 0600, {}},
      {0644, 0644, 0755, 0755, {}},
      {0644, 0755, 0755, 0755, {}},
      {0644, 0600, 0755, 0755, {"mode: kept 755 from the server; this device had 600"}},
  };
  for (const Case& c : cases) {
    const auto j = merge::merge_metadata(meta(c.base), meta(c.local), meta(c.server));
    EXPECT_EQ(j.metadata.mode, c.want) << std::oct << c.base << " " << c.local << " " << c.server;
    EXPECT_EQ(j.notes, c.notes);
  }
}

TEST(MergeMetadata, Records) {
  // k1 changed here and removed on the server: removed, with a note;
  // k2 removed on both sides: silently; k3 added here only: kept;
  // k4 changed on both sides: the server's, with a note.
  const Metadata base = meta(0644, {{"k1", "a"}, {"k2", "b"}, {"k4", "d"}});
  const Metadata local = meta(0644, {{"k1", "a2"}, {"k3", "c"}, {"k4", "mine"}});
  const Metadata server = meta(0644, {{"k4", "theirs"}});
  const auto j = merge::merge_metadata(base, local, server);
  EXPECT_EQ(j.metadata.records, (meta(0, {{"k3", "c"}, {"k4", "theirs"}}).records));
  EXPECT_EQ(j.notes, (Notes{"record macos.xattr k1: kept the server's value",
                            "record macos.xattr k4: kept the server's value"}));
}

TEST(MergeMetadata, TimesOwnerStreams) {
  Metadata base = meta(0644), local = meta(0644), server = meta(0644);
  // Times changed on both sides: the server's time and precision, no note.
  local.mtime = {10, 1};
  local.time_precision_ns = 1000;
  server.mtime = {20, 2};
  server.time_precision_ns = 1;
  // Birth time changed here only: this device's.
  local.btime = Timestamp{5, 0};
  // Owner changed on both sides: the server's, with a note.
  local.owner = Owner{501, 20, std::string("alice"), std::nullopt};
  server.owner = Owner{502, 20, std::nullopt, std::string("staff")};
  // Streams changed on the server only; unknown values are the server's.
  server.streams.push_back(NamedStream{"macos.resource_fork", "", Hash::of("r")});
  local.unknown["future"] = "1";
  const auto j = merge::merge_metadata(base, local, server);
  EXPECT_EQ(j.metadata.mtime, server.mtime);
  EXPECT_EQ(j.metadata.time_precision_ns, 1u);
  EXPECT_EQ(j.metadata.btime, local.btime);
  EXPECT_EQ(j.metadata.owner, server.owner);
  EXPECT_EQ(j.metadata.streams, server.streams);
  EXPECT_TRUE(j.metadata.unknown.empty());
  EXPECT_EQ(j.notes,
            (Notes{"owner: kept Some(Owner { uid: 502, gid: 20, user: None, group: Some(\"staff\") }) "
                   "from the server; this device had Some(Owner { uid: 501, gid: 20, user: "
                   "Some(\"alice\"), group: None })"}));
  // An owner absent on one side is written None.
  local.owner.reset();
  base.owner = Owner{1, 1, std::nullopt, std::nullopt};
  const auto k = merge::merge_metadata(base, local, server);
  EXPECT_EQ(k.notes.front().substr(k.notes.front().size() - 22), "; this device had None");
}

TEST(JoinMetadata, ExecuteBits) {
  struct Case {
    std::uint32_t server, local;
    bool exact;
    std::uint32_t want;
    Notes notes;
  } cases[] = {
      // Readable by all, all execute bits here: all three join, named twice.
      {0644, 0755, false, 0755, {}},
      {0644, 0777, false, 0755,
       {"mode: 755, the server's 644 with the execute bits this device had; this device had 777"}},
      // Execute for the owner only here: only the owner's bit joins.
      {0644, 0700, false, 0744,
       {"mode: 744, the server's 644 with the execute bits this device had; this device had 700"}},
      // Not readable by the group and others on the server: their bits do not join.
      {0600, 0755, false, 0700,
       {"mode: 700, the server's 600 with the execute bits this device had; this device had 755"}},
      // No execute bit here that the server lacks: the server's mode.
      {0755, 0600, false, 0755, {"mode: kept 755 from the server; this device had 600"}},
      {0644, 0644, false, 0644, {}},
      // Exact: nothing joins.
      {0644, 0755, true, 0644, {"mode: kept 644 from the server; this device had 755"}},
  };
  for (const Case& c : cases) {
    const auto j = merge::join_metadata(meta(c.server), meta(c.local), c.exact, "this device");
    EXPECT_EQ(j.metadata.mode, c.want) << std::oct << c.server << " " << c.local;
    EXPECT_EQ(j.notes, c.notes);
  }
}

TEST(JoinMetadata, RecordsAndWho) {
  Metadata server = meta(0644, {{"same", "v"}, {"differs", "s"}});
  Metadata local = meta(0644, {{"same", "v"}, {"differs", "l\xff"}, {"added", "a"}});
  server.mtime = {9, 0};
  local.mtime = {1, 0};
  const auto j = merge::join_metadata(server, local, false, "this device's copy at b");
  EXPECT_EQ(j.metadata.records,
            (meta(0, {{"same", "v"}, {"differs", "s"}, {"added", "a"}}).records));
  EXPECT_EQ(j.metadata.mtime, server.mtime);
  EXPECT_EQ(j.notes, (Notes{"record macos.xattr differs: kept the server's value; this device's "
                            "copy at b had l\\xff"}));
}

TEST(Reports, TotalOrder) {
  ObjectId one, two;
  one.bytes()[15] = 1;
  two.bytes()[15] = 2;
  std::vector<Report> reports{
      {ReportKind::Linked, one, "a"},
      {ReportKind::ConflictCopy, two, "b"},
      {ReportKind::ConflictCopy, one, "z"},
      {ReportKind::ConflictCopy, one, "\xc3\xa9"},
      {ReportKind::ConflictCopy, one, "y"},
  };
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports[0].detail, "y");
  EXPECT_EQ(reports[1].detail, "z");
  EXPECT_EQ(reports[2].detail, "\xc3\xa9");  // bytes above 0x7f sort last
  EXPECT_EQ(reports[3].object, two);
  EXPECT_EQ(reports[4].kind, ReportKind::Linked);
}

}  // namespace
}  // namespace tovik
