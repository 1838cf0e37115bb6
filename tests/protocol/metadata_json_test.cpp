/*
 * Fixes the JSON form of Metadata from both sides: to_json gives one exact text per value, while
 * from_json accepts looser spellings and refuses malformed ones with a known message. The table
 * tests send accepted texts through read_ok and write them again, which shows how reading
 * normalises them, and send refused ones through expect_refused. Owner, record and stream names
 * travel as base64, since they may hold bytes that are not valid UTF-8. The last test drives the
 * same round trip with random values.
 */
#include "protocol/metadata_json.h"

#include <random>

#include <gtest/gtest.h>

namespace tovik {
namespace {

namespace md = protocol::metadata;

const std::string kMtime0 = R"("mtime":{"sec":0,"nsec":0})";

// Uses EXPECT because ASSERT needs a function returning void. After a failure it hands back a
// default Metadata, so the caller can go on without dereferencing an error.
Metadata read_ok(std::string_view text) {
  auto r = md::from_json(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? *r : Metadata{};
}

// ASSERT_FALSE leaves only this helper, so a loop over cases goes on with the next one. The
// message is matched by its beginning, which leaves room for text after it.
void expect_refused(std::string_view text, std::string_view message) {
  auto r = md::from_json(text);
  ASSERT_FALSE(r.ok()) << text;
  EXPECT_TRUE(r.error().message().starts_with(message)) << text << " gave " << r.error().message();
}

TEST(MetadataJson, ExampleRoundTripsByteForByte) {
  const std::string text =
      R"({"mode":420,"owner":{"uid":501,"gid":20},"mtime":{"sec":5,"nsec":7},"time_precision_ns":1})";
  Metadata m;
  m.mode = 420;
  // The two absent names, like the unset btime, leave no key at all, while time_precision_ns is
  // written even at its default of 1.
  m.owner = Owner{501, 20, std::nullopt, std::nullopt};
  m.mtime = {5, 7};
  EXPECT_EQ(md::to_json(m), text);
  EXPECT_EQ(read_ok(text), m);
}

TEST(MetadataJson, EveryMemberInItsPlace) {
  Metadata m;
  // Octal 04755 is 4*512 + 7*64 + 5*8 + 5 = 2541, the decimal form expected in the text.
  m.mode = 04755;
  // The single byte 0xff is not valid UTF-8, yet it must survive: it becomes "/w==" in base64, and
  // "staff" becomes "c3RhZmY=".
  m.owner = Owner{0, 4294967295u, std::string("\xff"), std::string("staff")};
  m.mtime = {-1, 999999999};
  // The smallest 64-bit value is spelled as a subtraction because 9223372036854775808 does not fit
  // a signed literal before the minus applies. An nsec beyond 999999999 is carried unchanged, so
  // it is not held to less than a second.
  m.btime = Timestamp{-9223372036854775807 - 1, 4294967295u};
  m.time_precision_ns = 2000000000;
  // Records go in with macos.xattr first but come out sorted by key, linux.xattr first. The
  // streams below keep the order they were pushed in, so z.ns stays ahead of a.ns.
  m.records[{"macos.xattr", "b"}] = "";
  m.records[{"linux.xattr", "a"}] = "v";
  m.streams.push_back({"z.ns", "s2", Hash::of("2")});
  m.streams.push_back({"a.ns", "s1", Hash::of("1")});
  // An unknown member holds JSON text, not a plain string, so it is written without quotes around
  // it; it follows the known members.
  m.unknown["future"] = "[1,\"x\"]";
  const std::string text =
      R"({"mode":2541,"owner":{"uid":0,"gid":4294967295,"user":"/w==","group":"c3RhZmY="},)"
      R"("mtime":{"sec":-1,"nsec":999999999},"btime":{"sec":-9223372036854775808,"nsec":4294967295},)"
      R"("time_precision_ns":2000000000,)"
      R"("records":[{"ns":"linux.xattr","name":"YQ==","value":"dg=="},{"ns":"macos.xattr","name":"Yg==","value":""}],)"
      R"("streams":[{"ns":"z.ns","name":"czI=","manifest":")" + Hash::of("2").to_string() +
      R"("},{"ns":"a.ns","name":"czE=","manifest":")" + Hash::of("1").to_string() +
      R"("}],"future":[1,"x"]})";
  EXPECT_EQ(md::to_json(m), text);
  EXPECT_EQ(read_ok(text), m);
  std::string appended = "prefix";
  md::append_json(appended, m);
  EXPECT_EQ(appended, "prefix" + text);
}

