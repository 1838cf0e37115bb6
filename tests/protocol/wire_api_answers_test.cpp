// The server's JSON answers: defaults, array forms, skipped members and the
// refusals of each reader.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/ops_json.h"
#include "protocol/wire_api.h"

namespace tovik {
namespace {

// Three different ids of 32 hex digits, so a reader that swaps two id members is caught by the
// comparison.
const std::string kA = "000000000000000000000000000000aa";
const std::string kB = "000000000000000000000000000000bb";
const std::string kC = "000000000000000000000000000000cc";
// A complete note operation as JSON, to be placed inside a change's ops list or read on its own.
const std::string kNote = R"({"op":"note","object":")" + kA + R"(","text":"hi"})";

// The error's message without its position, so the cases below need not count columns. If there is
// no position, find returns npos and substr keeps the whole message. A text that reads gives
// "(read)", which matches none of the expected messages.
template <class T>
std::string failure(const Result<T>& r) {
  if (r.ok()) return "(read)";
  const std::string& m = r.error().message();
  return m.substr(0, m.find(" at line "));
}

// Only for ids known to be well formed, since the result is taken without a check.
ObjectId oid(const std::string& s) { return ObjectId::parse(s).take(); }

TEST(WireInfo, DefaultsAndForms) {
  // What an answer with just the three required members gives: a batch limit of 0, no access, no
  // note groups and no folder.
  const Info minimal{1, "v", 5, 0, std::nullopt, false, std::nullopt};
  const struct {
    std::string text;
    Info want;
  } cases[] = {
      {R"({"protocol":1,"server_version":"v","head":5})", minimal},
      {R"({"head":5,"server_version":"v","protocol":1,"access":null,"folder":null,"new_key":{"x":[1]}})", minimal},
      {"[1,\"v\",5]", minimal},
      {R"({"protocol":2,"server_version":"9.1","head":0,"max_batch_bytes":8388608,"access":"manage",)"
       R"("note_groups":true,"folder":"team"})",
       {2, "9.1", 0, 8388608, Access::Manage, true, "team"}},
      {R"({"protocol":1,"server_version":"v","head":5,"access":{"write":null}})",
       {1, "v", 5, 0, Access::Write, false, std::nullopt}},
      {R"([1,"v",5,10,"read",true,"f"])", {1, "v", 5, 10, Access::Read, true, "f"}},
  };
  // Each answer is read, compared, written again and read once more. The second pass shows that
  // the writer's form is one the reader accepts and that no member is lost, whichever form the
  // text came in.
  for (const auto& c : cases) {
    auto r = wire::read_info(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.want) << c.text;
    EXPECT_EQ(*wire::read_info(wire::to_json(*r)), c.want);
  }
}

TEST(WireAnswers, Refusals) {
  using Reader = std::function<std::string(std::string_view)>;
  // Each wrapper turns one reader into a function from text to message, so that readers with
  // different result types fit in one table.
  const Reader info = [](std::string_view t) { return failure(wire::read_info(t)); };
  const Reader me = [](std::string_view t) { return failure(wire::read_me(t)); };
  const Reader ticket = [](std::string_view t) { return failure(wire::read_sign_in_ticket(t)); };
  const Reader name = [](std::string_view t) { return failure(wire::read_folder_name(t)); };
  const Reader members = [](std::string_view t) { return failure(wire::read_members(t)); };
  const Reader changes = [](std::string_view t) { return failure(wire::read_changes(t)); };
  const Reader conflicts = [](std::string_view t) { return failure(wire::read_conflicts(t)); };
  // The start of a change object, left open on purpose. A case either closes it at once, which
  // leaves ops missing, or adds an ops list first.
  const std::string change_head = R"({"seq":1,"op_id":")" + kA + R"(","device":")" + kB +
                                  R"(","device_name":"d","time":0)";
  // Array forms name the full length in the message even though trailing optional members may be
  // left out: Info needs three of its seven, and two are refused. Null is accepted for an optional
  // member such as access but refused for the plain boolean note_groups. The id xyz fails on its
  // odd length before its letters matter.
  const struct {
    const Reader* read;
    std::string text;
    std::string message;
  } cases[] = {
      {&info, R"({"protocol":1,"server_version":"v"})", "missing field `head`"},
      {&info, R"({"protocol":1,"server_version":"v","head":5,"access":"admin"})",
       "unknown variant `admin`, expected one of `read`, `write`, `manage`"},
      {&info, R"([1,"v"])", "invalid length 2, expected struct Info with 7 elements"},
      {&info, R"({"protocol":4294967296,"server_version":"v","head":5})",
       "invalid value: integer `4294967296`, expected u32"},
      {&info, R"({"protocol":1,"server_version":"v","head":-5})", "invalid value: integer `-5`, expected u64"},
      {&info, R"({"protocol":1,"server_version":"v","head":5,"note_groups":null})",
       "invalid type: null, expected a boolean"},
      {&info, R"({"protocol":1,"protocol":1,"server_version":"v","head":5})", "duplicate field `protocol`"},
      {&info, "[]", "invalid length 0, expected struct Info with 7 elements"},
      {&info, R"("info")", "invalid type: string \"info\", expected struct Info"},
      {&me, R"({"user":"u"})", "missing field `folders`"},
      {&me, R"({"user":"u","folders":[{"folder":"f"}]})", "missing field `access`"},
      {&me, R"({"user":"u","folders":[{"folder":"f","access":"owner"}]})",
       "unknown variant `owner`, expected one of `read`, `write`, `manage`"},
      {&ticket, R"({"ticket":"t"})", "missing field `expires_in`"},
      {&ticket, R"({"ticket":"t","expires_in":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {&name, R"({"name":"n","if_none":null})", "invalid type: null, expected a boolean"},
      {&name, R"({"if_none":true})", "missing field `name`"},
      {&members, R"({"user":"u","access":"read"})", "invalid type: map, expected a sequence"},
      {&members, R"([{"user":"u"}])", "missing field `access`"},
      {&changes, R"({"changes":null,"head":1})", "invalid type: null, expected a sequence"},
      {&changes, R"({"changes":[]})", "missing field `head`"},
      {&changes, R"({"changes":[)" + change_head + R"(}],"head":1})", "missing field `ops`"},
      {&changes, R"({"changes":[)" + change_head + R"(,"ops":[{"op":"note"}]}],"head":1})",
       "missing field `object`"},
      {&changes, R"({"changes":[{"seq":-1}],"head":1})", "invalid value: integer `-1`, expected u64"},
      {&changes, R"({"changes":[[1,")" + kA + R"(",")" + kB + R"(","d",0]],"head":1})",
       "invalid length 5, expected struct Change with 7 elements"},
      {&conflicts, R"({"seq":1})", "invalid type: map, expected a sequence"},
      {&conflicts, R"([{"seq":1,"copy":")" + kA + R"(","object":")" + kB + R"(","device_name":"d","time":0}])",
       "missing field `competing_revision`"},
      {&conflicts, R"([{"seq":1,"copy":"xyz"}])", "Odd number of digits"},
  };
  for (const auto& c : cases) EXPECT_EQ((*c.read)(c.text), c.message) << c.text;
}

TEST(WireMe, FoldersWithAndWithoutNames) {
  // Only f2 has a name. The other two cover a member that is left out and one that is null, which
  // must read alike.
  const Me want{"ann", {{"f1", Access::Manage, std::nullopt}, {"f2", Access::Read, "Photos"}, {"f3", Access::Write, std::nullopt}}};
  // The same answer as objects and as arrays. The objects list their members in different orders
  // and carry extra ones, id and plan, that are skipped. In the arrays the position decides:
  // folder, access, then the optional name.
  for (const std::string& text : {
           std::string(R"({"user":"ann","folders":[{"folder":"f1","access":"manage"},)"
                       R"({"name":"Photos","access":{"read":null},"folder":"f2","id":9},)"
                       R"({"folder":"f3","access":"write","name":null}],"plan":"pro"})"),
           std::string(R"(["ann",[["f1","manage"],["f2","read","Photos"],["f3","write",null]]])"),
       }) {
    auto r = wire::read_me(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().to_string();
    EXPECT_EQ(*r, want) << text;
  }
  // The folders without a name must come back without one, and not with an empty string.
  EXPECT_EQ(*wire::read_me(wire::to_json(want)), want);
}

TEST(WireSmallAnswers, TicketNameAndMembers) {
  // Members are found by name, so their order is free and the unknown x is skipped; the array form
  // below has to give the ticket first.
  EXPECT_EQ(*wire::read_sign_in_ticket(R"({"expires_in":60,"ticket":"abc","x":1})"), (SignInTicket{"abc", 60}));
  EXPECT_EQ(*wire::read_sign_in_ticket(R"(["abc",60])"), (SignInTicket{"abc", 60}));

  // A missing if_none means false, in the object form and in the array form alike.
  EXPECT_EQ(*wire::read_folder_name(R"({"name":"Team"})"), (FolderName{"Team", false}));
  EXPECT_EQ(*wire::read_folder_name(R"({"name":"Team","if_none":true,"by":"u"})"), (FolderName{"Team", true}));
  EXPECT_EQ(*wire::read_folder_name(R"(["Team"])"), (FolderName{"Team", false}));
  // The same two keys form the naming call's body.
  EXPECT_EQ(wire::to_json(FolderName{"Team \"A\"", true}), R"({"name":"Team \"A\"","if_none":true})");

  // An empty list is a valid answer and not an error.
  auto none = wire::read_members("[]");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  const std::vector<Member> want{{"ann", Access::Manage}, {"bob", Access::Read}};
  // One list may mix both forms: ann is an object with an extra member, bob is an array.
  EXPECT_EQ(*wire::read_members(R"([{"user":"ann","access":"manage","since":3},["bob","read"]])"), want);
  EXPECT_EQ(*wire::read_members(wire::to_json(want)), want);
}

TEST(WireChanges, PagesOfTheJournal) {
  // A page without changes still carries the head.
  auto empty = wire::read_changes(R"({"changes":[],"head":12})");
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  EXPECT_TRUE(empty->changes.empty());
  EXPECT_EQ(empty->head, 12u);

  // The expected operation is read from the same text on its own, so the comparison below shows
  // that an operation inside a change reads the same as one standing alone.
  const Op note = ops::op_from_json(kNote).take();
  // Three changes in one page: one with an operation and a user, one with no operations and a null
  // user, and one in array form that stops after ops. The members cursor and sig are unknown and
  // are skipped.
  const std::string text = R"({"head":9,"cursor":"x","changes":[)"
                           R"({"seq":8,"op_id":")" + kA + R"(","device":")" + kB +
                           R"(","device_name":"office","time":-3,"ops":[)" + kNote +
                           R"(],"user":"ann","sig":{}},)"
                           R"({"seq":9,"op_id":")" + kB + R"(","device":")" + kA +
                           R"(","device_name":"home","time":1700000000,"ops":[],"user":null},)"
                           R"([10,")" + kC + R"(",")" + kC + R"(","x",0,[]])"
                           R"(]})";
  auto page = wire::read_changes(text);
  ASSERT_TRUE(page.ok()) << page.error().to_string();
  ASSERT_EQ(page->changes.size(), 3u);
  // The head is kept as sent. It is 9 here although the last change has seq 10, so the reader does
  // not compare the two.
  EXPECT_EQ(page->head, 9u);
  const Change& first = page->changes[0];
  EXPECT_EQ(first.seq, 8u);
  EXPECT_EQ(first.op_id, OpId::parse(kA).take());
  EXPECT_EQ(first.device, DeviceId::parse(kB).take());
  EXPECT_EQ(first.device_name, "office");
  EXPECT_EQ(first.time, -3);  // a time before the epoch is accepted
  EXPECT_EQ(first.ops, std::vector<Op>{note});
  EXPECT_EQ(first.user, "ann");
  EXPECT_EQ(page->changes[1].user, std::nullopt);
  EXPECT_TRUE(page->changes[1].ops.empty());
  EXPECT_EQ(page->changes[2].seq, 10u);
  // The array form ends before the user, which reads the same as the null in the change before it.
  EXPECT_EQ(page->changes[2].user, std::nullopt);
  // Writing the page turns the array entry into whatever form the writer uses, and the values must
  // still be equal.
  EXPECT_EQ(*wire::read_changes(wire::to_json(*page)), *page);
  // The whole answer may be an array as well, with the changes first and then the head.
  EXPECT_EQ(*wire::read_changes(R"([[],4])"), (ChangesResponse{{}, 4}));
}

TEST(WireConflicts, ListOfOpenConflicts) {
  // The first conflict is an object with an unknown path member, the second an array in the order
  // seq, copy, object, competing_revision, device_name, time.
  const std::string text = R"([{"seq":3,"copy":")" + kA + R"(","object":")" + kB + R"(","competing_revision":")" +
                           kC + R"(","device_name":"office","time":-1,"path":"a/b"},)"
                           R"([4,")" + kB + R"(",")" + kA + R"(",")" + kC + R"(","home",5]])";
  auto r = wire::read_conflicts(text);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Copy and object hold kA and kB in the first entry and the reverse in the second, so mixing up
  // the two members fails. A negative time is kept, as it is for changes.
  const std::vector<ConflictEntry> want{
      {3, oid(kA), oid(kB), RevisionId::parse(kC).take(), "office", -1},
      {4, oid(kB), oid(kA), RevisionId::parse(kC).take(), "home", 5},
  };
  EXPECT_EQ(*r, want);
  EXPECT_EQ(*wire::read_conflicts(wire::to_json(want)), want);
  EXPECT_TRUE(wire::read_conflicts("[]")->empty());
}

}  // namespace
}  // namespace tovik
