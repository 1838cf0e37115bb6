/*
 * Checks how update texts are read and written: a feed's signed answer, the release inside it, and
 * the status, settings and state kept for the updater. The Acceptance tests build an answer around
 * a text signed by a fresh key pair and pass it to accept() with the list of trusted keys. The
 * later tests call the JSON readers directly, so no signature is involved. The UserDir tests go
 * through real files in a temporary directory. Refusals are compared as whole error texts, so a
 * change of wording, or of a position that a case spells out, fails here.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/json/json.h"
#include "protocol/update.h"
#include "update_signer.h"

namespace tovik::protocol::update {
namespace {

using tovik::testing::Signer;

// A JSON string holding `text`, as a publisher would quote it.
std::string json_string(std::string_view text) {
  // The writer does the quoting and escaping, so quotes and line breaks in the text come back as
  // the same bytes once the string is read.
  json::Writer w;
  w.string(text);
  return std::move(w).finish().take();
}

// Builds the feed's answer by hand. The release goes in as a JSON string, not as a nested object,
// because the signature covers its exact text. Keys and signatures are spliced in without
// escaping, which holds for the base64 text Signer produces. An empty list gives "signatures":[].
std::string feed_answer(std::string_view release, const std::vector<Signature>& sigs) {
  std::string out = R"({"release":)" + json_string(release) + R"(,"signatures":[)";
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    if (i) out += ",";
    out += R"({"key":")" + sigs[i].key + R"(","signature":")" + sigs[i].signature + R"("})";
  }
  return out + "]}";
}

// Covers several accepted forms at once. The doubled backslashes stay as JSON escapes inside
// notes, while the line break after published is real white space and part of the signed bytes.
// The member x is unknown and has to be skipped. The second file is written as an array, names its
// form as {"app":null}, and has a size of 2147483648, one more than a signed 32-bit integer holds.
const char kReleaseText[] =
    "{\"version\":\"v1.4.0-rc.2\",\"protocol\":3,\"published\":1700000000,\n"
    "\"notes\":\"line one\\nsaid \\\"hi\\\"\",\"x\":{\"deep\":[[[]]]},"
    "\"files\":[{\"program\":\"tovik\",\"platform\":\"linux-x86_64\",\"form\":\"binary\","
    "\"url\":\"tovik-1.4.0\",\"size\":10,\"sha256\":\"AB\"},"
    "[\"tovik-tray\",\"linux-x86_64\",{\"app\":null},\"/opt/t.tar.gz\",2147483648,\"cd\"]]}";

// Takes a result of any value type. A success becomes "(no error)", so a text that was wrongly
// accepted shows up as a plain mismatch against the expected message.
std::string error_of(const auto& result) {
  return result.ok() ? std::string("(no error)") : result.error().to_string();
}

// The text without its " at line L column C" suffix, where only the message
// matters.
std::string without_position(std::string text) {
  // Searches from the end, so only the last position suffix is cut even if the message itself
  // contains the same words.
  const auto at = text.rfind(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

// Gives each test two new key pairs, of which only the publisher's is trusted. The trusted list is
// initialised from publisher, so publisher must stay declared before it.
class Acceptance : public ::testing::Test {
 protected:
  Signer publisher, stranger;
  std::vector<std::string> trusted{publisher.public_key()};
};

TEST_F(Acceptance, GoodSignatureGivesTheRelease) {
  // Signs the same text that is put into the answer; accept() has to recover exactly those bytes
  // from the JSON string for the signature to hold.
  auto a = accept(feed_answer(kReleaseText, {publisher.sign(kReleaseText)}), trusted);
  ASSERT_TRUE(a.ok()) << error_of(a);
  const Release& r = a->release;
  EXPECT_EQ(r.version, "v1.4.0-rc.2");
  // The version is kept twice: release.version is the text as written, with its leading v, and
  // version is the parsed form, here the numbers 1, 4, 0 and the pre-release rc.2.
  EXPECT_EQ(a->version.numbers, (std::vector<std::uint64_t>{1, 4, 0}));
  EXPECT_EQ(a->version.pre_release, "rc.2");
  EXPECT_EQ(r.protocol, 3u);
  EXPECT_EQ(r.published, 1700000000);
  EXPECT_EQ(r.notes, "line one\nsaid \"hi\"");
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_EQ(r.files[0].form, Form::Binary);
  EXPECT_EQ(r.files[0].sha256, "AB");
  EXPECT_EQ(r.files[1].program, "tovik-tray");
  EXPECT_EQ(r.files[1].form, Form::App);
  EXPECT_EQ(r.files[1].size, 2147483648ULL);
}

TEST_F(Acceptance, RefusalTexts) {
  std::string changed = kReleaseText;
  // Turns 1700000000 into 2700000000. The text is still a well-formed release, so the signature is
  // the only thing that can refuse it.
  changed[changed.find("1700000000")] = '2';
  // A signature made by the stranger but labelled with the publisher's key. The label matches a
  // trusted key, so the refusal has to come from checking the signature itself.
  Signature forged = stranger.sign(kReleaseText);
  forged.key = publisher.public_key();
  // %n stands for the number of signatures the answer carried; text() below fills it in.
  const std::string not_signed =
      "the release is not signed by a key this build trusts (%n signature(s), none good): "
      "nothing was installed";
  // Replaces the two characters of %n, so text(3) contains "(3 signature(s), none good)". The
  // template is copied first and can be used again.
  auto text = [&](int n) {
    std::string t = not_signed;
    return t.replace(t.find("%n"), 2, std::to_string(n));
  };
  struct Case {
    const char* what;
    std::string answer;
    std::string error;
  };
  // The count covers signatures by unknown keys too: three untrusted ones are reported as 3, not
  // 0. Positions point at where the reader noticed the fault. For {"release":""} the missing
  // signatures member is known only at the closing brace, which is column 14.
  const std::vector<Case> cases = {
      {"wrong key", feed_answer(kReleaseText, {forged}), text(1)},
      {"changed byte", feed_answer(changed, {publisher.sign(kReleaseText)}), text(1)},
      {"zero signatures", feed_answer(kReleaseText, {}), text(0)},
      {"untrusted only",
       feed_answer(kReleaseText, {stranger.sign(kReleaseText), stranger.sign(kReleaseText),
                              Signer().sign(kReleaseText)}),
       text(3)},
      {"release as an object",
       R"({"release":{"version":"1"},"signatures":[]})",
       "the feed's answer is not a signed release: invalid type: map, expected a string"},
      {"not JSON", "<html>", "the feed's answer is not a signed release: expected value at line 1 column 1"},
      {"no signatures key", R"({"release":""})",
       "the feed's answer is not a signed release: missing field `signatures` at line 1 column 14"},
      {"signature without its key", R"({"release":"","signatures":[{"signature":"x"}]})",
       "the feed's answer is not a signed release: missing field `key` at line 1 column 45"},
  };
  for (const Case& c : cases) {
    const std::string got = error_of(accept(c.answer, trusted));
    // A case that expects no position is compared by message alone; one that spells out a position
    // must match in full.
    EXPECT_EQ(c.error.find(" at line ") == std::string::npos ? without_position(got) : got, c.error)
        << c.what;
  }
}

TEST_F(Acceptance, TheSignedTextIsTheStringsValue) {
  // The same release text, quoted with different escapes, carries the same
  // signature.
  const std::string release = R"({"version":"1.0","protocol":1,"published":0,"files":[]})";
  // The signature is made over the plain text, before any JSON quoting.
  const Signature sig = publisher.sign(release);
  std::string escaped = json_string(release);
  escaped.replace(escaped.find("version"), 1, "\\u0076");
  escaped.replace(escaped.find("published"), 1, "\\u0070");
  // The signatures come before the release here, so the reader may not depend on the order of the
  // two members.
  const std::string answer = R"({"signatures":[{"key":")" + sig.key + R"(","signature":")" +
                             sig.signature + R"("}],"release":)" + escaped + "}";
  auto a = accept(answer, trusted);
  ASSERT_TRUE(a.ok()) << error_of(a);
  EXPECT_EQ(a->release.version, "1.0");
}

TEST_F(Acceptance, TheReleaseIsReadOnlyOnceSigned) {
  // Signs whatever text it is given, broken or not. The signature check then passes, and the error
  // that comes back is from reading the release itself.
  auto sign_and_accept = [&](std::string release) {
    return error_of(accept(feed_answer(release, {publisher.sign(release)}), trusted));
  };
  // The members that follow version, without braces, so that each case can choose its own version
  // and ending.
  const std::string base = R"("protocol":1,"published":0,"files":[])";
  // The text is a valid JSON string, so the JSON reader takes it; the refusal comes from parsing
  // it as a version, and therefore has no line or column.
  EXPECT_EQ(sign_and_accept(R"({"version":"1.x",)" + base + "}"),
            "the release's version 1.x does not read");
  // The object ends at column 53, and the stray x stands at column 55. Anything but white space
  // after the release refuses it.
  EXPECT_EQ(sign_and_accept(R"({"version":"1",)" + base + "} x"),
            "the signed release does not read: trailing characters at line 1 column 55");
  EXPECT_EQ(sign_and_accept(R"({"version":"1","protocol":1,"published":0})"),
            "the signed release does not read: missing field `files` at line 1 column 42");
  // 4294967296 is 2^32, one more than the largest u32. The position is the number's last digit.
  EXPECT_EQ(sign_and_accept(R"({"version":"1","protocol":4294967296,"published":0,"files":[]})"),
            "the signed release does not read: invalid value: integer `4294967296`, expected u32 "
            "at line 1 column 36");
  // Without a good signature the broken release is never looked at.
  EXPECT_EQ(error_of(accept(feed_answer("{", {stranger.sign("{")}), trusted)),
            "the release is not signed by a key this build trusts (1 signature(s), none good): "
            "nothing was installed");
}

TEST(ReleaseJson, FileRefusals) {
  // Reads a single file entry without a release or a signature around it, so the positions count
  // from the entry's own brace.
  auto file_error = [](std::string_view json) { return error_of(json::read<ReleaseFile>(json)); };
  // The members common to all cases. Size and form are left out so that each case can add a bad
  // one or omit it. With the opening brace this takes 67 columns, so a following ,"size":-1 ends
  // at column 77.
  const std::string rest = R"("program":"tovik","platform":"linux-x86_64","url":"u","sha256":"0")";
  // The words are case-sensitive: binary is accepted, Binary is an unknown variant.
  EXPECT_EQ(file_error("{" + rest + R"(,"size":1,"form":"Binary"})"),
            "unknown variant `Binary`, expected `binary` or `app` at line 1 column 92");
  EXPECT_EQ(file_error("{" + rest + R"(,"size":1,"form":"zip"})"),
            "unknown variant `zip`, expected `binary` or `app` at line 1 column 89");
  EXPECT_EQ(file_error("{" + rest + R"(,"size":-1,"form":"app"})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 77");
  EXPECT_EQ(file_error("{" + rest + R"(,"form":"app"})"), "missing field `size` at line 1 column 81");

  // Notes may be missing and are then empty. Published is signed, so a negative time reads, unlike
  // a file's size.
  auto r = json::read<Release>(R"({"version":"1","protocol":1,"published":-5,"files":[]})");
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(r->notes, "");
  EXPECT_EQ(r->published, -5);
}

// An empty object must equal a default Status, so no member is required. The written text still
// names every member in a fixed order, with null for each optional one that is not set.
TEST(StatusJson, DefaultCompactText) {
  auto s = json::read<Status>("{}");
  ASSERT_TRUE(s.ok()) << error_of(s);
  EXPECT_EQ(*s, Status{});
  EXPECT_EQ(json::to_compact(*s).take(),
            R"({"policy":"auto","checked":0,"latest":null,"answered":null,"unanswered":null,)"
            R"("available":null,"waits":null,"installed":null,"installed_at":0,"error":null,)"
            R"("error_since":0,"rejected":[]})");
}

TEST(StatusJson, ReadsAndRefusals) {
  // Each member gets a value other than its default, so one that is lost in writing or reading
  // breaks the comparison after the round trip.
  Status full;
  full.policy = Policy::Notify;
  full.checked = 1700000000;
  full.latest = "1.4";
  full.answered = "https://example.com/feed";
  full.unanswered = "first: timed out";
  full.available = "1.4";
  full.waits = "a person asks";
  full.installed = "1.3";
  full.installed_at = -1;
  full.error = "boom";
  full.error_since = 5;
  full.rejected = {"1.2", "1.2.1"};
  auto back = json::read<Status>(json::to_compact(full).take());
  ASSERT_TRUE(back.ok()) << error_of(back);
  EXPECT_EQ(*back, full);

  // A policy may also be written as an object whose single key is the word and whose value is
  // null.
  auto notify = json::read<Status>(R"({"policy":{"notify":null}})");
  ASSERT_TRUE(notify.ok()) << error_of(notify);
  EXPECT_EQ(notify->policy, Policy::Notify);

  struct Case {
    std::string json;
    std::string error;
  };
  // Null is refused for checked and rejected even though both may be left out; only the optional
  // members take it. 9223372036854775808 is 2^63, one more than an i64 holds.
  const std::vector<Case> cases = {
      {R"({"policy":"never"})",
       "unknown variant `never`, expected one of `auto`, `notify`, `off` at line 1 column 17"},
      {R"({"policy":"Auto"})",
       "unknown variant `Auto`, expected one of `auto`, `notify`, `off` at line 1 column 16"},
      {R"({"checked":null})", "invalid type: null, expected i64 at line 1 column 15"},
      {R"({"rejected":null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"checked":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 30"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(json::read<Status>(c.json)), c.error) << c.json;
}

TEST(SettingsJson, FormsAndDefaults) {
  auto empty = json::read<Settings>("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->policy, Policy::Auto);
  // Without a feed member the feed is unset. That differs from an empty string, which is kept as
  // an empty string further down.
  EXPECT_FALSE(empty->feed);
  EXPECT_TRUE(empty->keys.empty());

  // Mixes the object form of a policy with an unknown member, which is skipped together with its
  // value.
  auto s = json::read<Settings>(R"({"feed":"","keys":["k1"],"policy":{"off":null},"x":[1]})");
  ASSERT_TRUE(s.ok()) << error_of(s);
  EXPECT_EQ(s->policy, Policy::Off);
  EXPECT_EQ(s->feed, "");
  EXPECT_EQ(s->keys, std::vector<std::string>{"k1"});

  // A null feed reads as unset, the same as a missing one. That is also how settings_text writes
  // an unset feed, so the round trip keeps it.
  EXPECT_EQ(json::read<Settings>(R"({"feed":null})")->feed, std::nullopt);
  EXPECT_EQ(error_of(json::read<Settings>(R"({"policy":"Auto"})")),
            "unknown variant `Auto`, expected one of `auto`, `notify`, `off` at line 1 column 16");

  Settings written;
  written.policy = Policy::Notify;
  // Settings are written indented by two spaces with every member present, defaults included; an
  // empty list stays on one line.
  EXPECT_EQ(settings_text(written), "{\n  \"policy\": \"notify\",\n  \"feed\": null,\n  \"keys\": []\n}");
  // A feed containing a comma and a space must come back as the same single string, not split or
  // trimmed.
  written.feed = "a, b";
  written.keys = {"k"};
  auto again = json::read<Settings>(settings_text(written));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->feed, "a, b");
  EXPECT_EQ(again->keys, written.keys);
}

TEST(StateJson, Reading) {
  struct Case {
    std::string json;
    bool probation;
  };
  // A missing probation and a null one both mean none. When it is present, starts may be left out
  // and is then empty.
  for (const Case& c : std::vector<Case>{{"{}", false},
                                        {R"({"probation":null})", false},
                                        {R"({"x":1,"checked":3})", false},
                                        {R"({"probation":{"version":"1.4","since":7}})", true}}) {
    auto s = read_state(c.json);
    ASSERT_TRUE(s.ok()) << c.json << ": " << error_of(s);
    EXPECT_EQ(s->probation.has_value(), c.probation) << c.json;
    if (s->probation) {
      EXPECT_TRUE(s->probation->starts.empty());
    }
  }

  // Beside the state's own member, a status member's word may be its position.
  auto by_position = read_state(R"({"policy":1})");
  ASSERT_TRUE(by_position.ok()) << error_of(by_position);
  EXPECT_EQ(by_position->status.policy, Policy::Notify);

  // The status members lie directly in the state's object, beside probation, and not under a key
  // of their own. The key /b appears twice in starts and the later value, 2, wins; a repeated
  // member of the state itself is refused instead.
  auto s = read_state(
      R"({"probation":{"version":"1.4","since":7,"starts":{"/b":1,"/a":5,"/b":2}},)"
      R"("policy":{"off":null},"installed_at":9,"rejected":["1.3"],"unknown":{"deep":[]}})");
  ASSERT_TRUE(s.ok()) << error_of(s);
  EXPECT_EQ(s->status.policy, Policy::Off);
  EXPECT_EQ(s->status.installed_at, 9);
  EXPECT_EQ(s->status.rejected, std::vector<std::string>{"1.3"});
  ASSERT_TRUE(s->probation);
  EXPECT_EQ(s->probation->starts, (std::map<std::string, std::uint32_t>{{"/a", 5}, {"/b", 2}}));
}

TEST(StateJson, Refusals) {
  struct Case {
    std::string json;
    std::string error;
  };
  // The kind of value is judged from its first character, so a lone "[" is refused as a sequence
  // and not as an unfinished text. The two duplicate cases differ in position: a second probation
  // is reported at its name, column 29, and a second checked only at the closing brace, column 25.
  const std::vector<Case> cases = {
      {"[]", "invalid type: sequence, expected struct State"},
      {" \"x\"", "invalid type: string \"x\", expected struct State"},
      {"", "EOF while parsing a value"},
      {"[", "invalid type: sequence, expected struct State"},
      {R"({"probation":{"version":"1"}})", "missing field `since` at line 1 column 28"},
      {R"({"probation":null,"probation":null})", "duplicate field `probation` at line 1 column 29"},
      {R"({"probation":{"version":"1","since":1,"starts":{"/a":-1}}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 55"},
      {R"({"probation":{"version":"1","since":1,"starts":[]}})",
       "invalid type: sequence, expected a map"},
      // The status members are held and read once the object has ended:
      // a missing or repeated one is reported after it, a wrong value where
      // the value stands.
      {R"({"checked":1,"checked":1})", "duplicate field `checked` at line 1 column 25"},
      {R"({"policy":"never","x":1})",
       "unknown variant `never`, expected one of `auto`, `notify`, `off` at line 1 column 17"},
      {R"({"policy":{}})", "invalid value: map, expected map with a single key at line 1 column 12"},
      {R"({"policy":{"off":1}})", "invalid type: integer `1`, expected unit at line 1 column 18"},
      {R"({"policy":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 11"},
      {R"({"policy":true})", "invalid type: boolean `true`, expected string or map at line 1 column 14"},
      {R"({"checked":null})", "invalid type: null, expected i64 at line 1 column 15"},
      {R"({"error_since":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 18"},
      {R"({"installed_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 35"},
      {R"({"rejected":[1]})", "invalid type: integer `1`, expected a string at line 1 column 14"},
      {R"({"latest":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"checked":1} x)", "trailing characters at line 1 column 15"},
  };
  for (const Case& c : cases) {
    const std::string got = error_of(read_state(c.json));
    // Some cases leave out the position and pin down the message only; the others must match to
    // the column.
    EXPECT_EQ(c.error.find(" at line ") == std::string::npos ? without_position(got) : got, c.error)
        << c.json;
  }
}

TEST(StateJson, PrettyText) {
  State s;
  s.status.rejected = {"1.2"};
  s.status.latest = "1.4";
  // Status members come first, in the same order as in the status text, and probation stands last,
  // written as null when there is none.
  EXPECT_EQ(state_text(s),
            "{\n"
            "  \"policy\": \"auto\",\n"
            "  \"checked\": 0,\n"
            "  \"latest\": \"1.4\",\n"
            "  \"answered\": null,\n"
            "  \"unanswered\": null,\n"
            "  \"available\": null,\n"
            "  \"waits\": null,\n"
            "  \"installed\": null,\n"
            "  \"installed_at\": 0,\n"
            "  \"error\": null,\n"
            "  \"error_since\": 0,\n"
            "  \"rejected\": [\n"
            "    \"1.2\"\n"
            "  ],\n"
            "  \"probation\": null\n"
            "}");
  // A probation without starts is written with an empty object, not null and not left out.
  s.probation = Probation{"1.4", 9, {}};
  const std::string with_empty = state_text(s);
  EXPECT_NE(with_empty.find("  \"probation\": {\n    \"version\": \"1.4\",\n    \"since\": 9,\n"
                            "    \"starts\": {}\n  }\n}"),
            std::string::npos)
      << with_empty;
  // Keys are written in byte order: A (0x41) comes before a (0x61), which comes before z (0x7A).
  // The non-ASCII key must also survive the round trip.
  s.probation->starts = {{"/z", 1}, {"/a\xc3\xa9", 3}, {"/A", 2}};
  auto back = read_state(state_text(s));
  ASSERT_TRUE(back.ok()) << error_of(back);
  EXPECT_EQ(*back, s);
  const std::string text = state_text(s);
  EXPECT_LT(text.find("\"/A\""), text.find("\"/a\xc3\xa9\""));
  EXPECT_LT(text.find("\"/a\xc3\xa9\""), text.find("\"/z\""));
}

// A fresh user directory, removed at the end.
class UserDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/tovik-update-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // LoadingTheFiles can leave the state file with mode 0, so its permissions are put back before
    // the directory is removed. In a test that wrote no state file the call fails, and the result
    // is ignored.
    chmod((dir + "/update-state.json").c_str(), 0600);
    std::filesystem::remove_all(dir);
  }
  // Opening the stream truncates, so a second put replaces the earlier text. The temporary stream
  // closes at the end of the statement, and the file is complete before the next load. Binary mode
  // keeps the bytes as given.
  void put(const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
  }
  std::string dir;
};

TEST_F(UserDir, LoadingTheFiles) {
  // The directory is still empty here: a file that does not exist gives the defaults and is not an
  // error.
  auto settings = load_settings(dir);
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->policy, Policy::Auto);
  auto state = load_state(dir);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, State{});

  // Having no directory at all is an error, unlike a directory without the file.
  EXPECT_EQ(error_of(load_settings(std::nullopt)), "no directory for the update settings");
  EXPECT_EQ(error_of(load_state(std::nullopt)), "no directory for the updater's state");

  // An empty file is not treated as a missing one. It is refused, and the message names the path
  // and says how to get back to the defaults.
  put("update-settings.json", "");
  EXPECT_EQ(error_of(load_settings(dir)),
            dir + "/update-settings.json does not read as update settings; move it away to use "
                  "the defaults: EOF while parsing a value at line 1 column 0");
  put("update-settings.json", R"({"policy":"notify"})");
  EXPECT_EQ(load_settings(dir)->policy, Policy::Notify);

  put("update-state.json", "[");
  EXPECT_EQ(error_of(load_state(dir)),
            dir + "/update-state.json does not read as the updater's state; move it away to "
                  "start a new one: invalid type: sequence, expected struct State at line 1 "
                  "column 0");
  // Replaces the broken text. Loading works again at once, so the earlier failure left nothing
  // behind.
  put("update-state.json", R"({"checked":4})");
  EXPECT_EQ(load_state(dir)->status.checked, 4);

  // Root can read a file whatever its mode, so taking the permissions away would prove nothing
  // there.
  if (geteuid() != 0) {
    chmod((dir + "/update-state.json").c_str(), 0);
    auto denied = load_state(dir);
    ASSERT_FALSE(denied.ok());
    // The system's error code must survive in the error, and the last frame must name the file
    // that was being read, so that a caller can tell a denied read from a text that does not
    // parse.
    EXPECT_TRUE(denied.error().has_code(EACCES));
    EXPECT_EQ(denied.error().frames().back().text, "read " + dir + "/update-state.json");
  }
}

}  // namespace
}  // namespace tovik::protocol::update
