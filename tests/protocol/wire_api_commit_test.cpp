// Commit requests, chunk lists, commit answers and access levels.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/ops_json.h"
#include "protocol/wire_api.h"

namespace tovik {
namespace {

// These ids use lower-case hex letters so that upper() yields a different spelling of the same
// value. The tests compare written text with them directly, so they must stay in the lower-case
// form the writer produces.
const std::string kOpId = "0123456789abcdef0123456789abcdef";
const std::string kDevice = "fedcba9876543210fedcba9876543210";
const std::string kObj = "00000000000000000000000000000007";
// The response tests put this text into their JSON and expect a value built again from
// Hash::of("chunk"), so both must hash the same input.
const std::string kChunkHash = Hash::of("chunk").to_string();

// Changes a to f and leaves digits and other letters alone, which is enough for hex text; a JSON
// key or an ordinary word passed through it would come out in mixed case.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The message up to the position suffix.
template <class T>
std::string commit_failure(const Result<T>& r) {
  // A read that should have failed gives this marker instead of touching the error, so the
  // comparison with the expected message fails legibly.
  if (r.ok()) return "(read)";
  const std::string& m = r.error().message();
  // When the message has no position suffix, find gives npos and substr returns the whole message,
  // so errors with and without a position compare the same way.
  return m.substr(0, m.find(" at line "));
}

// The text is pasted into the JSON unescaped, so it must contain no quote, backslash or control
// character. take() assumes the parse succeeded.
Op note_op(const std::string& text) {
  return ops::op_from_json(R"({"op":"note","object":")" + kObj + R"(","text":")" + text + R"("})").take();
}

TEST(WireCommitRequest, EmptyCommitIsWrittenExactlyAndReadsBack) {
  CommitRequest c{OpId::parse(kOpId).take(), DeviceId::parse(kDevice).take(), "office", {}};
  const std::string text = wire::to_json(c);
  // Comparing the whole string pins the field order, the lack of whitespace and that an empty op
  // list is written as [] rather than left out.
  EXPECT_EQ(text, R"({"op_id":")" + kOpId + R"(","device":")" + kDevice + R"(","device_name":"office","ops":[]})");
  auto back = wire::read_commit_request(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, c);
  EXPECT_TRUE(back->ops.empty());
}

// What the outbox keeps is sent again byte for byte, whatever the order or
// the case in which a stored text was read.
TEST(WireCommitRequest, OutboxTextIsStableAcrossReadAndWrite) {
  // The quotes in the device name must be escaped and the accented letter must survive, so this
  // name exercises string writing as well as the op list.
  CommitRequest c{OpId::random(), DeviceId::random(), "Ann's \"Mac\" é", {note_op("a"), note_op("b")}};
  const std::string stored = wire::to_json(c);
  auto back = wire::read_commit_request(stored);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(wire::to_json(*back), stored);
  // Written into a buffer that held a longer text before: the same bytes.
  std::string buffer(stored.size() * 2, 'x');
  // The buffer starts at twice the needed length, filled with x. Appending to it, or overwriting
  // without shortening it, would leave extra bytes and fail the comparison.
  wire::write_json(buffer, c);
  EXPECT_EQ(buffer, stored);

  // Three departures at once: fields out of declared order, an unknown field with a nested value
  // that must be skipped, and upper-case ids. Writing the result must restore declared order and
  // lower case and drop the unknown field.
  const std::string reordered = R"({"ops":[],"device_name":"x","extra":{"a":[1,2]},"device":")" + upper(kDevice) +
                                R"(","op_id":")" + upper(kOpId) + R"("})";
  auto r = wire::read_commit_request(reordered);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(wire::to_json(*r), R"({"op_id":")" + kOpId + R"(","device":")" + kDevice +
                                   R"(","device_name":"x","ops":[]})");
  // The array form, fields in declared order.
  auto a = wire::read_commit_request(R"([")" + kOpId + R"(",")" + kDevice + R"(","x",[]])");
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  // The array form carries no field names, so equality with the object read above shows that each
  // position landed in the right field.
  EXPECT_EQ(*a, *r);
}

