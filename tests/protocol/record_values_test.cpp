#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/metadata_json.h"
#include "protocol/ops.h"
#include "protocol/record.h"

namespace tovik::protocol::record {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes values_written(const W& w) { return Bytes(w.data().begin(), w.data().end()); }

template <class T, class Put>
Bytes encode(const T& v, Put put) {
  W w;
  put(w, v);
  return values_written(w);
}

Hash filled(std::uint8_t b) {
  Hash h;
  h.bytes().fill(b);
  return h;
}

ObjectId object(std::uint8_t b) {
  ObjectId id;
  id.bytes().fill(b);
  return id;
}

Link link(std::uint8_t parent, std::string_view name) {
  return Link{object(parent), Name::trusted(name)};
}

// Reads a whole input and requires that nothing is left over.
template <class Get>
auto read_all(const Bytes& b, Get get) -> decltype(get(std::declval<R&>())) {
  R r{std::span<const std::uint8_t>(b)};
  auto v = get(r);
  if (v && !r.empty()) return std::nullopt;
  return v;
}

TEST(RecordContent, FormsRoundTrip) {
  const Content file = Content::file(300, filled(0x11));
  Bytes file_bytes = {0};
  file_bytes.insert(file_bytes.end(), 32, 0x11);
  file_bytes.insert(file_bytes.end(), {0xac, 0x02});
  const struct {
    Content c;
    Bytes bytes;
  } cases[] = {
      {file, file_bytes},
      {Content::file(UINT64_MAX, Hash()), {}},
      {Content::dir(), {1}},
      {Content::symlink("../t\xff"), {2, 5, '.', '.', '/', 't', 0xff}},
      {Content::symlink(""), {2, 0}},
  };
  for (const auto& c : cases) {
    const Bytes b = encode(c.c, put_content);
    if (!c.bytes.empty()) {
      EXPECT_EQ(b, c.bytes);
    }
    EXPECT_EQ(read_all(b, get_content), c.c);
  }
}

TEST(RecordContent, BadInputs) {
  Bytes short_hash = {0};
  short_hash.insert(short_hash.end(), 31, 0);
  Bytes no_size = {0};
  no_size.insert(no_size.end(), 32, 0);
  const Bytes cases[] = {{}, {3}, {0xff}, short_hash, no_size, {2}, {2, 5, 'a'}};
  for (const auto& b : cases) EXPECT_FALSE(read_all(b, get_content)) << ::testing::PrintToString(b);
}

TEST(RecordLink, NamesMustBeValid) {
  const auto with_name = [](std::string_view name) {
    W w;
    w.fixed(object(7).span());
    w.bytes(name);
    return values_written(w);
  };
  const Link l = link(7, "name");
  EXPECT_EQ(encode(l, put_link), with_name("name"));
  EXPECT_EQ(read_all(with_name("name"), get_link), l);
  EXPECT_TRUE(read_all(with_name(std::string(1024, 'n')), get_link));

  const std::string bad[] = {".", "..", "a/b", std::string("a\0b", 3), "",
                             std::string(1025, 'n')};
  for (const auto& name : bad) EXPECT_FALSE(read_all(with_name(name), get_link)) << name.size();
  EXPECT_FALSE(read_all(Bytes(15, 0), get_link));
  EXPECT_FALSE(read_all(Bytes(16, 0), get_link));
}

TEST(RecordLinks, SetInItsOwnOrder) {
  const std::set<Link> links = {link(2, "b"), link(1, "zz"), link(2, "a"), link(2, "ab")};
  const Bytes b = encode(links, put_links);
  // Parent first, then name bytewise with a prefix first.
  R r{std::span<const std::uint8_t>(b)};
  EXPECT_EQ(r.uv(), 4u);
  const Link order[] = {link(1, "zz"), link(2, "a"), link(2, "ab"), link(2, "b")};
  for (const Link& want : order) EXPECT_EQ(get_link(r), want);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(read_all(b, get_links), links);
  EXPECT_EQ(read_all(Bytes{0}, get_links), std::set<Link>());

  // Links out of order are accepted.
  W w;
  w.uv(2);
  put_link(w, link(9, "x"));
  put_link(w, link(1, "y"));
  EXPECT_EQ(read_all(values_written(w), get_links), (std::set<Link>{link(9, "x"), link(1, "y")}));
}

TEST(RecordLinks, BadSets) {
  W repeat;
  repeat.uv(2);
  put_link(repeat, link(3, "same"));
  put_link(repeat, link(3, "same"));

  Bytes short_set = {1};
  short_set.insert(short_set.end(), 17, 0);  // under the 18 bytes of the smallest link

  // A count far beyond the input is refused before anything is reserved.
  W huge;
  huge.uv(UINT64_MAX);
  put_link(huge, link(1, "a"));

  W one_bad;
  one_bad.uv(2);
  put_link(one_bad, link(1, "a"));
  one_bad.fixed(object(1).span());
  one_bad.bytes(std::string_view(".."));

  for (const Bytes& b : {values_written(repeat), short_set, values_written(huge), values_written(one_bad), Bytes{}})
    EXPECT_FALSE(read_all(b, get_links)) << ::testing::PrintToString(b);
}

Metadata example() {
  Metadata m;
  m.mode = 420;
  m.owner = Owner{501, 20, std::nullopt, std::nullopt};
  m.mtime = {1700000000, 5};
  return m;
}

TEST(RecordMetadata, TwelveByteExample) {
  const Bytes want = {0x01, 0xa4, 0x03, 0xf5, 0x03, 0x14, 0x80, 0xc4, 0x9f, 0xd5, 0x0c, 0x05};
  EXPECT_EQ(encode(example(), put_metadata), want);
  EXPECT_EQ(read_all(want, get_metadata), example());

  Metadata fine = example();
  fine.time_precision_ns = 1000;
  Bytes with_precision = want;
  with_precision[0] |= 0x10;
  with_precision.insert(with_precision.end(), {0xe8, 0x07});
  EXPECT_EQ(encode(fine, put_metadata), with_precision);
  EXPECT_EQ(read_all(with_precision, get_metadata), fine);

  // A precision of 1 written with its flag reads back as 1.
  Bytes explicit_one = want;
  explicit_one[0] |= 0x10;
  explicit_one.push_back(0x01);
  EXPECT_EQ(read_all(explicit_one, get_metadata), example());
}

TEST(RecordMetadata, EveryPartRoundTrips) {
  Metadata m;
  m.mode = 0100755;
  m.owner = Owner{0, 4294967295u, std::string("r\xffot", 4), std::string()};
  m.mtime = {-5, 999999999};
  m.btime = Timestamp{-9223372036854775807 - 1, 4294967295u};
  m.time_precision_ns = 0;
  m.records[{"macos.xattr", "com.apple.quarantine"}] = "0081;";
  m.records[{"", ""}] = "";
  m.records[{"custom.ns", std::string("\0x", 2)}] = std::string(300, '\0');
  m.streams.push_back({"macos.resource_fork", "", filled(0x22)});
  m.streams.push_back({"windows.ads", "Zone.Identifier", filled(0x33)});
  m.streams.push_back({"windows.ads", "Zone.Identifier", filled(0x33)});  // kept as given
  const Bytes b = encode(m, put_metadata);
  EXPECT_EQ(b[0], 0x7f);
  EXPECT_EQ(read_all(b, get_metadata), m);

  // Only the user name, only the group name.
  for (int which = 0; which < 2; ++which) {
    Metadata one = example();
    (which ? one.owner->group : one.owner->user) = "name";
    const Bytes ob = encode(one, put_metadata);
    EXPECT_EQ(ob[0], which ? 0x05 : 0x03);
    EXPECT_EQ(read_all(ob, get_metadata), one);
  }

  // All defaults: flag 0, mode 0, time 0.
  EXPECT_EQ(encode(Metadata(), put_metadata), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(read_all(Bytes{0, 0, 0, 0}, get_metadata), Metadata());
}

TEST(RecordMetadata, RepeatedRecordKeepsTheLastValue) {
  W w;
  w.byte(0x20);
  w.uv(0);
  w.time({0, 0});
  w.uv(2);
  for (std::string_view value : {"first", "second"}) {
    put_ns(w, "linux.xattr");
    w.bytes(std::string_view("user.k"));
    w.bytes(value);
  }
  auto m = read_all(values_written(w), get_metadata);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->records.size(), 1u);
  EXPECT_EQ(m->records.begin()->second, "second");
}

// A metadata record of defaults with flag 0x80 and the given text.
Bytes with_unknown(std::string_view text) {
  W w;
  w.byte(0x80);
  w.uv(0);
  w.time({0, 0});
  w.bytes(text);
  return values_written(w);
}

TEST(RecordMetadata, MembersFromNewerPeers) {
  Metadata m = example();
  m.unknown["zeta"] = R"({"a":1,"b":[true,null]})";
  m.unknown["alpha"] = R"("text \" with quote")";
  m.unknown["k\u00e9y"] = "-5";
  const Bytes b = encode(m, put_metadata);
  EXPECT_EQ(b[0], 0x81);
  EXPECT_EQ(read_all(b, get_metadata), m);
  // The text is one compact object in key order, the last field.
  const std::string text =
      "{\"alpha\":\"text \\\" with quote\",\"k\u00e9y\":-5,\"zeta\":{\"a\":1,\"b\":[true,null]}}";
  ASSERT_GT(b.size(), text.size());
  EXPECT_EQ(std::string(b.end() - text.size(), b.end()), text);
  EXPECT_EQ(b[b.size() - text.size() - 1], text.size());

