// Tagged unions: members held until the tag is known and read again by the
// rules for held values; the adjacently tagged form.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "protocol/json/json.h"
#include "protocol/json_testutil.h"

namespace tovik::jsontest {
namespace {

// Struct variant of Op. With an enumeration and a nested union as members, it makes a held value
// go through both kinds of decoding.
struct Create {
  Access access = Access::Read;
  Content content;
  // Left out of the output when unset, yet it keeps its place in the array form:
  // ["create","read",{"type":"dir"},null] needs the null to reach three elements.
  std::optional<std::uint32_t> mode;
};
struct Note {
  std::string text;
};
using Op = std::variant<Create, Note>;
Result<void> json_read(json::Reader& r, Op& v);
void json_write(json::Writer& w, const Op& v);

// The order of declaration is the order of writing and also that of the array form, so moving a
// member changes what an array means. skip_if_empty acts on the member declared just before it,
// here mode.
const json::Record<Create> kCreate = json::Record<Create>("Create")
                                         .required("access", &Create::access)
                                         .required("content", &Create::content)
                                         .optional("mode", &Create::mode)
                                         .skip_if_empty();
const json::Record<Note> kNote = json::Record<Note>("Note").required("text", &Note::text);
// An array that is too short is reported as struct variant Op::Create for the first and as struct
// Note for the second. In both, the length counts the elements after the tag, so ["note"] has
// length 0.
const json::Tagged<Op> kOp =
    json::Tagged<Op>("Op", "op").variant<Create>("create", kCreate).newtype<Note>("note", kNote);
Result<void> json_read(json::Reader& r, Op& v) { return kOp.read(r, v); }
void json_write(json::Writer& w, const Op& v) { kOp.write(w, v); }

// Members are held even when op comes first, which is why "access":1 reads here. The rows compare
// the whole error text, so a change in where the reader stops fails just as a change of wording
// does.
TEST(JsonUnion, HeldMembersFollowTheRulesForHeldValues) {
  const struct {
    // The column tells where reading stopped. With "access": ending at column 24, the value 3 is
    // refused at 25, 1.5 at 27 and a map with two keys at its closing brace, 50. A missing member
    // is reported at the brace that closes its object.
    std::string input;
    std::string expected;
  } cases[] = {
      {R"({"content":{"type":"dir"},"access":"read","op":"create"})", "ok"},
      {R"({"op":"create","access":{"write":null},"content":{"type":"dir"}})", "ok"},
      {R"({"op":"create","access":"write","content":{"type":1}})", "ok"},
      {R"({"op":"create","access":"write","content":["symlink","eA=="]})", "ok"},
      // A held enumeration may be its variant's position.
      {R"({"op":"create","access":1,"content":{"type":"dir"}})", "ok"},
      {R"({"op":"create","access":3,"content":{"type":"dir"}})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 25"},
      {R"({"op":"create","access":-1,"content":{"type":"dir"}})",
       "invalid type: integer `-1`, expected variant identifier at line 1 column 26"},
      {R"({"op":"create","access":1.5,"content":{"type":"dir"}})",
       "invalid type: floating point `1.5`, expected variant identifier at line 1 column 27"},
      {R"({"op":"create","access":true,"content":{"type":"dir"}})",
       "invalid type: boolean `true`, expected string or map at line 1 column 28"},
      {R"({"op":"create","access":null,"content":{"type":"dir"}})",
       "invalid type: null, expected string or map at line 1 column 28"},
      {R"({"op":"create","access":{},"content":{"type":"dir"}})",
       "invalid value: map, expected map with a single key at line 1 column 26"},
      {R"({"op":"create","access":{"read":null,"write":null},"content":{"type":"dir"}})",
       "invalid value: map, expected map with a single key at line 1 column 50"},
      {R"({"op":"create","access":{"read":2},"content":{"type":"dir"}})",
       "invalid type: integer `2`, expected unit at line 1 column 33"},
      {R"({"op":"create","access":"admin","content":{"type":"dir"}})",
       "unknown variant `admin`, expected one of `read`, `write`, `manage` at line 1 column 31"},
      {R"({"op":"create","access":"read","content":{"type":3}})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 50"},
      {R"({"op":"create","access":"read","content":{"type":-1}})",
       "invalid type: integer `-1`, expected variant identifier at line 1 column 51"},
      {R"({"op":"create","access":"read","content":{"type":"file","size":1}})",
       "missing field `manifest` at line 1 column 65"},
      {R"({"op":"create","access":"read"})", "missing field `content` at line 1 column 31"},
      {R"({"op":0,"text":"t"})", "invalid type: integer `0`, expected variant identifier at line 1 column 7"},
      {R"({"op":"note","text":"t","extra":[1,{"a":null}]})", "ok"},
      {R"({"op":"note","text":"t","extra":[1,{"a":nul}]})", "expected ident at line 1 column 44"},
      {R"({"op":"note","text":"t","extra":"\ud800"})", "unexpected end of hex escape at line 1 column 40"},
      {R"({"op":"note","text":"t","extra":1e999})", "number out of range at line 1 column 37"},
      {R"({"op":"note"})", "missing field `text` at line 1 column 13"},
      {R"(["note","t"])", "ok"},
      {R"(["note"])", "invalid length 0, expected struct Note with 1 element at line 1 column 8"},
      {R"(["create","read",{"type":"dir"}])",
       "invalid length 2, expected struct variant Op::Create with 3 elements at line 1 column 32"},
      {R"(["create","read",{"type":"dir"},null])", "ok"},
      {R"(["create","read",{"type":"dir"},null,5])", "trailing characters at line 1 column 38"},
      {R"({"op":"move"})", "unknown variant `move`, expected `create` or `note` at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<Op>(c.input), c.expected) << c.input;

  // Combines the loose spellings: a position for type, a one-key map for access, and op after the
  // members it governs.
  auto op = json::read<Op>(R"({"content":{"type":1},"access":{"manage":null},"mode":420,"op":"create"})");
  ASSERT_TRUE(op.ok());
  // std::get throws when another alternative is held, so this relies on the tag having selected
  // Create.
  const Create& create = std::get<Create>(*op);
  EXPECT_EQ(create.access, Access::Manage);
  EXPECT_TRUE(std::holds_alternative<Dir>(create.content));
  EXPECT_EQ(create.mode, 420u);
  // None of the input's spellings survive: the tag goes first, names replace the position and the
  // map, and the members follow in the order of kCreate.
  EXPECT_EQ(json::to_compact(*op).value(), R"({"op":"create","access":"manage","content":{"type":"dir"},"mode":420})");
  EXPECT_EQ(json::to_compact(Op{Note{"n"}}).value(), R"({"op":"note","text":"n"})");
}

TEST(JsonUnion, HeldMembersCountTowardsTheNestingLimit) {
  // Puts the nested arrays under a key that Note does not have, so the depth is met in a value no
  // member takes.
  auto with_extra = [](int depth) {
    return R"({"op":"note","text":"t","x":)" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}";
  };
  // The outer object is a level too: 126 arrays make 127 levels and read, 127 make 128 and are
  // refused. The text before the first bracket is 28 characters long, so the 127th bracket stands
  // at column 28 + 127 = 155.
  EXPECT_EQ(read_outcome<Op>(with_extra(126)), "ok");
  EXPECT_EQ(read_outcome<Op>(with_extra(127)), "recursion limit exceeded at line 1 column 155");
}

// Adjacently tagged: a newtype variant and a struct variant.
struct Parent {
  std::string name;
};
// Has no record: its JSON is a bare string, read and written by its own two functions, where
// Parent's is an object.
struct Exists {
  std::string what;
};
using Reject = std::variant<Exists, Parent>;
Result<void> json_read(json::Reader& r, Exists& v) { return r.read_string(v.what); }
void json_write(json::Writer& w, const Exists& v) { w.string(v.what); }
Result<void> json_read(json::Reader& r, Reject& v);
void json_write(json::Writer& w, const Reject& v);
const json::Record<Parent> kParent = json::Record<Parent>("Parent").required("name", &Parent::name);
// The three names are the one used in messages, the member holding the tag and the member holding
// the content. No record is given for "exists", so its content goes through the functions of
// Exists.
const json::Adjacent<Reject> kReject = json::Adjacent<Reject>("OpReject", "reject", "object")
                                           .newtype<Exists>("exists")
                                           .variant<Parent>("parent", kParent);
Result<void> json_read(json::Reader& r, Reject& v) { return kReject.read(r, v); }
void json_write(json::Writer& w, const Reject& v) { kReject.write(w, v); }

TEST(JsonUnion, AdjacentlyTagged) {
  // A content that comes before its tag is held together with its position:
  // {"object":5,"reject":"exists"} is refused at column 11, where the 5 stands. A repeated key is
  // refused at the key, before its value is looked at.
  const struct {
    std::string input;
    // The length counts the tag here, so ["exists"] has length 1, unlike the arrays of Op. When
    // both members are absent, as in {}, the tag is the one reported.
    std::string expected;
  } cases[] = {
      {R"({"reject":"exists","object":"x"})", "ok"},
      {R"({"object":"x","reject":"exists"})", "ok"},
      {R"({"x":[1],"reject":"exists","y":{},"object":"x","z":null})", "ok"},
      {R"(["exists","x"])", "ok"},
      {R"({"reject":"parent","object":{"name":"n"}})", "ok"},
      {R"({"object":{"name":"n"},"reject":"parent"})", "ok"},
      {R"({"reject":"exists"})", "missing field `object` at line 1 column 19"},
      {R"({"object":"x"})", "missing field `reject` at line 1 column 14"},
      {"{}", "missing field `reject` at line 1 column 2"},
      {R"({"reject":"exists","reject":"exists","object":"x"})", "duplicate field `reject` at line 1 column 27"},
      {R"({"reject":"exists","object":"x","object":"y"})", "duplicate field `object` at line 1 column 40"},
      {R"({"reject":"nope","object":1})", "unknown variant `nope`, expected `exists` or `parent` at line 1 column 16"},
      {R"("x")", "invalid type: string \"x\", expected adjacently tagged enum OpReject at line 1 column 3"},
      {"[]", "invalid length 0, expected adjacently tagged enum OpReject at line 1 column 2"},
      {R"(["exists"])", "invalid length 1, expected adjacently tagged enum OpReject at line 1 column 10"},
      {R"(["exists","x","y"])", "trailing characters at line 1 column 15"},
      {R"({"reject":"parent","object":{}})", "missing field `name` at line 1 column 30"},
      {R"({"reject":"parent","object":[]})",
       "invalid length 0, expected struct variant OpReject::Parent with 1 element at line 1 column 30"},
      {R"({"object":5,"reject":"exists"})", "invalid type: integer `5`, expected a string at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<Reject>(c.input), c.expected) << c.input;

  // The object is held until reject names Parent; writing then puts the tag back in front.
  auto r = json::read<Reject>(R"({"object":{"name":"n"},"reject":"parent"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<Parent>(*r).name, "n");
  EXPECT_EQ(json::to_compact(*r).value(), R"({"reject":"parent","object":{"name":"n"}})");
  EXPECT_EQ(json::to_compact(Reject{Exists{"e"}}).value(), R"({"reject":"exists","object":"e"})");
}

}  // namespace
}  // namespace tovik::jsontest