TEST(MetadataJson, ReadingNormalises) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // An array stands for an object with its fields in order, and owner may stop after gid. The
  // unknown key inside btime is dropped, but those at the top level are kept and sorted at every
  // depth. A repeated record key keeps its last value: "Yg==" under macos.xattr comes with "MQ=="
  // and then "Mw==", and only "Mw==" remains. "macos" sorts before "macos.xattr" because a prefix
  // comes first.
  const std::vector<Case> cases = {
      {"defaults", R"({"mode":420,)" + kMtime0 + "}",
       R"({"mode":420,)" + kMtime0 + R"(,"time_precision_ns":1})"},
      {"null owner and btime", R"({"owner":null,"btime":null,"mode":1,)" + kMtime0 + "}",
       R"({"mode":1,)" + kMtime0 + R"(,"time_precision_ns":1})"},
      {"null names", R"({"mode":1,"owner":{"uid":1,"gid":2,"user":null,"group":null},)" + kMtime0 + "}",
       R"({"mode":1,"owner":{"uid":1,"gid":2},)" + kMtime0 + R"(,"time_precision_ns":1})"},
      {"inner forms: arrays and skipped keys",
       R"({"mode":1,"owner":[1,2],"mtime":[3,4],"btime":{"sec":5,"nsec":6,"extra":{"a":[]}}})",
       R"({"mode":1,"owner":{"uid":1,"gid":2},"mtime":{"sec":3,"nsec":4},"btime":{"sec":5,"nsec":6},"time_precision_ns":1})"},
      {"records sorted, the later of one key staying",
       R"({"mode":1,)" + kMtime0 +
           R"(,"records":[{"ns":"macos.xattr","name":"Yg==","value":"MQ=="},["linux.xattr","YQ==","Mg=="],)"
           R"({"ns":"macos","name":"eg==","value":""},{"value":"Mw==","ns":"macos.xattr","name":"Yg=="}]})",
       R"({"mode":1,)" + kMtime0 +
           R"(,"time_precision_ns":1,"records":[{"ns":"linux.xattr","name":"YQ==","value":"Mg=="},)"
           R"({"ns":"macos","name":"eg==","value":""},{"ns":"macos.xattr","name":"Yg==","value":"Mw=="}]})"},
      {"empty lists are left out", R"({"mode":1,)" + kMtime0 + R"(,"records":[],"streams":[]})",
       R"({"mode":1,)" + kMtime0 + R"(,"time_precision_ns":1})"},
      {"further members sorted deeply, after the known ones",
       R"({"zeta":{"b":1,"a":[{"d":2,"c":1}]},"mode":1,"alpha":true,)" + kMtime0 + "}",
       R"({"mode":1,)" + kMtime0 + R"(,"time_precision_ns":1,"alpha":true,"zeta":{"a":[{"c":1,"d":2}],"b":1}})"},
      {"a further member given twice keeps its last value",
       R"({"x":1,"mode":1,"x":{"k":"v"},)" + kMtime0 + "}",
       R"({"mode":1,)" + kMtime0 + R"(,"time_precision_ns":1,"x":{"k":"v"}})"},
      {"numbers, strings and nulls of further members",
       R"({"mode":1,)" + kMtime0 + R"(,"n":[-5,18446744073709551615,1.5,null,"\u00e9\n"]})",
       R"({"mode":1,)" + kMtime0 + R"(,"time_precision_ns":1,"n":[-5,18446744073709551615,1.5,null,"é\n"]})"},
  };
  for (const Case& c : cases) {
    const Metadata m = read_ok(c.in);
    EXPECT_EQ(md::to_json(m), c.out) << c.what;
    EXPECT_EQ(read_ok(c.out), m) << c.what;
  }
}

