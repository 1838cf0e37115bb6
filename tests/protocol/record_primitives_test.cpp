#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/record.h"

namespace tovik::protocol::record {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes written(const W& w) { return Bytes(w.data().begin(), w.data().end()); }

std::optional<std::uint64_t> read_uv(const Bytes& b, std::size_t* left = nullptr) {
  R r{std::span<const std::uint8_t>(b)};
  auto v = r.uv();
  if (left) *left = r.remaining();
  return v;
}

TEST(RecordUv, WriterExamples) {
  const struct {
    std::uint64_t v;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {420, {0xa4, 0x03}},
      {std::numeric_limits<std::uint64_t>::max(),
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& c : cases) {
    W w;
    w.uv(c.v);
    EXPECT_EQ(written(w), c.bytes) << c.v;
    std::size_t left = 99;
    EXPECT_EQ(read_uv(c.bytes, &left), c.v);
    EXPECT_EQ(left, 0u);
  }
}

TEST(RecordUv, ReaderEdges) {
  Bytes ten_01(9, 0x80);
  ten_01.push_back(0x01);
  Bytes ten_02(9, 0x80);
  ten_02.push_back(0x02);
  Bytes ten_high(9, 0x80);
  ten_high.push_back(0x81);
  ten_high.push_back(0x00);
  Bytes ten_00(9, 0x80);
  ten_00.push_back(0x00);
  const struct {
    Bytes in;
    std::optional<std::uint64_t> out;
  } cases[] = {
      {{}, std::nullopt},
      {{0x80, 0x00}, 0},           // over-long forms are accepted
      {{0xac, 0x82, 0x00}, 300},
      {ten_01, std::uint64_t{1} << 63},
      {ten_00, 0},
      {ten_02, std::nullopt},
      {ten_high, std::nullopt},
      {Bytes(9, 0xff), std::nullopt},  // ends inside the number
      {{0x80}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_uv(c.in), c.out) << ::testing::PrintToString(c.in);
  }
  // Bytes after the number stay for the next field.
  std::size_t left = 0;
  EXPECT_EQ(read_uv({0x05, 0x09, 0x09}, &left), 5u);
  EXPECT_EQ(left, 2u);
}

TEST(RecordTime, ZigzagAndExamples) {
  EXPECT_EQ(zigzag(0), 0u);
  EXPECT_EQ(zigzag(-1), 1u);
  EXPECT_EQ(zigzag(1), 2u);
  EXPECT_EQ(zigzag(-2), 3u);
  EXPECT_EQ(zigzag(2), 4u);
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1700000000},
                         std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(unzigzag(zigzag(v)), v);
  }

  W w;
  w.time({1700000000, 5});
  EXPECT_EQ(written(w), (Bytes{0x80, 0xc4, 0x9f, 0xd5, 0x0c, 0x05}));
  W neg;
  neg.time({-1, 0});
  EXPECT_EQ(written(neg), (Bytes{0x01, 0x00}));
  const Bytes neg_bytes = written(neg);
  R r{std::span<const std::uint8_t>(neg_bytes)};
  EXPECT_EQ(r.time(), (Timestamp{-1, 0}));
}

TEST(RecordTime, NanosecondsMustFit32Bits) {
  W max;
  max.uv(4);
  max.uv(4294967295u);
  const Bytes max_bytes = written(max);
  R ok{std::span<const std::uint8_t>(max_bytes)};
  EXPECT_EQ(ok.time(), (Timestamp{2, 4294967295u}));

  W over;
  over.uv(4);
  over.uv(std::uint64_t{1} << 32);
  const Bytes over_bytes = written(over);
  R bad{std::span<const std::uint8_t>(over_bytes)};
  EXPECT_FALSE(bad.time());
  R empty{std::string_view()};
  EXPECT_FALSE(empty.time());
}

TEST(RecordBytes, LengthPrefixedAndBorrowed) {
  W w;
  w.bytes(std::string_view("abc"));
  w.bytes(std::string_view());
  w.byte(0x7e);
  w.fixed(std::string_view("xy"));
  EXPECT_EQ(written(w), (Bytes{3, 'a', 'b', 'c', 0, 0x7e, 'x', 'y'}));

  const Bytes b = written(w);
  R r{std::span<const std::uint8_t>(b)};
  auto first = r.bytes();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "abc");
  EXPECT_EQ(static_cast<const void*>(first->data()), static_cast<const void*>(b.data() + 1));
  EXPECT_EQ(r.bytes(), std::string_view());
  EXPECT_EQ(r.byte(), 0x7e);
  auto f = r.fixed(2);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 2u);
  EXPECT_FALSE(r.byte());
  EXPECT_FALSE(r.fixed(1));
  EXPECT_TRUE(r.fixed(0));
}

TEST(RecordBytes, LengthBeyondTheInputGivesNone) {
  const Bytes cases[] = {
      {},
      {4, 'a', 'b', 'c'},
      {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 'a'},
  };
  for (const auto& c : cases) {
    R r{std::span<const std::uint8_t>(c)};
    EXPECT_FALSE(r.bytes()) << ::testing::PrintToString(c);
  }
}

TEST(RecordNamespace, WellKnownCodesAndText) {
  const struct {
    std::string ns;
    Bytes bytes;
  } cases[] = {
      {"linux.xattr", {1}},
      {"macos.xattr", {2}},
      {"macos.finder_info", {3}},
      {"macos.resource_fork", {4}},
      {"windows.acl", {5}},
      {"windows.attributes", {6}},
      {"windows.ads", {7}},
      {"", {0, 0}},
      {"my.ns", {0, 5, 'm', 'y', '.', 'n', 's'}},
      {"macos.xattr ", {0, 12, 'm', 'a', 'c', 'o', 's', '.', 'x', 'a', 't', 't', 'r', ' '}},
  };
  for (const auto& c : cases) {
    W w;
    put_ns(w, c.ns);
    EXPECT_EQ(written(w), c.bytes) << c.ns;
    R r{std::span<const std::uint8_t>(c.bytes)};
    EXPECT_EQ(get_ns(r), c.ns);
    EXPECT_TRUE(r.empty());
  }
}

TEST(RecordNamespace, ReaderEdges) {
  const Bytes spelled = {0, 11, 'm', 'a', 'c', 'o', 's', '.', 'x', 'a', 't', 't', 'r'};
  R r{std::span<const std::uint8_t>(spelled)};
  auto ns = get_ns(r);
  ASSERT_TRUE(ns);
  EXPECT_EQ(*ns, "macos.xattr");
  W back;
  put_ns(back, *ns);
  EXPECT_EQ(written(back), Bytes{2});

  const Bytes bad[] = {{}, {8}, {0xff}, {0}, {0, 2, 0xc3, 0x28}, {0, 3, 'a'}};
  for (const auto& b : bad) {
    R rb{std::span<const std::uint8_t>(b)};
    EXPECT_FALSE(get_ns(rb)) << ::testing::PrintToString(b);
  }
}

}  // namespace
}  // namespace tovik::protocol::record
