/*
 * Checks the JSON form of operations, of the contents they carry, of object kinds and of rejects.
 * The first test expects texts in the written form back byte for byte; the second feeds looser
 * texts and compares them with the normal form they settle into. Operations are told apart by the
 * "op" member, contents by "type" and rejects by "reject", and in an object the tag may stand
 * anywhere among the members. The last test sends random operations through the same round trip.
 */
#include "protocol/ops_json.h"

#include <random>

#include <gtest/gtest.h>

#include "protocol/json/json.h"

namespace tovik {
namespace {

const std::string kId1 = "00000000000000000000000000000001";
const std::string kId2 = "00000000000000000000000000000002";
const std::string kRev = "0000000000000000000000000000000a";
const std::string kHash = Hash::of("m").to_string();
// Already in normal form: time_precision_ns is spelled out because writing adds it, and the byte
// comparison would fail without it.
const std::string kMeta = R"({"mode":420,"mtime":{"sec":5,"nsec":7},"time_precision_ns":1})";
const std::string kLinkA = R"({"parent":")" + kId1 + R"(","name":"YQ=="})";  // "a" in object 1

// Adds quotes without escaping, which is enough for hex ids but not for text holding quotes or
// backslashes.
std::string q(const std::string& s) { return "\"" + s + "\""; }

void expect_refused(Result<Op> r, std::string_view text, std::string_view message) {
  ASSERT_FALSE(r.ok()) << text;
  EXPECT_TRUE(r.error().message().starts_with(message)) << text << " gave " << r.error().message();
}

// Texts in the written form read back and are written back unchanged.
TEST(OpsJson, WrittenFormsRoundTripByteForByte) {
  // Key order is fixed as type, manifest, size. A size of 0 and an empty target are written out,
  // not dropped as defaults.
  const std::vector<std::string> contents = {
      R"({"type":"dir"})",
      R"({"type":"file","manifest":")" + kHash + R"(","size":123})",
      R"({"type":"file","manifest":")" + kHash + R"(","size":0})",
      R"({"type":"symlink","target":"eA=="})",
      R"({"type":"symlink","target":""})",
  };
  for (const std::string& text : contents) {
    auto c = ops::content_from_json(text);
    ASSERT_TRUE(c.ok()) << text << ": " << c.error().to_string();
    EXPECT_EQ(ops::to_json(*c), text);
  }
  // Index 3 is the symlink whose target "eA==" is base64 for "x"; texts added further up would
  // shift the indexes used here.
  auto x = ops::content_from_json(contents[3]);
  EXPECT_EQ(*x, Content::symlink("x"));
  // Content::file takes the size first and the hash second, the reverse of their order in the
  // JSON.
  EXPECT_EQ(*ops::content_from_json(contents[1]), Content::file(123, Hash::of("m")));

  const std::string body = R"({"content":{"type":"dir"},"metadata":)" + kMeta + "}";
  // Optional members appear in pairs of texts, one without and one with conflict_of, base,
  // restored_from or also, since an absent one must leave no key. The last note holds a quote, a
  // backslash and a control character, which are escaped, and é, which is not. Its also list names
  // one object twice, and both entries stay.
  const std::vector<std::string> ops_texts = {
      R"({"op":"create","object":)" + q(kId2) + R"(,"revision":)" + q(kRev) + R"(,"body":)" + body +
          R"(,"link":)" + kLinkA + "}",
      R"({"op":"create","object":)" + q(kId2) + R"(,"revision":)" + q(kRev) + R"(,"body":)" + body +
          R"(,"link":)" + kLinkA + R"(,"conflict_of":{"object":)" + q(kId1) +
          R"(,"competing_revision":)" + q(kRev) + "}}",
      R"({"op":"link","object":)" + q(kId2) + R"(,"link":)" + kLinkA + "}",
      R"({"op":"unlink","object":)" + q(kId2) + R"(,"link":)" + kLinkA + "}",
      R"({"op":"unlink","object":)" + q(kId2) + R"(,"link":)" + kLinkA + R"(,"base":)" + q(kRev) + "}",
      R"({"op":"move","object":)" + q(kId2) + R"(,"from":)" + kLinkA + R"(,"to":{"parent":)" + q(kId1) +
          R"(,"name":"Yg=="}})",
      R"({"op":"update","object":)" + q(kId2) + R"(,"base":)" + q(kRev) + R"(,"revision":)" + q(kRev) +
          R"(,"body":)" + body + "}",
      R"({"op":"update","object":)" + q(kId2) + R"(,"base":)" + q(kRev) + R"(,"revision":)" + q(kRev) +
          R"(,"body":)" + body + R"(,"restored_from":)" + q(kRev) + "}",
      R"({"op":"note","object":)" + q(kId2) + R"(,"text":"x"})",
      R"({"op":"note","object":)" + q(kId2) + R"(,"text":"t\"\\\u0001é","also":[)" + q(kId1) + "," +
          q(kId1) + "]}",
  };
  for (const std::string& text : ops_texts) {
    auto op = ops::op_from_json(text);
    ASSERT_TRUE(op.ok()) << text << ": " << op.error().to_string();
    EXPECT_EQ(ops::to_json(*op), text);
  }
  // Index 5 is the move. Its "Yg==" decodes to "b", while from carries "a", so a mix-up of the two
  // links would show.
  const Op mv = *ops::op_from_json(ops_texts[5]);
  ASSERT_TRUE(mv.is<Op::Move>());
  EXPECT_EQ(mv.as<Op::Move>()->to, (Link{ObjectId::parse(kId1).take(), Name::trusted("b")}));
}

TEST(OpsJson, ReadingNormalises) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const std::string link_op = R"({"op":"link","object":)" + q(kId2) + R"(,"link":)" + kLinkA + "}";
  // Members may come in any order, so metadata ahead of content is turned round on writing. Keys
  // an operation does not know are dropped, but further members inside metadata are kept and
  // sorted after the known ones. A null base and an empty also both mean absent. In the sequence
  // form the tag comes first, then the fields in their usual order, and the nested link may be an
  // array too.
  const std::vector<Case> cases = {
      {"the tag anywhere, unknown keys skipped",
       R"({"object":)" + q(kId2) + R"(,"op":"link","link":)" + kLinkA + R"(,"extra":{"deep":[[{}]]}})", link_op},
      {"upper-case ids", R"({"op":"link","object":"00000000000000000000000000000002","link":{"parent":"0000000000000000000000000000000A","name":"YQ=="}})",
       R"({"op":"link","object":)" + q(kId2) + R"(,"link":{"parent":)" + q(kRev) + R"(,"name":"YQ=="}})"},
      {"null base", R"({"op":"unlink","object":)" + q(kId2) + R"(,"link":)" + kLinkA + R"(,"base":null})",
       R"({"op":"unlink","object":)" + q(kId2) + R"(,"link":)" + kLinkA + "}"},
      {"empty also", R"({"op":"note","object":)" + q(kId2) + R"(,"text":"x","also":[]})",
       R"({"op":"note","object":)" + q(kId2) + R"(,"text":"x"})"},
      {"metadata inside an operation keeps and sorts its further members",
       R"({"op":"update","object":)" + q(kId2) + R"(,"base":)" + q(kRev) + R"(,"revision":)" + q(kRev) +
           R"(,"body":{"metadata":{"zz":{"b":1,"a":[2]},"mode":420,"mtime":{"sec":5,"nsec":7},"aa":null},)"
           R"("content":{"type":"dir"}}})",
       R"({"op":"update","object":)" + q(kId2) + R"(,"base":)" + q(kRev) + R"(,"revision":)" + q(kRev) +
           R"(,"body":{"content":{"type":"dir"},"metadata":{"mode":420,"mtime":{"sec":5,"nsec":7},)"
           R"("time_precision_ns":1,"aa":null,"zz":{"a":[2],"b":1}}}})"},
      {"the sequence form", R"(["link",)" + q(kId2) + R"(,[)" + q(kId1) + R"(,"YQ=="]])", link_op},
  };
  for (const Case& c : cases) {
    auto op = ops::op_from_json(c.in);
    ASSERT_TRUE(op.ok()) << c.what << ": " << op.error().to_string();
    EXPECT_EQ(ops::to_json(*op), c.out) << c.what;
  }
  // target belongs to symlinks, so for a dir it counts as an unknown key and is skipped without an
  // error.
  auto dir = ops::content_from_json(R"({"type":"dir","target":"eA=="})");
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, Content::dir());
  // Here target arrives before type, so reading cannot rely on the tag coming first.
  auto link = ops::content_from_json(R"({"target":"eA==","type":"symlink"})");
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(*link, Content::symlink("x"));
}