TEST(MetadataJson, Refusals) {
  struct Case {
    std::string in;
    const char* message;
  };
  // A repeated known field is an error, unlike a repeated further member, where the last value
  // wins. Null is accepted for owner and btime but refused for records, streams and
  // time_precision_ns, which may only be left out. A whole number out of range, such as 4294967296
  // for a u32, is an invalid value, while 1.5 is an invalid type. Base64 must carry its padding,
  // so "YWJjZA" without its "==" is refused.
  const std::vector<Case> cases = {
      {"{" + kMtime0 + "}", "missing field `mode`"},
      {"{}", "missing field `mode`"},
      {R"({"mode":1})", "missing field `mtime`"},
      {R"({"mode":1,"mode":2,)" + kMtime0 + "}", "duplicate field `mode`"},
      {R"([420,{"sec":0,"nsec":0}])", "invalid type: sequence, expected struct Metadata"},
      {R"("x")", "invalid type: string \"x\", expected struct Metadata"},
      // Only the message's own expectation names the metadata; a quoted text
      // or a nested record's message stays as it is.
      {R"("q, expected a map")", "invalid type: string \"q, expected a map\", expected struct Metadata"},
      {R"({"mode":1,"mtime":"x, expected a map"})",
       "invalid type: string \"x, expected a map\", expected struct Timestamp"},
      {R"({"mode":1,)" + kMtime0 + R"(,"records":null})", "invalid type: null, expected a sequence"},
      {R"({"mode":1,)" + kMtime0 + R"(,"streams":null})", "invalid type: null, expected a sequence"},
      {R"({"mode":1,)" + kMtime0 + R"(,"time_precision_ns":null})", "invalid type: null, expected u32"},
      {R"({"mode":-1,)" + kMtime0 + "}", "invalid value: integer `-1`, expected u32"},
      {R"({"mode":1,"mtime":{"sec":0,"nsec":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"mode":1,"mtime":{"sec":0,"nsec":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"mode":1,"mtime":{"sec":1.5,"nsec":0}})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"mode":1,"mtime":{"sec":0}})", "missing field `nsec`"},
      {R"({"mode":1,"mtime":{"secs":0,"nsec":0}})", "missing field `sec`"},
      {R"({"mode":1,"mtime":{"sec":0,"nsec":0,"sec":1}})", "duplicate field `sec`"},
      {R"({"mode":1,"mtime":[0]})", "invalid length 1, expected struct Timestamp with 2 elements"},
      {R"({"mode":1,"owner":{"uid":1},)" + kMtime0 + "}", "missing field `gid`"},
      {R"({"mode":1,"owner":[1],)" + kMtime0 + "}", "invalid length 1, expected struct Owner with 4 elements"},
      {R"({"mode":1,"owner":{"uid":1,"gid":2,"user":"YWJjZA"},)" + kMtime0 + "}", "Invalid padding"},
      {R"({"mode":1,)" + kMtime0 + R"(,"records":[{"ns":"a","name":"YQ=="}]})", "missing field `value`"},
      {R"({"mode":1,)" + kMtime0 + R"(,"records":[["a","YQ=="]]})",
       "invalid length 2, expected struct RecordWire with 3 elements"},
      {R"({"mode":1,)" + kMtime0 + R"(,"records":[{"ns":"a","name":"YQ","value":""}]})", "Invalid padding"},
      {R"({"mode":1,)" + kMtime0 + R"(,"streams":[{"ns":"a","name":"","manifest":"00"}]})",
       "Invalid string length"},
      {R"({"mode":1,)" + kMtime0 + R"(,"streams":[["a",""]]})",
       "invalid length 2, expected struct NamedStream with 3 elements"},
      {R"({"mode":1,)" + kMtime0 + "} {}", "trailing characters"},
  };
  for (const Case& c : cases) expect_refused(c.in, c.message);
}

TEST(MetadataJson, Timestamps) {
  EXPECT_EQ(md::to_json(Timestamp{-1, 0}), R"({"sec":-1,"nsec":0})");
  auto t = md::timestamp_from_json(R"({"nsec":5,"sec":-1,"x":"y"})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, (Timestamp{-1, 5}));
  // The option readers give two answers: ok() says whether the text parsed, and the optional
  // inside is empty for null. Null is therefore a success here.
  auto none = md::timestamp_from_json_option("null");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  auto some = md::timestamp_from_json_option("[7,8]");
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(*some, (Timestamp{7, 8}));
  auto no_meta = md::from_json_option(" null ");
  ASSERT_TRUE(no_meta.ok());
  EXPECT_FALSE(*no_meta);
}

// Random values survive writing and reading, and their text is stable.
TEST(MetadataJson, RandomValuesRoundTrip) {
  // A fixed seed repeats the same values on each run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  // Gives 0 to max bytes of any value, invalid UTF-8 included, which the base64 members have to
  // carry.
  auto bytes = [&](std::size_t max) {
    std::string s(rng() % (max + 1), '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  for (int i = 0; i < 300; ++i) {
    Metadata m;
    m.mode = static_cast<std::uint32_t>(rng());
    if (rng() % 2) m.owner = Owner{static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng()),
                                   rng() % 2 ? std::optional(bytes(8)) : std::nullopt,
                                   rng() % 2 ? std::optional(bytes(8)) : std::nullopt};
    m.mtime = {static_cast<std::int64_t>(rng()), static_cast<std::uint32_t>(rng())};
    if (rng() % 2) m.btime = Timestamp{static_cast<std::int64_t>(rng()), static_cast<std::uint32_t>(rng())};
    m.time_precision_ns = static_cast<std::uint32_t>(rng());
    // n is drawn once, giving up to three records; equal random keys overwrite each other, so the
    // map can end up smaller.
    for (std::size_t n = rng() % 4; n > 0; --n)
      m.records[{rng() % 2 ? "macos.xattr" : "other", bytes(6)}] = bytes(20);
    for (std::size_t n = rng() % 3; n > 0; --n) m.streams.push_back({"ns", bytes(4), Hash::of(bytes(4))});
    const std::string text = md::to_json(m);
    auto back = md::from_json(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, m) << text;
    EXPECT_EQ(md::to_json(*back), text);
  }
}

}  // namespace
}  // namespace tovik