  // White space around the object is allowed; inner keys come out sorted
  // and compact; a repeated key keeps its last value.
  auto read = read_all(with_unknown(" {\"n\": {\"y\": 1, \"x\": [2, {\"b\":0,\"a\":0}]}, \"n\": 7,"
                                    " \"o\": {\"q\":1,\"q\":2}}\n"),
                       get_metadata);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->unknown, (std::map<std::string, std::string>{{"n", "7"}, {"o", R"({"q":2})"}}));
  auto nested = read_all(with_unknown(R"({"n":{"y":1,"x":[2,{"b":0,"a":0}]}})"), get_metadata);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->unknown.at("n"), R"({"x":[2,{"a":0,"b":0}],"y":1})");

  auto empty = read_all(with_unknown("{} "), get_metadata);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->unknown.empty());

  for (std::string_view bad : {"[1]", "", "{", "{}x", "{} {}", "1", "null", "{\"a\"}"})
    EXPECT_FALSE(read_all(with_unknown(bad), get_metadata)) << bad;
}

TEST(RecordMetadata, KeptMembersNeverHoldADeclaredKey) {
  // A peer's kept members naming declared fields: they are dropped, so the
  // JSON form holds each key once and reads back.
  auto read = read_all(with_unknown(R"({"mode":7,"streams":[],"x":1,"mtime":{"sec":9,"nsec":0}})"),
                       get_metadata);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->unknown, (std::map<std::string, std::string>{{"x", "1"}}));
  EXPECT_EQ(read->mode, 0u);
  const std::string text = metadata::to_json(*read);
  EXPECT_EQ(text, R"({"mode":0,"mtime":{"sec":0,"nsec":0},"time_precision_ns":1,"x":1})");
  auto back = metadata::from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, *read);
  // A value built in memory with such a key is written without it.
  Metadata m = example();
  m.unknown["owner"] = "5";
  EXPECT_TRUE(metadata::from_json(metadata::to_json(m)).ok());
  EXPECT_TRUE(read_all(encode(m, put_metadata), get_metadata));
}

