// Value forms: ids and hashes as hex, names and byte strings as base64,
// owners and timestamps in the shapes metadata records use.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/base64.h"
#include "protocol/json/json.h"
#include "protocol/json/map.h"
#include "protocol/json_testutil.h"

namespace tovik::jsonformstest {
namespace {

using jsontest::read_outcome;


// Tables in these tests run each input through read_outcome, which gives "ok" or the whole error
// text, so a row pins both the wording and the position. Hex digits are read in either case and
// written in lower case, so the upper-case id does not come back byte for byte.
TEST(JsonForms, IdsAndHashes) {
  const std::string upper = "\"00112233445566778899AABBCCDDEEFF\"";
  auto id = json::read<ObjectId>(upper);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(json::to_compact(*id).value(), "\"00112233445566778899aabbccddeeff\"");

  // The column is that of the closing quote: 31 digits and two quotes give column 33. An odd count
  // is reported ahead of the wrong length, and the position of a bad digit counts from zero inside
  // the string, so the g in "0g" is at 1.
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"\"" + std::string(31, '0') + "\"", "Odd number of digits at line 1 column 33"},
      {"\"" + std::string(30, '0') + "\"", "Invalid string length at line 1 column 32"},
      {"\"" + std::string(34, '0') + "\"", "Invalid string length at line 1 column 36"},
      {"\"0g" + std::string(30, '0') + "\"", "Invalid character 'g' at position 1 at line 1 column 34"},
      {"5", "invalid type: integer `5`, expected a string at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<OpId>(c.input), c.expected) << c.input;

  // A hash takes 64 digits, so the 32 digits that would fill an id are refused here at column 34.
  const std::string h(64, 'a');
  auto hash = json::read<Hash>("\"" + h + "\"");
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(json::to_compact(*hash).value(), "\"" + h + "\"");
  EXPECT_EQ(read_outcome<Hash>("\"" + std::string(32, 'a') + "\""), "Invalid string length at line 1 column 34");
}

TEST(JsonForms, NamesAndPaths) {
  EXPECT_EQ(json::to_compact(Name::trusted("ab")).value(), "\"YWI=\"");
  // The base64 text of a/b holds no slash itself, so the refusal of YS9i below has to come from
  // the decoded bytes.
  EXPECT_EQ(base64::encode("a/b"), "YS9i");
  // The name rules apply after decoding: AA== is one zero byte, Lg== is a single dot and Li4= is
  // two. In the symbol message, 33 is the byte value of the exclamation mark and the offset counts
  // from zero.
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"\"YWI=\"", "ok"},
      {"\"YS9i\"", "name contains `/` or NUL at line 1 column 6"},
      {"\"AA==\"", "name contains `/` or NUL at line 1 column 6"},
      {"\"\"", "empty name at line 1 column 2"},
      {"\"Lg==\"", "`.` and `..` are not entry names at line 1 column 6"},
      {"\"Li4=\"", "`.` and `..` are not entry names at line 1 column 6"},
      {"\"YWI\"", "Invalid padding at line 1 column 5"},
      {"\"Y!I=\"", "Invalid symbol 33, offset 1. at line 1 column 6"},
      {"null", "invalid type: null, expected a string at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<Name>(c.input), c.expected) << c.input;

  // The limit counts decoded bytes, not text. Both 1024 and 1025 bytes encode to 342 groups of
  // four, 1368 characters, and differ in padding alone, so a check on the text length could not
  // tell them apart.
  const std::string longest = "\"" + base64::encode(std::string(1024, 'a')) + "\"";
  EXPECT_EQ(read_outcome<Name>(longest), "ok");
  const std::string too_long = "\"" + base64::encode(std::string(1025, 'a')) + "\"";
  EXPECT_EQ(read_outcome<Name>(too_long),
            "name longer than 1024 bytes at line 1 column " + std::to_string(too_long.size()));

  // A path is an array of names; one bad element refuses the whole path.
  Path p{Name::trusted("a"), Name::trusted("b\xFF")};
  // The byte FF is not valid UTF-8 and could not stand in a JSON string as it is; base64 carries
  // it as Yv8=.
  const std::string text = json::to_compact(p).value();
  EXPECT_EQ(text, R"(["YQ==","Yv8="])");
  EXPECT_EQ(json::read<Path>(text).value(), p);
  EXPECT_EQ(json::to_compact(Path{}).value(), "[]");
  EXPECT_EQ(read_outcome<Path>(R"(["YQ==","Lg=="])"), "`.` and `..` are not entry names at line 1 column 14");
  // A path that is absent is written as null and an empty one as [], so the two stay distinct.
  EXPECT_EQ(json::to_compact(std::optional<Path>{}).value(), "null");
  EXPECT_EQ(read_outcome<std::optional<Path>>("null"), "ok");

  // A file-system path is any string, named "path string" in refusals.
  struct Where {
    std::string path;
  };
  // The third argument picks the form of this one field, and with it the wording: a plain string
  // field would say "expected a string".
  const json::Record<Where> kWhere = json::Record<Where>("Where").required("path", &Where::path, json::fs_path);
  Where w;
  json::Reader r(R"({"path":5})");
  EXPECT_EQ(kWhere.read(r, w).error().to_string(), "invalid type: integer `5`, expected path string at line 1 column 9");
  json::Reader good(R"({"path":"/a/\u00e9"})");
  ASSERT_TRUE(kWhere.read(good, w).ok());
  EXPECT_EQ(w.path, "/a/\xc3\xa9");
}

TEST(JsonForms, ListsOfBooleans) {
  struct Flags {
    // std::vector<bool> packs its elements and hands out proxies, so no bool& can refer to one.
    // Code that fills list elements by reference would not work for this type.
    std::vector<bool> on;
  };
  const json::Record<Flags> kFlags = json::Record<Flags>("Flags").required("on", &Flags::on);
  Flags f;
  json::Reader r(R"({"on":[true,false,true]})");
  ASSERT_TRUE(kFlags.read(r, f).ok());
  EXPECT_EQ(f.on, (std::vector<bool>{true, false, true}));
  json::Writer w;
  kFlags.write(w, f);
  EXPECT_EQ(std::move(w).finish().value(), R"({"on":[true,false,true]})");
  json::Reader bad(R"({"on":[true,1]})");
  EXPECT_EQ(kFlags.read(bad, f).error().to_string(), "invalid type: integer `1`, expected a boolean at line 1 column 13");
}

TEST(JsonForms, Base64Texts) {
  // Unused low bits must be zero: g is 32 and ends Zg==, but h is 33 and leaves a stray 1 bit, so
  // Zh== is refused. A bad symbol is reported ahead of a bad length, as in Zm9v followed by an
  // exclamation mark, which also has five characters.
  const struct {
    std::string text;
    std::string expected;  // the bytes in hex, or the refusal
  } cases[] = {
      {"", ""},
      {"Zg==", "66"},
      {"Zm8=", "666f"},
      {"Zm9v", "666f6f"},
      {"+/+/", "fbffbf"},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg===", "Invalid symbol 61, offset 2."},
      {"Z", "Invalid input length: 1"},
      {"Zm9vZ", "Invalid input length: 5"},
      {"Zm9v!", "Invalid symbol 33, offset 4."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"=Zg=", "Invalid symbol 61, offset 0."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
  };
  for (const auto& c : cases) {
    // The decoder's own message has no position; the same words carry a line and column when a
    // JSON read reports them.
    auto res = base64::decode(c.text);
    if (res.ok()) {
      std::string hex;
      // The bytes are taken as unsigned because a negative char would index before the start of
      // kHex. FB gives 15 and 11, so "fb".
      for (unsigned char b : *res) {
        static constexpr char kHex[] = "0123456789abcdef";
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
      }
      EXPECT_EQ(hex, c.expected) << c.text;
    } else {
      EXPECT_EQ(res.error().message(), c.expected) << c.text;
    }
  }
  // Every byte string has exactly one text, and it reads back.
  std::string bytes;
  // Lengths 0 to 299 cover each padding case many times. As 37 is odd, n * 37 modulo 256 takes all
  // 256 byte values in the first 256 steps.
  for (int n = 0; n < 300; ++n) {
    ASSERT_EQ(base64::decode(base64::encode(bytes)).value(), bytes);
    bytes += static_cast<char>(n * 37);
  }
}

// The metadata shapes: an owner with optional names in base64, timestamps.
struct Owner {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::optional<std::string> user;
  std::optional<std::string> group;
};
// Declaration order is also the order of the array form and of the output. Each skip_if_empty
// applies to the field declared just before it and leaves an empty value out where null would
// otherwise be written.
const json::Record<Owner> kOwner = json::Record<Owner>("Owner")
                                       .required("uid", &Owner::uid)
                                       .required("gid", &Owner::gid)
                                       .defaulted("user", &Owner::user, json::base64)
                                       .skip_if_empty()
                                       .defaulted("group", &Owner::group, json::base64)
                                       .skip_if_empty();
// The pair stands in the namespace of Owner so that argument-dependent lookup can find it from the
// json templates.
Result<void> json_read(json::Reader& r, Owner& v) { return kOwner.read(r, v); }
void json_write(json::Writer& w, const Owner& v) { kOwner.write(w, v); }

struct Timestamp {
  std::int64_t sec = 0;
  // Reading checks the u32 range and nothing narrower, so 1000000000 is accepted.
  std::uint32_t nsec = 0;
};
const json::Record<Timestamp> kTimestamp =
    json::Record<Timestamp>("Timestamp").required("sec", &Timestamp::sec).required("nsec", &Timestamp::nsec);
Result<void> json_read(json::Reader& r, Timestamp& v) { return kTimestamp.read(r, v); }
void json_write(json::Writer& w, const Timestamp& v) { kTimestamp.write(w, v); }

TEST(JsonForms, OwnersAndTimestamps) {
  // The array form may stop before the defaulted fields, so [1,2] is enough, but [1] lacks gid.
  // The message still names all 4 declared elements. A missing field is reported at the closing
  // brace.
  const struct {
    std::string input;
    std::string expected;
  } owners[] = {
      {R"({"uid":1,"gid":2})", "ok"},
      {R"({"uid":1,"gid":2,"user":null})", "ok"},
      {R"([1,2])", "ok"},
      {R"([1])", "invalid length 1, expected struct Owner with 4 elements at line 1 column 3"},
      {R"({"uid":1})", "missing field `gid` at line 1 column 9"},
      {R"({"uid":1,"gid":2,"user":"cm9vdA=="})", "ok"},
      {R"({"uid":1,"gid":2,"user":"cm9vdA"})", "Invalid padding at line 1 column 32"},
  };
  for (const auto& c : owners) EXPECT_EQ(read_outcome<Owner>(c.input), c.expected) << c.input;
  auto o = json::read<Owner>(R"({"uid":1,"gid":2,"user":"cm9vdA==","group":"/w=="})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->user, "root");
  EXPECT_EQ(o->group, "\xFF");  // bytes that are not UTF-8 are fine
  EXPECT_EQ(json::to_compact(*o).value(), R"({"uid":1,"gid":2,"user":"cm9vdA==","group":"/w=="})");
  EXPECT_EQ(json::to_compact(Owner{1, 2, {}, {}}).value(), R"({"uid":1,"gid":2})");

  // An integer outside the range is an invalid value, while a fraction is an invalid type. The
  // unknown key "secs" is skipped, so the error names the missing "sec".
  const struct {
    std::string input;
    std::string expected;
  } times[] = {
      {R"({"sec":-1,"nsec":0})", "ok"},
      {R"({"sec":0,"nsec":1000000000})", "ok"},
      {R"({"sec":0,"nsec":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {R"({"sec":1.5,"nsec":0})", "invalid type: floating point `1.5`, expected i64 at line 1 column 10"},
      {R"({"secs":1,"nsec":0})", "missing field `sec` at line 1 column 19"},
      {R"([1])", "invalid length 1, expected struct Timestamp with 2 elements at line 1 column 3"},
  };
  for (const auto& c : times) EXPECT_EQ(read_outcome<Timestamp>(c.input), c.expected) << c.input;
  EXPECT_EQ(read_outcome<std::optional<Timestamp>>("null"), "ok");
  EXPECT_EQ(json::to_compact(json::read<Timestamp>("[-5,7]").value()).value(), R"({"sec":-5,"nsec":7})");
}

TEST(JsonForms, USizeNamesItsType) {
  struct Pos {
    std::uint64_t at = 0;
  };
  // The usize form changes the type named in the message; a std::uint64_t without it is reported
  // as u64.
  static const json::Record<Pos> kPos = json::Record<Pos>("Pos").required("at", &Pos::at, json::usize);
  json::Reader r(R"({"at":-1})");
  Pos p;
  EXPECT_EQ(kPos.read(r, p).error().to_string(), "invalid value: integer `-1`, expected usize at line 1 column 8");
}

TEST(JsonForms, PairsAndMaps) {
  using Pair = std::pair<std::string, std::uint32_t>;
  // A surplus element is reported where it starts, column 8 for the 2. A map is refused before its
  // brace is consumed, hence column 0.
  const struct {
    std::string input;
    std::string expected;
  } pairs[] = {
      {R"(["a",1])", "ok"},
      {R"(["a"])", "invalid length 1, expected a tuple of size 2 at line 1 column 5"},
      {"[]", "invalid length 0, expected a tuple of size 2 at line 1 column 2"},
      {R"(["a",1,2])", "trailing characters at line 1 column 8"},
      {R"({"a":1})", "invalid type: map, expected a tuple of size 2 at line 1 column 0"},
  };
  for (const auto& c : pairs) EXPECT_EQ(read_outcome<Pair>(c.input), c.expected) << c.input;
  EXPECT_EQ(json::to_compact(Pair{"a", 1}).value(), R"(["a",1])");

  using Map = std::map<std::string, std::uint64_t>;
  // A repeated map key is accepted and the last value wins, so b is 3; a record refuses a repeated
  // field. Output follows the sorted order of std::map, not the input.
  auto m = json::read<Map>(R"({"b":2,"a":1,"b":3})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (Map{{"a", 1}, {"b", 3}}));
  EXPECT_EQ(json::to_compact(*m).value(), R"({"a":1,"b":3})");
  EXPECT_EQ(read_outcome<Map>("[]"), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(read_outcome<Map>(R"({"a":-1})"), "invalid value: integer `-1`, expected u64 at line 1 column 7");
}

}  // namespace
}  // namespace tovik::jsonformstest
