#include "protocol/metadata.h"

#include <gtest/gtest.h>

namespace tovik {
namespace {

TEST(Metadata, Defaults) {
  Metadata m;
  m.mode = 420;
  EXPECT_EQ(m.time_precision_ns, 1u);
  EXPECT_FALSE(m.owner);
  EXPECT_FALSE(m.btime);
  EXPECT_EQ(m.mtime, (Timestamp{0, 0}));
  EXPECT_TRUE(m.records.empty());
  EXPECT_TRUE(m.streams.empty());
  EXPECT_TRUE(m.unknown.empty());
}

TEST(Metadata, RecordsOrderAndReplace) {
  Metadata m;
  m.records[{"macos.xattr", "b"}] = "1";
  m.records[{"linux.xattr", "a"}] = "2";
  m.records[{"macos", "z"}] = "3";
  m.records[{"macos.xattr", "\xff"}] = "4";
  m.records[{"macos.xattr", "b"}] = "5";
  std::vector<RecordKey> keys;
  for (const auto& [k, v] : m.records) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<RecordKey>{
                      {"linux.xattr", "a"}, {"macos", "z"}, {"macos.xattr", "b"}, {"macos.xattr", "\xff"}}));
  EXPECT_EQ(m.records.at({"macos.xattr", "b"}), "5");
}

TEST(Metadata, ValuesTheModelCarries) {
  Owner o{501, 20, std::string("\xff"), std::nullopt};
  EXPECT_EQ(*o.user, "\xff");
  Timestamp before{-1, 999999999};
  Timestamp wide{0, 4294967295u};
  EXPECT_LT(before, (Timestamp{0, 0}));
  EXPECT_EQ(wide.nsec, 4294967295u);
  Metadata m;
  m.streams.push_back({"macos.xattr", "s", Hash::of("1")});
  m.streams.push_back({"macos.xattr", "s", Hash::of("2")});
  EXPECT_EQ(m.streams.size(), 2u);
  EXPECT_EQ(m.streams[1].manifest, Hash::of("2"));
}

TEST(Metadata, NamespaceCodes) {
  const std::vector<std::string_view> known = {
      "linux.xattr", "macos.xattr", "macos.finder_info", "macos.resource_fork",
      "windows.acl", "windows.attributes", "windows.ads"};
  for (std::size_t i = 0; i < known.size(); ++i) {
    EXPECT_EQ(protocol::metadata::namespace_code(known[i]), i + 1);
    EXPECT_EQ(protocol::metadata::namespace_of_code(static_cast<std::uint8_t>(i + 1)), known[i]);
  }
  EXPECT_FALSE(protocol::metadata::namespace_code("macos"));
  EXPECT_FALSE(protocol::metadata::namespace_code(""));
  EXPECT_FALSE(protocol::metadata::namespace_of_code(0));
  EXPECT_FALSE(protocol::metadata::namespace_of_code(8));
}

}  // namespace
}  // namespace tovik