// "First" means first in declared order, not in the text: with ops, name and device present the
// error names op_id, and with both device and device_name absent it names device. A null ops
// counts as present but of the wrong type. Positions in ids count from zero, so the g ending a
// 32-character id is at position 31.
TEST(WireCommitRequest, RefusalsNameTheFirstMissingField) {
  const std::string id = "\"op_id\":\"" + kOpId + "\"";
  const std::string dev = "\"device\":\"" + kDevice + "\"";
  const std::string name = R"("device_name":"x")";
  const std::string ops = R"("ops":[])";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"{}", "missing field `op_id`"},
      {"{" + ops + "," + name + "," + dev + "}", "missing field `op_id`"},
      {"{" + id + "," + ops + "}", "missing field `device`"},
      {"{" + id + "," + dev + "," + ops + "}", "missing field `device_name`"},
      {"{" + id + "," + dev + "," + name + "}", "missing field `ops`"},
      {"{" + id + "," + id + "," + dev + "," + name + "," + ops + "}", "duplicate field `op_id`"},
      {"{" + id + "," + dev + "," + name + R"(,"ops":null})", "invalid type: null, expected a sequence"},
      {R"({"op_id":"0123","device":")" + kDevice + R"(","device_name":"x","ops":[]})", "Invalid string length"},
      {R"({"op_id":"0123456789abcdef0123456789abcdeg","device":")" + kDevice + R"(","device_name":"x","ops":[]})",
       "Invalid character 'g' at position 31"},
      {"{" + id + "," + dev + "," + name + R"(,"ops":[{"op":"grow"}]})",
       "unknown variant `grow`, expected one of `create`, `link`, `unlink`, `move`, `update`, `note`"},
  };
  for (const auto& c : cases) {
    auto r = wire::read_commit_request(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // The kind is checked apart from the text because a refusal must be classed as a decoding
    // error whichever layer, JSON or id parsing, found it.
    EXPECT_EQ(r.error().kind(), ErrorKind::Decode) << c.text;
    EXPECT_EQ(commit_failure(r), c.message) << c.text;
  }
}

TEST(WireHashList, WrittenInOrderAndReadInEitherCase) {
  EXPECT_EQ(wire::to_json(HashList{}), R"({"hashes":[]})");
  const Hash a = Hash::of("a"), b = Hash::of("b");
  // The repeated b shows that the list is neither sorted nor stripped of duplicates, in writing or
  // in reading back.
  const std::string text = wire::to_json(HashList{{b, a, b}});
  EXPECT_EQ(text, R"({"hashes":[")" + b.to_string() + R"(",")" + a.to_string() + R"(",")" + b.to_string() + R"("]})");
  EXPECT_EQ(*wire::read_hash_list(text), (HashList{{b, a, b}}));

  auto empty = wire::read_hash_list(R"({"hashes":[]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->hashes.empty());
  // Combines an unknown field ahead of the list with an upper-case hash; the parsed hash must
  // equal the one computed from the bytes.
  auto up = wire::read_hash_list(R"({"more":1,"hashes":[")" + upper(a.to_string()) + R"("]})");
  ASSERT_TRUE(up.ok()) << up.error().to_string();
  EXPECT_EQ(up->hashes, std::vector<Hash>{a});
  // The outer brackets are the positional form of the struct and the inner ones are its single
  // field, the list itself.
  EXPECT_EQ(*wire::read_hash_list(R"([[")" + a.to_string() + R"("]])"), (HashList{{a}}));

  EXPECT_EQ(commit_failure(wire::read_hash_list("{}")), "missing field `hashes`");
  EXPECT_EQ(commit_failure(wire::read_hash_list(R"({"hashes":["ab"]})")), "Invalid string length");
  EXPECT_EQ(commit_failure(wire::read_hash_list(R"({"hashes":"x"})")), "invalid type: string \"x\", expected a sequence");
  // The object is complete before the x, so this checks that the reader consumes the whole input
  // and doesn't stop at the closing brace.
  EXPECT_EQ(commit_failure(wire::read_hash_list(R"({"hashes":[]} x)")), "trailing characters");
}

TEST(WireCommitResponse, Reads) {
  const Hash h = Hash::of("chunk");
  const ObjectId obj = ObjectId::parse(kObj).take();
  // The tag may come after the fields it governs, both at the top level and inside reject, so
  // several rows put it last. The largest seq is 2^64 - 1, which would lose precision if it passed
  // through a double.
  const struct {
    std::string text;
    CommitResponse want;
  } cases[] = {
      {R"({"result":"committed","seq":7})", {Committed{7}}},
      {R"({"seq":42,"result":"committed","note":"x"})", {Committed{42}}},
      {R"({"seq":18446744073709551615,"result":"committed"})", {Committed{18446744073709551615u}}},
      {R"(["committed",3])", {Committed{3}}},
      {R"({"result":"rejected","reject":{"kind":"missing_chunk","hash":")" + kChunkHash + R"("}})",
       {Rejected{{MissingChunk{h}}}}},
      {R"({"result":"rejected","reject":{"hash":")" + upper(kChunkHash) + R"(","kind":"missing_chunk"}})",
       {Rejected{{MissingChunk{h}}}}},
      {R"({"reject":{"kind":"bad_manifest","hash":")" + kChunkHash + R"(","message":"too big","x":null},"result":"rejected"})",
       {Rejected{{BadManifest{h, "too big"}}}}},
      {R"({"result":"rejected","reject":{"kind":"op","op_index":2,"reason":{"reject":"name_taken","object":")" + kObj +
           R"("}}})",
       {Rejected{{RejectedOp{2, OpReject{OpRejectKind::NameTaken, obj}}}}}},
      {R"({"result":"rejected","reject":{"reason":{"object":")" + kObj + R"(","reject":"cycle"},"op_index":0,"kind":"op"}})",
       {Rejected{{RejectedOp{0, OpReject{OpRejectKind::Cycle, obj}}}}}},
      // Inside a held value a variant may be given by its position.
      {R"({"result":"rejected","reject":{"kind":1,"hash":")" + kChunkHash + R"("}})", {Rejected{{MissingChunk{h}}}}},
  };
  for (const auto& c : cases) {
    auto r = wire::read_commit_response(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
    // Compares parsed values, not text, so rows with reordered fields, unknown fields or
    // upper-case hashes match the same expected value as their plain forms.
    EXPECT_EQ(*r, c.want) << c.text;
    // What reads is written back in a form that reads the same.
    EXPECT_EQ(*wire::read_commit_response(wire::to_json(*r)), c.want) << wire::to_json(*r);
  }
}

