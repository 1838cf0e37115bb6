// The reader's acceptance rules, messages and positions, on small records
// declared the way the rest of the system declares its own.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/json/json.h"
#include "protocol/json_testutil.h"

namespace tovik::jsontest {
namespace {

// The types below are small records and enumerations, each tied to a constant table by a json_read
// and json_write pair in the same namespace, which is how json::read and json::to_compact come to
// handle them. The tests then compare results, or whole error texts with their positions. Ticket
// has two required strings and serves the cases about syntax, skipped members and positions.
struct Ticket {
  std::string ticket;
  std::string url;
};
// Messages quote the name given here, SignInTicket, and not the C++ type. The order of the fields
// fixes both the array form, ["t","u"], and the order of the output.
const json::Record<Ticket> kTicket =
    json::Record<Ticket>("SignInTicket").required("ticket", &Ticket::ticket).required("url", &Ticket::url);
Result<void> json_read(json::Reader& r, Ticket& v) { return kTicket.read(r, v); }
void json_write(json::Writer& w, const Ticket& v) { kTicket.write(w, v); }

struct Counts {
  std::uint64_t a = 0;
  std::uint32_t b = 0;
  std::int64_t c = 0;
  bool flag = false;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  // A document that leaves this out gets the 7 declared in kCounts, while a Counts built in code
  // starts at 0. The two differ so that a test can tell which one was used.
  std::uint64_t later = 0;
};
// In an object only "a" must be present. An optional field takes null, whereas "flag" and "tags"
// refuse it: a default stands in for a missing member, not for a null one. Without skip_if_empty,
// an empty note is written as null.
const json::Record<Counts> kCounts = json::Record<Counts>("Counts")
                                         .required("a", &Counts::a)
                                         .defaulted("b", &Counts::b)
                                         .defaulted("c", &Counts::c)
                                         .defaulted("flag", &Counts::flag)
                                         .optional("note", &Counts::note)
                                         .defaulted("tags", &Counts::tags)
                                         .defaulted("later", &Counts::later, 7u);
Result<void> json_read(json::Reader& r, Counts& v) { return kCounts.read(r, v); }
void json_write(json::Writer& w, const Counts& v) { kCounts.write(w, v); }

struct WithAccess {
  // The enumeration sits inside a record so that the tests also see its positions as a member
  // value.
  Access access = Access::Read;
};
const json::Record<WithAccess> kWithAccess =
    json::Record<WithAccess>("WithAccess").required("access", &WithAccess::access);
Result<void> json_read(json::Reader& r, WithAccess& v) { return kWithAccess.read(r, v); }
void json_write(json::Writer& w, const WithAccess& v) { kWithAccess.write(w, v); }

enum class Two { Yes, No };
// Two words are enough to bring out the shorter message, "expected `yes` or `no`"; the three of
// Access give "expected one of".
const json::Enum<Two> kTwo({{Two::Yes, "yes"}, {Two::No, "no"}});
Result<void> json_read(json::Reader& r, Two& v) { return kTwo.read(r, v); }
void json_write(json::Writer& w, const Two& v) { kTwo.write(w, v); }

// A lenient enumeration: any other word is "other".
enum class Mood { Calm, Busy, Other };
// The second argument is the value that unknown words fall back to, and passing it is what makes
// the enumeration lenient. Two has no such argument and refuses them.
const json::Enum<Mood> kMood({{Mood::Calm, "calm"}, {Mood::Busy, "busy"}, {Mood::Other, "other"}}, Mood::Other);
Result<void> json_read(json::Reader& r, Mood& v) { return kMood.read(r, v); }
void json_write(json::Writer& w, const Mood& v) { kMood.write(w, v); }

struct Case {
  std::string input;
  std::string expected;  // "ok" or the whole error text
};

// A wrong scalar is reported at its last byte, so 1.5 starting at column 11 gives 13. A wrong
// array or object is reported just before its bracket, at column 10. Broken syntax points at the
// byte that does not fit, and an early end at the last byte read. A newline moves to the next line
// and column 0, which is where the control character case lands.
TEST(JsonReader, DocumentLevelMessagesAndPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n  ", "EOF while parsing a value at line 2 column 2"},
      {R"({"ticket":"t","url":"u"})", "ok"},
      {"{\"ticket\":\"t\",\"url\":\"u\"}\n", "ok"},
      {R"({"ticket":"tx","url":"urlxy"}x)", "trailing characters at line 1 column 30"},
      {"{}", "missing field `ticket` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct SignInTicket with 2 elements at line 1 column 2"},
      {R"(["t"])", "invalid length 1, expected struct SignInTicket with 2 elements at line 1 column 5"},
      {R"(["t","u"])", "ok"},
      {R"(["t","u","v"])", "trailing characters at line 1 column 10"},
      {R"(["t","u",])", "trailing comma at line 1 column 10"},
      {R"({"Ticket":"t","url":"u"})", "missing field `ticket` at line 1 column 24"},
      {R"({"ticke\u0074":"t","url":"u"})", "ok"},
      {R"({"ticket":"t","ticket":"t","url":"u"})", "duplicate field `ticket` at line 1 column 22"},
      {R"({"x":1,"x":2,"ticket":"t","url":"u"})", "ok"},
      {R"({"x":[1,{"y":tru}],"ticket":"t","url":"u"})", "expected ident at line 1 column 17"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"null", "invalid type: null, expected struct SignInTicket at line 1 column 4"},
      {R"("x")", "invalid type: string \"x\", expected struct SignInTicket at line 1 column 3"},
      {"12", "invalid type: integer `12`, expected struct SignInTicket at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"ticket")", "EOF while parsing an object at line 1 column 9"},
      {R"({"ticket":)", "EOF while parsing a value at line 1 column 10"},
      {R"({"ticket":"t",)", "EOF while parsing a value at line 1 column 14"},
      {R"({"ticket" "t"})", "expected `:` at line 1 column 11"},
      {R"({"ticket":"t" "url":"u"})", "expected `,` or `}` at line 1 column 15"},
      {R"({"ticket":"t",})", "trailing comma at line 1 column 15"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {"{\"ticket\":\"t\nx\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"ticket":"t\q"})", "invalid escape at line 1 column 14"},
      {R"({"ticket":"t\u12G4"})", "invalid escape at line 1 column 17"},
      // A digit that is not hex is pointed at, wherever it stands.
      {"\"\\u\xfa" "030\"", "invalid escape at line 1 column 4"},
      {"\"\\u0\xfa" "30\"", "invalid escape at line 1 column 5"},
      {"\"\\u03\xfa" "0\"", "invalid escape at line 1 column 6"},
      {"\"\\u030\xfa\"", "invalid escape at line 1 column 7"},
      {"\"\\u0\"", "EOF while parsing a string at line 1 column 5"},
      {R"({"skipped":"\u0G00","ticket":"t","url":"u"})", "invalid escape at line 1 column 16"},
      {R"({"ticket":"\ud800"})", "unexpected end of hex escape at line 1 column 18"},
      {R"({"ticket":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 23"},
      {R"({"ticket":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 17"},
      {R"({"ticket":"abc)", "EOF while parsing a string at line 1 column 14"},
      {"{\"ticket\":\"\xFF\"}", "invalid unicode code point at line 1 column 13"},
      {"{\"url\":\"u\",\n \"ticket\": 5}", "invalid type: integer `5`, expected a string at line 2 column 12"},
      {R"({"ticket":[],"url":"u"})", "invalid type: sequence, expected a string at line 1 column 10"},
      {R"({"ticket":{},"url":"u"})", "invalid type: map, expected a string at line 1 column 10"},
      {R"({"ticket":null,"url":"u"})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"ticket":true,"url":"u"})", "invalid type: boolean `true`, expected a string at line 1 column 14"},
      {R"({"ticket":1.5,"url":"u"})", "invalid type: floating point `1.5`, expected a string at line 1 column 13"},
      {R"({"ticket":-,"url":"u"})", "invalid number at line 1 column 12"},
      {R"({"ticket":01,"url":"u"})", "invalid number at line 1 column 12"},
      {R"({"ticket":1.,"url":"u"})", "invalid number at line 1 column 13"},
      {R"({"ticket":1e999,"url":"u"})", "number out of range at line 1 column 15"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_outcome<Ticket>(c.input), c.expected) << c.input;
}

// An integer that fits 64 bits but not the field is an invalid value: 4294967296 is one past u32,
// and 9223372036854775808 one past i64. From 18446744073709551616 on, a number becomes floating
// point and so an invalid type. The same goes for 1e2, although it is whole, and for -0, which
// keeps its sign as -0.0.
TEST(JsonReader, IntegersBooleansListsAndDefaults) {
  // For arrays, the length in the message is the index of the first absent field that has no
  // default, not the number of elements. [1] fills "a", lets "b", "c" and "flag" default, and
  // stops at "note", hence 4. An optional field may be missing from an object but must hold its
  // place in an array, so five elements suffice and four do not.
  const Case cases[] = {
      {R"({"a":1})", "ok"},
      {R"({"a":18446744073709551615})", "ok"},
      {R"({"a":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 25"},
      {R"({"a":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 8"},
      {R"({"a":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 8"},
      {R"({"a":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {R"({"a":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 7"},
      {R"({"a":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 8"},
      {R"({"a":1,"b":4294967295})", "ok"},
      {R"({"a":1,"b":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"a":1,"c":-9223372036854775808})", "ok"},
      {R"({"a":1,"c":9223372036854775807})", "ok"},
      {R"({"a":1,"c":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 30"},
      {R"({"a":1,"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 15"},
      {R"({"a":1,"flag":nil})", "expected ident at line 1 column 16"},
      {R"({"a":1,"flag":null})", "invalid type: null, expected a boolean at line 1 column 18"},
      {R"({"a":1,"note":null})", "ok"},
      {R"({"a":1,"tags":null})", "invalid type: null, expected a sequence at line 1 column 18"},
      {R"({"a":1,"tags":["x" "y"]})", "expected `,` or `]` at line 1 column 20"},
      {R"({"a":1,"tags":["x",]})", "trailing comma at line 1 column 20"},
      {R"({"a":1,"tags":["x")", "EOF while parsing a list at line 1 column 18"},
      {R"({"a":1,"tags":["x",)", "EOF while parsing a value at line 1 column 19"},
      {R"([1])", "invalid length 4, expected struct Counts with 7 elements at line 1 column 3"},
      {R"([1,2,3,true,null])", "ok"},
      {R"([1,2,3,true,null,["t"],9])", "ok"},
      {R"([1,2,3,true,"n",["t"],9,0])", "trailing characters at line 1 column 25"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_outcome<Counts>(c.input), c.expected) << c.input;

  // Five elements reach as far as "note"; "tags" and "later" come from their defaults.
  auto v = json::read<Counts>(R"([5,6,-1,true,null])");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->a, 5u);
  EXPECT_EQ(v->b, 6u);
  EXPECT_EQ(v->later, 7u);  // the declared default, not the member's own
  EXPECT_FALSE(v->note);

  // Members may come in any order, and an explicit 0 must win over the default of 7.
  v = json::read<Counts>(R"({"tags":["x","y"],"note":"n","a":3,"later":0})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(v->note, "n");
  EXPECT_EQ(v->later, 0u);
}

TEST(JsonReader, PlainEnumerations) {
  // A value is either the bare word or an object with that word as its one key and null as its
  // value. Anything that opens with neither a quote nor a brace is refused at its first byte, so
  // null gives column 11 here, where a string field would report its last byte.
  const Case cases[] = {
      {R"({"access":"read"})", "ok"},
      {R"({"access":{"read":null}})", "ok"},
      {R"({"access":"admin"})",
       "unknown variant `admin`, expected one of `read`, `write`, `manage` at line 1 column 17"},
      {R"({"access":{"read":1}})", "invalid type: integer `1`, expected unit at line 1 column 19"},
      {R"({"access":{}})", "expected value at line 1 column 12"},
      {R"({"access":null})", "expected value at line 1 column 11"},
      {R"({"access":1})", "expected value at line 1 column 11"},
      {R"({"access":{"read":null,"write":null}})", "expected value at line 1 column 22"},
      {R"({"access":{"read" null}})", "expected `:` at line 1 column 19"},
      {R"({"access":{1:null}})", "key must be a string at line 1 column 12"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_outcome<WithAccess>(c.input), c.expected) << c.input;
  EXPECT_EQ(read_outcome<Two>(R"("maybe")"), "unknown variant `maybe`, expected `yes` or `no` at line 1 column 7");
  auto a = json::read<WithAccess>(R"({"access":{"manage":null}})");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->access, Access::Manage);

  // A lenient enumeration takes any word, in either form; the other
  // refusals stand.
  for (const auto& [in, mood] : std::initializer_list<std::pair<std::string, Mood>>{
           {R"("busy")", Mood::Busy}, {R"("sleepy")", Mood::Other}, {R"({"sleepy":null})", Mood::Other},
           {R"({"calm":null})", Mood::Calm}}) {
    auto m = json::read<Mood>(in);
    // The text after the assertion is evaluated on failure alone, so error() is not called on a
    // good result.
    ASSERT_TRUE(m.ok()) << in << ": " << m.error().to_string();
    EXPECT_EQ(*m, mood) << in;
  }
  EXPECT_EQ(read_outcome<Mood>("1"), "expected value at line 1 column 1");
  // The fallback covers the word and nothing else: the value beside an unknown word must still be
  // null.
  EXPECT_EQ(read_outcome<Mood>(R"({"sleepy":1})"), "invalid type: integer `1`, expected unit at line 1 column 11");
  // An unknown word is not kept, so "sleepy" read as Mood::Other would be written back as "other".
  EXPECT_EQ(json::to_compact(std::vector<Mood>{Mood::Busy, Mood::Other}).value(), R"(["busy","other"])");
}

// In an object the tag may follow the members it governs, so the variant can be unknown while they
// are being read. In an array it has to come first, and the count in messages leaves it out:
// ["file",1] has length 1 of 2.
TEST(JsonReader, InternallyTaggedUnions) {
  // Positions depend on the error. A bad tag or a second "type" is reported on the spot, and a bad
  // member value at that value, but a repeated "size" at the closing brace, column 48. Members the
  // variant does not know are ignored, so a dir may carry a target.
  const Case cases[] = {
      {R"({"type":"dir"})", "ok"},
      {R"({"type":"dir","target":"eA=="})", "ok"},
      {R"({"target":"eA==","type":"symlink"})", "ok"},
      {R"({"size":1,"manifest":"m","type":"file"})", "ok"},
      {R"(["file",1,"m"])", "ok"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"type":"fifo"})", "unknown variant `fifo`, expected one of `file`, `dir`, `symlink` at line 1 column 14"},
      {R"({"type":"dir","type":"dir"})", "duplicate field `type` at line 1 column 20"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"("dir")", "invalid type: string \"dir\", expected internally tagged enum Content at line 1 column 5"},
      {R"({"type":"file","size":1})", "missing field `manifest` at line 1 column 24"},
      {R"(["file",1])", "invalid length 1, expected struct variant Content::File with 2 elements at line 1 column 10"},
      {R"(["file",1,"m",2])", "trailing characters at line 1 column 15"},
      {R"({"type":"file","size":"x","manifest":"m"})",
       "invalid type: string \"x\", expected u64 at line 1 column 25"},
      {R"({"type":"file","size":1,"size":2,"manifest":"m"})", "duplicate field `size` at line 1 column 48"},
      {R"({"type":"symlink","target":"eA"})", "Invalid padding at line 1 column 31"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_outcome<Content>(c.input), c.expected) << c.input;

  // Here the target is met before the type, and must still be decoded from eA== to "x" once the
  // variant is known.
  auto v = json::read<Content>(R"({"target":"eA==","type":"symlink"})");
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(std::holds_alternative<Symlink>(*v));
  EXPECT_EQ(std::get<Symlink>(*v).target, "x");
}

TEST(JsonReader, NestingLimit) {
  // Gives depth opening brackets, the inner text and as many closing ones; nested(2, "1") is
  // [[1]].
  auto nested = [](int depth, const std::string& inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
  };
  // A kept value counts every level it opens.
  EXPECT_EQ(read_outcome<json::Value>(nested(127, "")), "ok");
  // 127 levels pass and the 128th bracket is refused as soon as it is met, so the column equals
  // the depth.
  EXPECT_EQ(read_outcome<json::Value>(nested(128, "")), "recursion limit exceeded at line 1 column 128");
  // The record's own object counts as one level.
  EXPECT_EQ(read_outcome<Counts>(R"({"a":1,"tags":)" + nested(1, "") + "}"), "ok");
  // A skipped member is not limited, however deep.
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  // A skip that called itself for each level would need a million stack frames here, so skipping
  // has to work without recursion.
  EXPECT_EQ(read_outcome<Ticket>(R"({"x":)" + deep + R"(,"ticket":"t","url":"u"})"), "ok");
  // Objects are tried as well because each level brings a key and a colon to get past, not just a
  // bracket.
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 200000; ++i) s += "{\"a\":";
    s += "1";
    s.append(200000, '}');
    return s;
  }();
  EXPECT_EQ(read_outcome<Ticket>(R"({"x":)" + deep_objects + R"(,"ticket":"t","url":"u"})"), "ok");
  // Having no depth limit does not relax the syntax. Five bytes and 100 open brackets come first,
  // so the comma that stands where a value should is at column 106.
  EXPECT_EQ(read_outcome<Ticket>(R"({"x":)" + std::string(100, '[') + R"(,"ticket":"t","url":"u"})"),
            "expected value at line 1 column 106");
}

TEST(JsonReader, PositionsCountLinesAndBytes) {
  EXPECT_EQ(read_outcome<Ticket>("{\n  \"ticket\": \"t\",\n  \"url\": 1\n}"),
            "invalid type: integer `1`, expected a string at line 3 column 10");
  EXPECT_EQ(read_outcome<Ticket>("{\n  \"ticket\": \"t\"\n}"), "missing field `url` at line 3 column 1");
  // Columns count bytes, not characters.
  EXPECT_EQ(read_outcome<Ticket>("{\"ticket\":\"\xC3\xA9\",\"url\":1}"),
            "invalid type: integer `1`, expected a string at line 1 column 22");
}

// What is read is written back in the same bytes, for each shape above.
TEST(JsonReader, WriteReadWriteKeepsTheBytes) {
  // Writes the value, reads it back and writes it again. Comparing the two texts means the types
  // need no equality operator, and returning the text lets the caller check its exact form too.
  auto again = [](auto value) {
    const std::string first = json::to_compact(value).value();
    auto back = json::read<decltype(value)>(first);
    EXPECT_TRUE(back.ok()) << first;
    // The prefix makes the caller's comparison fail and show the first text when the second
    // differs.
    return first == json::to_compact(*back).value() ? first : "changed: " + first;
  };
  EXPECT_EQ(again(Ticket{"t\n\"", "u"}), R"({"ticket":"t\n\"","url":"u"})");
  EXPECT_EQ(again(Counts{1, 2, -3, true, "n", {"a", "b"}, 9}),
            R"({"a":1,"b":2,"c":-3,"flag":true,"note":"n","tags":["a","b"],"later":9})");
  // Fields equal to their initial values are still written out. If a "later" of 0 were left out,
  // reading would bring it back as 7 and the second text would differ.
  EXPECT_EQ(again(Counts{}), R"({"a":0,"b":0,"c":0,"flag":false,"note":null,"tags":[],"later":0})");
  EXPECT_EQ(again(WithAccess{Access::Manage}), R"({"access":"manage"})");
  // Output uses the bare word, even though the object form can be read as well.
  EXPECT_EQ(again(Two::No), R"("no")");
  // The tag is written ahead of the variant's own members, and a Dir, with no members to write, is
  // the tag alone.
  EXPECT_EQ(again(Content{File{5, "m"}}), R"({"type":"file","size":5,"manifest":"m"})");
  EXPECT_EQ(again(Content{Dir{}}), R"({"type":"dir"})");
  EXPECT_EQ(again(Content{Symlink{"x"}}), R"({"type":"symlink","target":"eA=="})");
}

}  // namespace
}  // namespace tovik::jsontest
