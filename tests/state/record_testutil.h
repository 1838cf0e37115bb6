// Helpers shared by the tests of the engine's JSON records.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/state/record.h"

namespace tovik::record_test {

namespace record = engine::record;

inline constexpr std::string_view kId0 = "00000000000000000000000000000000";
inline constexpr std::string_view kId1 = "000102030405060708090a0b0c0d0e0f";
inline constexpr std::string_view kId2 = "ffeeddccbbaa99887766554433221100";

inline ObjectId object(std::string_view hex) { return ObjectId::parse(hex).take(); }
inline Name name(std::string_view bytes) { return Name::make(std::string(bytes)).take(); }
inline Path path(std::initializer_list<std::string_view> names) {
  Path p;
  for (std::string_view n : names) p.push_back(name(n));
  return p;
}

// A fingerprint: device 16777220, inode 77, size 5, both times at second
// 1700000000, no birth time.
inline Fingerprint fingerprint() {
  Fingerprint f;
  f.dev = 16777220;
  f.ino = 77;
  f.size = 5;
  f.mtime = Timestamp{1700000000, 0};
  f.ctime = Timestamp{1700000000, 0};
  return f;
}
inline constexpr std::string_view kFingerprint =
    R"({"dev":16777220,"ino":77,"size":5,"mtime":{"sec":1700000000,"nsec":0},"ctime":{"sec":1700000000,"nsec":0}})";

// Metadata with mode 0644 and the same modification time.
inline Metadata metadata() {
  Metadata m;
  m.mode = 0644;
  m.mtime = Timestamp{1700000000, 0};
  return m;
}
inline constexpr std::string_view kMetadata =
    R"({"mode":420,"mtime":{"sec":1700000000,"nsec":0},"time_precision_ns":1})";

// Reads `text` as a T, expecting `want`.
template <class T>
void expect_reads(std::string_view text, const T& want) {
  auto got = record::from_json<T>(text);
  ASSERT_TRUE(got.ok()) << text << ": " << got.error().to_string();
  EXPECT_TRUE(*got == want) << text;
}

// Reading `text` as a T fails with a message that begins with `message`.
template <class T>
void expect_refused(std::string_view text, std::string_view message) {
  auto got = record::from_json<T>(text);
  ASSERT_FALSE(got.ok()) << text;
  EXPECT_TRUE(got.error().message().starts_with(message)) << text << " gave " << got.error().message();
}

// `v` is written as `want`, which reads back to `v` and is written again
// byte for byte.
template <class T>
void expect_written(const T& v, std::string_view want) {
  const std::string text = record::to_json(v);
  EXPECT_EQ(text, want);
  auto back = record::from_json<T>(text);
  ASSERT_TRUE(back.ok()) << text << ": " << back.error().to_string();
  EXPECT_TRUE(*back == v) << text;
  EXPECT_EQ(record::to_json(*back), text);
}

}  // namespace tovik::record_test
