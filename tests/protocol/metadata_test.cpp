/*
 * Checks the in-memory model of Metadata and the Boxed type. The tests cover defaults, the order
 * and replacement of records, and two rules about copies and emptiness: a copy shares nothing with
 * its source, and an emptied member equals one never filled. The last test maps namespace names to
 * small codes and back.
 */
#include "protocol/metadata.h"

#include <gtest/gtest.h>

#include <set>

#include "protocol/boxed.h"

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

// Keys order by namespace, then by name with bytes compared unsigned, so "\xff" comes last. Five
// assignments leave four entries because the second value for "b" replaces the first.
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
  // One nanosecond before zero: nsec counts forward from the whole second below, so comparing sec
  // first gives the right order.
  Timestamp before{-1, 999999999};
  Timestamp wide{0, 4294967295u};
  EXPECT_LT(before, (Timestamp{0, 0}));
  EXPECT_EQ(wide.nsec, 4294967295u);
  Metadata m;
  // Two streams with the same namespace and name both stay, unlike records, whose key is unique.
  m.streams.push_back({"macos.xattr", "s", Hash::of("1")});
  m.streams.push_back({"macos.xattr", "s", Hash::of("2")});
  EXPECT_EQ(m.streams.size(), 2u);
  EXPECT_EQ(m.streams[1].manifest, Hash::of("2"));
}

// The rarely filled members live in allocations of their own: a copy must
// own its elements, and a member emptied again equals one never filled.
TEST(Metadata, RareMembersCopyDeeplyAndEmptyEqualsNeverFilled) {
  Metadata a;
  a.records[{"linux.xattr", "user.a"}] = "1";
  a.streams.push_back({"windows.ads", "s", Hash::of("s")});
  a.unknown.insert_or_assign("later", "true");
  Metadata b = a;
  EXPECT_EQ(a, b);
  // Each of the three containers in b is changed or emptied, and a must keep its own contents;
  // shared storage would show here.
  b.records[{"linux.xattr", "user.a"}] = "2";
  b.streams.clear();
  b.unknown.erase("later");
  EXPECT_EQ(a.records.at({"linux.xattr", "user.a"}), "1");
  EXPECT_EQ(a.streams.size(), 1u);
  EXPECT_TRUE(a.unknown.contains("later"));
  EXPECT_NE(a, b);

  b.records.erase({"linux.xattr", "user.a"});
  EXPECT_EQ(b, Metadata{});
  EXPECT_TRUE(b.unknown.empty());
  EXPECT_EQ(b.unknown.find("later"), b.unknown.end());
  // Lookups on a member that was never filled must still give plain answers: find returns end()
  // and count returns 0.
  Metadata never;
  EXPECT_EQ(never.records.find({"linux.xattr", "x"}), never.records.end());
  EXPECT_EQ(never.records.count({"linux.xattr", "x"}), 0u);
  a = never;
  EXPECT_EQ(a, never);
  EXPECT_TRUE(a.records.empty());
}

// An absent value equals only an absent one; a copy owns its value.
TEST(Metadata, BoxedValuesBehaveAsOptionalOnes) {
  Boxed<std::set<int>> a;
  EXPECT_FALSE(a);
  EXPECT_EQ(a, std::nullopt);
  EXPECT_THROW(a.value(), std::bad_optional_access);
  a = std::set<int>{1, 2};
  Boxed<std::set<int>> b = a;
  b->insert(3);
  EXPECT_EQ(a->size(), 2u);
  EXPECT_NE(a, b);
  b = std::optional<std::set<int>>();
  EXPECT_FALSE(b.has_value());
  EXPECT_NE(a, b);
  b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(b, (std::set<int>{1, 2}));
  b.reset();
  EXPECT_EQ(b, Boxed<std::set<int>>());
}

TEST(Metadata, NamespaceCodes) {
  const std::vector<std::string_view> known = {
      "linux.xattr", "macos.xattr", "macos.finder_info", "macos.resource_fork",
      "windows.acl", "windows.attributes", "windows.ads"};
  // Codes follow the list from 1 to 7, so a name's place in it decides its code. The values 0 and
  // 8 lie just outside, and "macos", though usable as a record namespace, has no code.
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