TEST(OpsJson, Refusals) {
  struct Case {
    std::string in;
    const char* message;
  };
  // The tag is settled before the other fields: a repeated op is reported although object is
  // missing too. Missing fields are then reported in order, base before body. Link names are
  // decoded from base64 first and checked as names afterwards: "Li4=" is ".." and "YS9i" is "a/b".
  // The position in a hex error counts from zero. A null also is refused, though a null base is
  // accepted.
  const std::vector<Case> cases = {
      {R"({"object":)" + q(kId2) + "}", "missing field `op`"},
      {R"({"op":"link","op":"link"})", "duplicate field `op`"},
      {R"({"op":"rename","object":)" + q(kId2) + "}",
       "unknown variant `rename`, expected one of `create`, `link`, `unlink`, `move`, `update`, `note`"},
      {R"({"op":"create"})", "missing field `object`"},
      {R"({"op":"update","object":)" + q(kId2) + R"(,"revision":)" + q(kRev) + "}", "missing field `base`"},
      {R"({"op":"link","object":)" + q(kId2) + R"(,"link":{"parent":)" + q(kId1) + R"(,"name":"Li4="}})",
       "`.` and `..` are not entry names"},
      {R"({"op":"link","object":)" + q(kId2) + R"(,"link":{"parent":)" + q(kId1) + R"(,"name":"YS9i"}})",
       "name contains `/` or NUL"},
      {R"({"op":"link","object":)" + q(kId2) + R"(,"link":{"parent":)" + q(kId1) + R"(,"name":""}})",
       "empty name"},
      {R"({"op":"link","object":)" + q(kId2) + R"(,"link":{"parent":)" + q(kId1) + R"(,"name":"YWI"}})",
       "Invalid padding"},
      {R"({"op":"link","object":)" + q(kId2) + R"(,"link":[)" + q(kId1) + "]}",
       "invalid length 1, expected struct Link with 2 elements"},
      {R"({"op":"note","object":)" + q(kId2) + R"(,"text":"x","also":null})",
       "invalid type: null, expected a sequence"},
      {R"({"op":"note","object":"0g000000000000000000000000000000","text":"x"})",
       "Invalid character 'g' at position 1"},
      {R"({"op":"note","object":"000","text":"x"})", "Odd number of digits"},
      {R"({"op":"link","object":)" + q(kId2) + R"(,"object":)" + q(kId2) + "}", "duplicate field `object`"},
  };
  for (const Case& c : cases) expect_refused(ops::op_from_json(c.in), c.in, c.message);

  auto empty = ops::content_from_json("{}");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().message().starts_with("missing field `type`")) << empty.error().message();
  // The variants are listed here as dir, symlink, file, while ObjectKind below lists file, dir,
  // symlink. The order is part of the expected message in both.
  auto fifo = ops::content_from_json(R"({"type":"fifo"})");
  ASSERT_FALSE(fifo.ok());
  EXPECT_TRUE(fifo.error().message().starts_with(
      "unknown variant `fifo`, expected one of `dir`, `symlink`, `file`"))
      << fifo.error().message();
}