TEST(RecordMetadata, BadRecords) {
  const Bytes good = encode(example(), put_metadata);
  std::vector<Bytes> cases;
  cases.push_back({});
  cases.push_back({0x02, 0x00, 0x00, 0x00});  // a user name without an owner
  cases.push_back({0x04, 0x00, 0x00, 0x00});  // a group name without an owner
  {
    W w;  // mode 2^32
    w.byte(0);
    w.uv(std::uint64_t{1} << 32);
    w.time({0, 0});
    cases.push_back(values_written(w));
  }
  {
    W w;  // uid 2^32
    w.byte(0x01);
    w.uv(0);
    w.uv(std::uint64_t{1} << 32);
    w.uv(0);
    w.time({0, 0});
    cases.push_back(values_written(w));
  }
  {
    W w;  // precision 2^32
    w.byte(0x10);
    w.uv(0);
    w.time({0, 0});
    w.uv(std::uint64_t{1} << 32);
    cases.push_back(values_written(w));
  }
  for (std::uint8_t flag : {0x20, 0x40}) {
    W w;  // a count of records or streams that the input could not hold
    w.byte(flag);
    w.uv(0);
    w.time({0, 0});
    w.uv(UINT64_MAX);
    w.fixed(Bytes(40, 0));
    cases.push_back(values_written(w));
  }
  {
    W w;  // a stream whose hash is cut short
    w.byte(0x40);
    w.uv(0);
    w.time({0, 0});
    w.uv(1);
    put_ns(w, "windows.ads");
    w.bytes(std::string_view(""));
    w.fixed(Bytes(31, 0));
    w.byte(0);
    w.byte(0);
    cases.push_back(values_written(w));
  }
  {
    W w;  // a record whose namespace code names nothing
    w.byte(0x20);
    w.uv(0);
    w.time({0, 0});
    w.uv(1);
    w.byte(8);
    w.bytes(std::string_view(""));
    w.bytes(std::string_view(""));
    cases.push_back(values_written(w));
  }
  for (std::size_t cut = 0; cut < good.size(); ++cut)
    cases.push_back(Bytes(good.begin(), good.begin() + cut));
  for (const Bytes& b : cases) EXPECT_FALSE(read_all(b, get_metadata)) << ::testing::PrintToString(b);
}

}  // namespace
}  // namespace tovik::protocol::record
