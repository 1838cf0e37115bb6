/*
 * Checks the JSON form of the apply policy in both directions: the exact text that is written, the
 * looser input that is accepted, and the messages for input that is refused. The expected policies
 * are mostly built as the defaults plus one change, which matches how the reader fills in members
 * that the text lacks. The last test joins the two directions by writing, reading and writing
 * again, so a change to the writer has to be matched in the reader.
 */
#include "engine/fs/policy_json.h"

#include <gtest/gtest.h>

namespace tovik {
namespace {

namespace policy = engine::policy;

// The member order here is part of the expected text, and it is also the order in which the array
// form is read. The raw strings join without spaces or line breaks.
constexpr std::string_view kDefaultCompact =
    R"({"owners":"none","mode":true,"setid":false,"capabilities":false,"xattr_allow":[""],)"
    R"("xattr_deny":["com.apple.provenance","com.apple.quarantine","com.apple.macl",)"
    R"("com.apple.rootless","com.apple.lastuseddate#PS"]})";

ApplyPolicy with(auto change) {
  ApplyPolicy p = ApplyPolicy::defaults();
  change(p);
  return p;
}

TEST(PolicyJson, DefaultPolicyWritten) {
  EXPECT_EQ(policy::to_compact(ApplyPolicy::defaults()).take(), kDefaultCompact);
  // The pretty form indents by two spaces and puts each list item on its own line, but an empty
  // list stays "[]" on one line.
  EXPECT_EQ(policy::to_pretty(with([](ApplyPolicy& p) {
              p.owners = Owners::ByName;
              p.xattr_deny.clear();
            })).take(),
            "{\n"
            "  \"owners\": \"by_name\",\n"
            "  \"mode\": true,\n"
            "  \"setid\": false,\n"
            "  \"capabilities\": false,\n"
            "  \"xattr_allow\": [\n"
            "    \"\"\n"
            "  ],\n"
            "  \"xattr_deny\": []\n"
            "}");
}

TEST(PolicyJson, ReadingTakesEachMissingMemberFromTheDefault) {
  // A policy may also be an array, read by position: ["by_name",false] sets owners and mode, and
  // the other four members keep their defaults. An owners value may be a plain string or an object
  // with one key whose value is null. Unknown members such as "later" are skipped, however deeply
  // nested.
  const struct {
    std::string_view text;
    ApplyPolicy want;
  } cases[] = {
      {"{}", ApplyPolicy::defaults()},
      {"[]", ApplyPolicy::defaults()},
      {R"({"owners":{"by_number":null}})", with([](ApplyPolicy& p) { p.owners = Owners::ByNumber; })},
      {R"({"owners":"by_number"})", with([](ApplyPolicy& p) { p.owners = Owners::ByNumber; })},
      // An empty list stays empty; a missing one is the default list.
      {R"({"xattr_allow":[]})", with([](ApplyPolicy& p) { p.xattr_allow.clear(); })},
      {R"({"xattr_deny":[]})", with([](ApplyPolicy& p) { p.xattr_deny.clear(); })},
      {R"({"xattr_deny":["a","b"],"later":{"x":[1,2,{"y":null}]}})",
       with([](ApplyPolicy& p) { p.xattr_deny = {"a", "b"}; })},
      {R"({"capabilities":true,"setid":true,"mode":false})", with([](ApplyPolicy& p) {
         p.capabilities = true;
         p.setid = true;
         p.mode = false;
       })},
      {R"(["by_name",false])", with([](ApplyPolicy& p) {
         p.owners = Owners::ByName;
         p.mode = false;
       })},
      {std::string_view(kDefaultCompact), ApplyPolicy::defaults()},
  };
  for (const auto& c : cases) {
    auto got = policy::from_json(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(PolicyJson, Refusals) {
  // Null is not the same as a missing member: it is refused, not replaced by the default. A
  // repeated member is refused even when both values agree. The array with seven items fails
  // because the policy has six members.
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {R"({"owners":{"by_number":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"owners":"By_name"})", "unknown variant `By_name`, expected one of `none`, `by_name`, `by_number`"},
      {R"({"owners":"all"})", "unknown variant `all`, expected one of `none`, `by_name`, `by_number`"},
      {R"({"mode":true,"mode":true})", "duplicate field `mode`"},
      {R"({"mode":null})", "invalid type: null, expected a boolean"},
      {R"({"xattr_deny":null})", "invalid type: null, expected a sequence"},
      {R"({"xattr_allow":[1]})", "invalid type: integer `1`, expected a string"},
      {R"(["none",true,false,false,[],[],1])", "trailing characters"},
      {R"("none")", "invalid type: string \"none\", expected struct ApplyPolicy"},
      {R"({} {})", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto got = policy::from_json(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    // Only the start of the message is compared, so the error may add more text, such as a
    // position, after it.
    EXPECT_TRUE(got.error().message().starts_with(c.message)) << c.text << " gave " << got.error().message();
  }
}

TEST(PolicyJson, OptionalPolicy) {
  // Null succeeds and holds no policy, whereas an empty object holds the default policy, so
  // callers must test ok() and has_value() separately. Blanks around the value are accepted.
  auto none = policy::option_from_json("null");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto some = policy::option_from_json(" {} ");
  ASSERT_TRUE(some.ok());
  ASSERT_TRUE(some->has_value());
  EXPECT_EQ(**some, ApplyPolicy::defaults());
  EXPECT_FALSE(policy::option_from_json("1").ok());
}

TEST(PolicyJson, Owners) {
  for (auto [text, want] : {std::pair<std::string_view, Owners>{R"("none")", Owners::None},
                            {R"({"by_name":null})", Owners::ByName},
                            {R"("by_number")", Owners::ByNumber}}) {
    auto got = policy::owners_from_json(text);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(*got, want);
  }
  // Exactly one variant must be named: null, an object without a key, one with two keys, and a
  // number are all refused.
  for (std::string_view bad : {"null", "{}", R"({"none":null,"by_name":null})", "1"}) {
    EXPECT_FALSE(policy::owners_from_json(bad).ok()) << bad;
  }
}

TEST(PolicyJson, RoundTripsByteForByte) {
  const ApplyPolicy policies[] = {
      ApplyPolicy::defaults(),
      ApplyPolicy::exact(),
      with([](ApplyPolicy& p) {
        p.owners = Owners::ByName;
        // The quote, the backslash and the tab need escaping in JSON, and the two-byte letters
        // must come through whole.
        p.xattr_allow = {"user.", "com.example\"quoted\\", "\xc3\xa9t\xc3\xa9\t"};
        // An empty list must be written out as empty; if the writer left it out, reading would
        // bring back the default list.
        p.xattr_deny = {};
      }),
  };
  for (const ApplyPolicy& p : policies) {
    for (auto write : {&policy::to_compact, &policy::to_pretty}) {
      const std::string text = write(p).take();
      auto back = policy::from_json(text);
      ASSERT_TRUE(back.ok()) << text << ": " << back.error().to_string();
      EXPECT_EQ(*back, p);
      EXPECT_EQ(write(*back).take(), text);
    }
  }
  // A pattern that is not UTF-8 cannot be written as it is.
  auto bad = policy::to_compact(with([](ApplyPolicy& p) { p.xattr_deny = {"user.\xff"}; }));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "text contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace tovik