TEST(WireCommitResponse, Refusals) {
  // Left open on purpose: each row that uses it appends the reject value and then the brace
  // closing the outer object.
  const std::string rej = R"({"result":"rejected","reject":)";
  // Tags are case-sensitive, so Committed is refused. A negative seq is an invalid value, while a
  // fraction is an invalid type. Numeric kinds run from 0 to 2, so 3 is just past the end. The
  // hash of 63 zeros and a z has the right length, so its error concerns the character at index
  // 63, whereas zz already fails on length.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"seq":1})", "missing field `result`"},
      {R"({"result":"ok","seq":1})", "unknown variant `ok`, expected `committed` or `rejected`"},
      {R"({"result":"Committed","seq":1})", "unknown variant `Committed`, expected `committed` or `rejected`"},
      {R"({"result":"committed","result":"committed","seq":1})", "duplicate field `result`"},
      {R"({"result":"committed"})", "missing field `seq`"},
      {R"({"result":"committed","seq":1,"seq":2})", "duplicate field `seq`"},
      {R"({"result":"committed","seq":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"result":"committed","seq":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"result":"rejected"})", "missing field `reject`"},
      {rej + R"({"hash":")" + kChunkHash + R"("}})", "missing field `kind`"},
      {rej + R"({"kind":"gone"}})", "unknown variant `gone`, expected one of `op`, `missing_chunk`, `bad_manifest`"},
      {rej + R"({"kind":3}})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {rej + R"({"kind":"op","reason":{"reject":"cycle","object":")" + kObj + R"("}}})", "missing field `op_index`"},
      {rej + R"({"kind":"op","op_index":0}})", "missing field `reason`"},
      {rej + R"({"kind":"op","op_index":-1,"reason":{"reject":"cycle","object":")" + kObj + R"("}}})",
       "invalid value: integer `-1`, expected usize"},
      {rej + R"({"kind":"missing_chunk"}})", "missing field `hash`"},
      {rej + R"({"kind":"bad_manifest","message":"m"}})", "missing field `hash`"},
      {rej + R"({"kind":"bad_manifest","hash":")" + kChunkHash + R"("}})", "missing field `message`"},
      {rej + R"({"kind":"missing_chunk","hash":"zz"}})", "Invalid string length"},
      {rej + R"({"kind":"missing_chunk","hash":")" + std::string(63, '0') + R"(z"}})",
       "Invalid character 'z' at position 63"},
      {R"("committed")", "invalid type: string \"committed\", expected internally tagged enum CommitResponse"},
      {"[]", "missing field `result`"},
  };
  for (const auto& c : cases) {
    auto r = wire::read_commit_response(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // An input that reads by mistake has already stopped the test at the assertion above, so this
    // compares a real error message.
    EXPECT_EQ(commit_failure(r), c.message) << c.text;
  }
}

TEST(WireAccess, BodyAndReading) {
  EXPECT_EQ(wire::access_body(Access::Read), R"({"access":"read"})");
  EXPECT_EQ(wire::access_body(Access::Write), R"({"access":"write"})");
  EXPECT_EQ(wire::access_body(Access::Manage), R"({"access":"manage"})");

  // A level may be a plain string or an object whose key is the level and whose value is null; any
  // other value there, such as 1, is refused. Unlike the numeric kind accepted inside a reject, a
  // bare number is refused here.
  const struct {
    std::string value;
    std::optional<Access> want;  // none: refused with `message`
    std::string message;
  } cases[] = {
      {R"("read")", Access::Read, ""},
      {R"("write")", Access::Write, ""},
      {R"({"manage":null})", Access::Manage, ""},
      {R"("admin")", std::nullopt, "unknown variant `admin`, expected one of `read`, `write`, `manage`"},
      {R"("Read")", std::nullopt, "unknown variant `Read`, expected one of `read`, `write`, `manage`"},
      {R"({"write":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {"2", std::nullopt, "expected value"},
  };
  for (const auto& c : cases) {
    // The level is read as part of a one-member list, so a bad level must make the whole list fail
    // rather than drop that member.
    auto m = wire::read_members(R"([{"user":"u","access":)" + c.value + "}]");
    if (c.want) {
      ASSERT_TRUE(m.ok()) << c.value << ": " << m.error().to_string();
      EXPECT_EQ(m->at(0).access, *c.want) << c.value;
    } else {
      // If the list reads despite a bad level, commit_failure gives "(read)", which matches none
      // of the expected messages.
      EXPECT_EQ(commit_failure(m), c.message) << c.value;
    }
  }
}

}  // namespace
}  // namespace tovik
