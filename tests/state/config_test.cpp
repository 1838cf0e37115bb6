#include "engine/state/config.h"

#include <gtest/gtest.h>

#include <string>

#include "testutil/json_text.h"

namespace tovik {
namespace {

namespace config = engine::config;

constexpr std::string_view kDevice = "000102030405060708090a0b0c0d0e0f";
constexpr std::string_view kToken = "tvk_s3cr3t-T0KEN-value";

Config sample() {
  Config c;
  c.server = "https://sync.example.com";
  c.ns = "team";
  c.token = std::string(kToken);
  c.device = DeviceId::parse(kDevice).take();
  c.device_name = "laptop";
  return c;
}

// The file of a root made with every default.
constexpr std::string_view kDefaultFile =
    "{\n"
    "  \"server\": \"https://sync.example.com\",\n"
    "  \"namespace\": \"team\",\n"
    "  \"token\": \"tvk_s3cr3t-T0KEN-value\",\n"
    "  \"device\": \"000102030405060708090a0b0c0d0e0f\",\n"
    "  \"device_name\": \"laptop\",\n"
    "  \"policy\": {\n"
    "    \"owners\": \"none\",\n"
    "    \"mode\": true,\n"
    "    \"setid\": false,\n"
    "    \"capabilities\": false,\n"
    "    \"xattr_allow\": [\n"
    "      \"\"\n"
    "    ],\n"
    "    \"xattr_deny\": [\n"
    "      \"com.apple.provenance\",\n"
    "      \"com.apple.quarantine\",\n"
    "      \"com.apple.macl\",\n"
    "      \"com.apple.rootless\",\n"
    "      \"com.apple.lastuseddate#PS\"\n"
    "    ]\n"
    "  },\n"
    "  \"filenames\": \"faithful\",\n"
    "  \"allow_http\": false\n"
    "}";

constexpr std::string_view kRequiredOnly =
    R"({"server":"https://sync.example.com","namespace":"team","token":"tvk_s3cr3t-T0KEN-value",)"
    R"("device":"000102030405060708090a0b0c0d0e0f","device_name":"laptop"})";

std::string pretty(const Config& c) { return config::to_pretty(c).take(); }
std::string compact(const Config& c) { return config::to_compact(c).take(); }

using testutil::squeeze;

TEST(ConfigJson, FileOfARootWithEveryDefault) {
  EXPECT_EQ(pretty(sample()), kDefaultFile);
  // Five members are enough; written back, the file holds all eight.
  auto read = config::from_json(kRequiredOnly);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(*read, sample());
  EXPECT_EQ(read->policy, ApplyPolicy::defaults());
  EXPECT_EQ(read->filenames, Filenames::Faithful);
  EXPECT_FALSE(read->allow_http);
  EXPECT_EQ(pretty(*read), kDefaultFile);
}

TEST(ConfigJson, CompactFormIsThePrettyFormWithoutWhiteSpace) {
  Config odd = sample();
  odd.server = "http://192.0.2.7:8080";
  odd.device_name = "Ana's \"laptop\" \\ caf\xc3\xa9 \t\x01";
  odd.policy.owners = Owners::ByNumber;
  odd.policy.xattr_deny.clear();
  odd.filenames = Filenames::Portable;
  odd.allow_http = true;
  for (const Config& c : {sample(), odd}) {
    const std::string text = compact(c);
    EXPECT_EQ(squeeze(pretty(c)), text);
    Hasher h;
    ASSERT_TRUE(config::hash_into(h, c).ok());
    EXPECT_EQ(h.finalize(), Hash::of(text));
  }
  EXPECT_EQ(compact(sample()), squeeze(kDefaultFile));
  const std::string file = pretty(odd);
  EXPECT_NE(file.find("\n    \"xattr_deny\": []\n"), std::string::npos) << file;
  EXPECT_NE(file.find(R"("device_name": "Ana's \"laptop\" \\ café \t\u0001")"), std::string::npos) << file;
}

TEST(ConfigJson, RoundTripsByteForByte) {
  Config c = sample();
  c.policy = ApplyPolicy::exact();
  c.policy.xattr_allow = {"user.", ""};
  c.filenames = Filenames::Portable;
  c.allow_http = true;
  c.device_name = "caf\xc3\xa9 \"x\"";
  for (const Config& each : {sample(), c}) {
    const std::string text = pretty(each);
    auto back = config::from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_TRUE(*back == each);
    EXPECT_EQ(pretty(*back), text);
    EXPECT_EQ(compact(*back), compact(each));
  }
}

TEST(ConfigJson, ReadingForms) {
  const auto with = [](auto change) {
    Config c = sample();
    change(c);
    return c;
  };
  const std::string head =
      R"("server":"https://sync.example.com","namespace":"team","token":"tvk_s3cr3t-T0KEN-value",)"
      R"("device":"000102030405060708090a0b0c0d0e0f","device_name":"laptop")";
  const struct {
    std::string text;
    Config want;
  } cases[] = {
      // Any order; an upper-case device; surrounding white space.
      {"\n { \"device_name\":\"laptop\",\"device\":\"000102030405060708090A0B0C0D0E0F\",\"token\":"
       "\"tvk_s3cr3t-T0KEN-value\",\"namespace\":\"team\",\"server\":\"https://sync.example.com\"}\r\n\t",
       sample()},
      // A later version's member is skipped, whatever it holds.
      {"{" + head + R"(,"later":{"deep":[[[{"x":null}]]],"n":1.5e300}})", sample()},
      {"{" + head + R"(,"filenames":{"portable":null}})",
       with([](Config& c) { c.filenames = Filenames::Portable; })},
      {"{" + head + R"(,"filenames":"faithful","allow_http":true})",
       with([](Config& c) { c.allow_http = true; })},
      {"{" + head + R"(,"policy":{"owners":{"by_number":null}}})",
       with([](Config& c) { c.policy.owners = Owners::ByNumber; })},
      {"{" + head + R"(,"policy":{"owners":"by_name"}})",
       with([](Config& c) { c.policy.owners = Owners::ByName; })},
      {"{" + head + R"(,"policy":{"xattr_allow":[]}})", with([](Config& c) { c.policy.xattr_allow.clear(); })},
      {"{" + head + R"(,"policy":{}})", sample()},
      // The sequence form, short or whole.
      {R"(["https://sync.example.com","team","tvk_s3cr3t-T0KEN-value","000102030405060708090a0b0c0d0e0f","laptop"])",
       sample()},
      {R"(["https://sync.example.com","team","tvk_s3cr3t-T0KEN-value","000102030405060708090a0b0c0d0e0f","laptop",[],"portable",true])",
       with([](Config& c) {
         c.filenames = Filenames::Portable;
         c.allow_http = true;
       })},
  };
  for (const auto& c : cases) {
    auto got = config::from_json(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().to_string();
    EXPECT_TRUE(*got == c.want) << c.text;
  }
  // The later version's member is gone once the file is written again.
  auto later = config::from_json("{" + head + R"(,"later":1})");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(pretty(*later), kDefaultFile);
}

TEST(ConfigJson, Refusals) {
  const std::string tail = R"("device":"000102030405060708090a0b0c0d0e0f","device_name":"laptop")";
  const std::string head =
      R"("server":"https://sync.example.com","namespace":"team","token":"tvk_s3cr3t-T0KEN-value",)" + tail;
  const struct {
    std::string text;
    std::string_view message;
  } cases[] = {
      {R"({"server":"s","namespace":"n","token":"t","device_name":"d"})", "missing field `device`"},
      {R"({"namespace":"n","device":"000102030405060708090a0b0c0d0e0f","device_name":"d"})",
       "missing field `server`"},
      {R"({"server":"s","namespace":"n","token":"t","device":"000102030405060708090a0b0c0d0e0f"})",
       "missing field `device_name`"},
      {"{}", "missing field `server`"},
      {"{" + head + R"(,"server":"again"})", "duplicate field `server`"},
      {"{" + head + R"(,"filenames":"Portable"})", "unknown variant `Portable`, expected `portable` or `faithful`"},
      {"{" + head + R"(,"filenames":{"portable":1}})", "invalid type: integer `1`, expected unit"},
      {"{" + head + R"(,"policy":{"owners":{"by_number":1}}})", "invalid type: integer `1`, expected unit"},
      {"{" + head + R"(,"policy":null})", "invalid type: null, expected struct ApplyPolicy"},
      {"{" + head + R"(,"allow_http":null})", "invalid type: null, expected a boolean"},
      {"{" + head + R"(,"allow_http":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"server":"s","namespace":"n","token":"t","device":"0g0102030405060708090a0b0c0d0e0f","device_name":"d"})",
       "Invalid character 'g' at position 1"},
      {R"({"server":"s","namespace":"n","token":"t","device":"0001","device_name":"d"})", "Invalid string length"},
      {R"(["s","n","t","000102030405060708090a0b0c0d0e0f"])", "invalid length 4, expected struct Config with 8 elements"},
      {R"(["s","n","t","000102030405060708090a0b0c0d0e0f","d",{},"faithful",false,0])", "trailing characters"},
      {"{" + head + "}x", "trailing characters"},
      {"", "EOF while parsing a value"},
      {"\"config\"", "invalid type: string \"config\", expected struct Config"},
      {R"({"server":"s","namespace":"n","token":"t","device":"000102030405060708090a0b0c0d0e0f","device_name":")"
       "\xff\"}",
       "invalid unicode code point"},
  };
  for (const auto& c : cases) {
    auto got = config::from_json(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_TRUE(got.error().message().starts_with(c.message)) << c.text << " gave " << got.error().message();
  }
}

TEST(ConfigJson, ErrorsNeverQuoteTheToken) {
  const std::string rest =
      R"("server":"s","namespace":"n","device":"000102030405060708090a0b0c0d0e0f","device_name":"d")";
  // A token of the wrong kind is refused by kind alone.
  const struct {
    std::string token;
    std::string_view message;
  } wrong[] = {
      {"837465918273645", "invalid type: integer, expected a string"},
      {"-837465918273645", "invalid type: integer, expected a string"},
      {"8374.65918273645", "invalid type: floating point, expected a string"},
      {"true", "invalid type: boolean, expected a string"},
      {"null", "invalid type: null, expected a string"},
      {R"(["tvk_s3cr3t"])", "invalid type: sequence, expected a string"},
      {R"({"tvk_s3cr3t":1})", "invalid type: map, expected a string"},
  };
  for (const auto& c : wrong) {
    auto got = config::from_json("{" + rest + ",\"token\":" + c.token + "}");
    ASSERT_FALSE(got.ok()) << c.token;
    EXPECT_TRUE(got.error().message().starts_with(c.message)) << got.error().message();
    EXPECT_EQ(got.error().to_string().find("837465918273645"), std::string::npos) << got.error().to_string();
    EXPECT_EQ(got.error().to_string().find("tvk_s3cr3t"), std::string::npos) << got.error().to_string();
  }
  // Broken files around a good token.
  const std::string token = "\"token\":\"" + std::string(kToken) + "\"";
  for (const std::string& text : {
           "{" + token + "}",
           "{" + token + "," + token + "}",
           "{" + token + R"(,"server":1,"namespace":"n"})",
           "{" + token + R"(,"device":"tvk_s3cr3t-T0KEN-value-tvk_s3cr3t"})",
           "[\"s\",\"n\"," + token.substr(8) + "]",
           "{" + rest + "," + token + "} " + std::string(kToken),
       }) {
    auto got = config::from_json(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().to_string().find(kToken), std::string::npos) << got.error().to_string();
  }
}

TEST(ConfigJson, TextThatIsNotUtf8IsRefusedNotChanged) {
  for (auto change : {+[](Config& c) { c.token = "tvk_s3cr3t\xff"; }, +[](Config& c) { c.server = "https://\xc3"; },
                      +[](Config& c) { c.device_name = "host\x80"; }}) {
    Config c = sample();
    change(c);
    for (const auto& written : {config::to_pretty(c), config::to_compact(c)}) {
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().to_string(), "text contains invalid UTF-8 characters");
    }
    Hasher h;
    EXPECT_FALSE(config::hash_into(h, c).ok());
  }
}

TEST(ConfigJson, Filenames) {
  for (auto [text, want] : {std::pair<std::string_view, Filenames>{R"("portable")", Filenames::Portable},
                            {R"({"faithful":null})", Filenames::Faithful}}) {
    auto got = config::filenames_from_json(text);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(*got, want);
  }
  auto bad = config::filenames_from_json(R"("Faithful")");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("unknown variant `Faithful`, expected `portable` or `faithful`"));
}

}  // namespace
}  // namespace tovik