TEST(OpsJson, ObjectKindAndSmallRecords) {
  EXPECT_EQ(json::to_compact(ObjectKind::File).take(), R"("file")");
  for (ObjectKind k : {ObjectKind::File, ObjectKind::Dir, ObjectKind::Symlink}) {
    auto back = json::read<ObjectKind>(json::to_compact(k).take());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, k);
  }
  // A one-member object with the variant as key and null as value reads like the plain string.
  auto obj = json::read<ObjectKind>(R"({"dir":null})");
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(*obj, ObjectKind::Dir);
  auto bad = json::read<ObjectKind>(R"("fifo")");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("unknown variant `fifo`, expected one of `file`, `dir`, `symlink`"))
      << bad.error().message();
}

TEST(OpsJson, Rejects) {
  // Casting each index covers all the kinds only while the enum values run from 0 without gaps up
  // to kOpRejectKinds - 1.
  for (std::size_t i = 0; i < kOpRejectKinds; ++i) {
    const auto kind = static_cast<OpRejectKind>(i);
    for (const std::string& text :
         {R"({"reject":")" + std::string(wire_name(kind)) + R"(","object":)" + q(kId1) + "}",
          R"({"object":)" + q(kId1) + R"(,"other":[1],"reject":")" + std::string(wire_name(kind)) + "\"}"}) {
      auto r = ops::reject_from_json(text);
      ASSERT_TRUE(r.ok()) << text << ": " << r.error().to_string();
      EXPECT_EQ(*r, (OpReject{kind, ObjectId::parse(kId1).take()}));
    }
  }
  struct Case {
    std::string in;
    const char* message;
  };
  // "00" has an even number of digits, so it passes the check that refused "000" above and fails
  // on its length instead. Both repeated fields are refused even though the two values agree.
  const std::vector<Case> cases = {
      {R"({"reject":"cycle","object":)" + q(kId1) + R"(,"reject":"cycle"})", "duplicate field `reject`"},
      {R"({"reject":"cycle","object":)" + q(kId1) + R"(,"object":)" + q(kId1) + "}", "duplicate field `object`"},
      {R"({"object":)" + q(kId1) + "}", "missing field `reject`"},
      {R"({"reject":"cycle"})", "missing field `object`"},
      {R"({"reject":"loop","object":)" + q(kId1) + "}",
       "unknown variant `loop`, expected one of `object_exists`, `no_such_object`, `deleted`, "
       "`stale_base`, `kind_change`, `bad_parent`, `name_taken`, `no_such_entry`, `not_empty`, "
       "`dir_multi_link`, `cycle`, `root_entry`, `reserved_name`"},
      {R"({"reject":"cycle","object":"00"})", "Invalid string length"},
  };
  for (const Case& c : cases) {
    auto r = ops::reject_from_json(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << c.in << " gave " << r.error().message();
  }
}

// Random operations survive writing and reading, and their text is stable.
TEST(OpsJson, RandomOperationsRoundTrip) {
  // The seed is fixed, so a failing run of the same build can be repeated.
  std::mt19937_64 rng(11);
  // The argument only picks the type, ObjectId or RevisionId; its value is ignored and the bytes
  // are drawn anew.
  auto id = [&]<class T>(T) {
    T v;
    for (auto& b : v.bytes()) b = static_cast<std::uint8_t>(rng());
    return v;
  };
  // Draws 1 to 6 bytes and steers them into the rules for names: "/" and NUL become q, and a
  // result of "." or ".." becomes d. Without this, op_from_json would refuse some of the texts.
  // Other bytes stay, valid UTF-8 or not.
  auto name = [&] {
    std::string s(1 + rng() % 6, 'x');
    for (char& c : s) {
      c = static_cast<char>(rng());
      if (c == '/' || c == '\0') c = 'q';
    }
    if (s == "." || s == "..") s = "d";
    return Name::trusted(s);
  };
  auto link = [&] { return Link{id(ObjectId{}), name()}; };
  auto body = [&] {
    RevisionBody b;
    switch (rng() % 3) {
      case 0: b.content = Content::dir(); break;
      case 1: b.content = Content::symlink(std::string(rng() % 5, static_cast<char>(rng()))); break;
      default: b.content = Content::file(rng(), Hash::of(std::to_string(rng()))); break;
    }
    b.metadata.mode = static_cast<std::uint32_t>(rng() % 07777);
    b.metadata.mtime = {static_cast<std::int64_t>(rng()), static_cast<std::uint32_t>(rng())};
    return b;
  };
  auto maybe_rev = [&]() -> std::optional<RevisionId> {
    if (rng() % 2) return id(RevisionId{});
    return std::nullopt;
  };
  for (int i = 0; i < 500; ++i) {
    Op op;
    switch (rng() % 6) {
      case 0: {
        std::optional<ConflictOf> c;
        if (rng() % 2) c = ConflictOf{id(ObjectId{}), id(RevisionId{})};
        op = Op::Create{id(ObjectId{}), id(RevisionId{}), body(), link(), c};
        break;
      }
      case 1: op = Op::Link{id(ObjectId{}), link()}; break;
      case 2: op = Op::Unlink{id(ObjectId{}), link(), maybe_rev()}; break;
      case 3: op = Op::Move{id(ObjectId{}), link(), link()}; break;
      case 4: op = Op::Update{id(ObjectId{}), id(RevisionId{}), id(RevisionId{}), body(), maybe_rev()}; break;
      default: {
        // Zero to two ids. With none, the also key is left out of the text and must read back as
        // an empty list.
        std::vector<ObjectId> also(rng() % 3);
        for (auto& a : also) a = id(ObjectId{});
        op = Op::Note{id(ObjectId{}), "note " + std::to_string(rng()), also};
      }
    }
    const std::string text = ops::to_json(op);
    auto back = ops::op_from_json(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, op) << text;
    EXPECT_EQ(ops::to_json(*back), text);
  }
}

}  // namespace
}  // namespace tovik
