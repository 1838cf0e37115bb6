/*
 * Checks the list of roots in two layers: as JSON text and as a file in the user's directory. The
 * JSON tests compare whole texts, both what is written and the errors with their line and column,
 * so a change of wording or layout shows up here. The file tests put content at the path the
 * registry computes and load it, to see that a missing file is an empty list while one that does
 * not parse is an error and stays untouched.
 */
#include "engine/daemon/registry.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tovik {
namespace {

// Gives a fixed text for a success, so that comparing it with an expected error fails readably
// instead of asking a good result for its error.
std::string error_of(const auto& result) {
  return result.ok() ? std::string("(no error)") : result.error().to_string();
}

TEST(RegistryJson, PrettyText) {
  EXPECT_EQ(registry::to_json(Registry{}).take(), "{\n  \"roots\": []\n}");

  // The second entry needs escapes for its quotes and tab; its short id and negative time show
  // that writing does not check either.
  Registry two{{{"/home/a/Sync", "00112233445566778899aabbccddeeff", "https://sync.example", 1700000000},
                {"/home/a/\"odd\"\tname", "xyz", "http://127.0.0.1:9", -3}}};
  const std::string text = registry::to_json(two).take();
  EXPECT_EQ(text,
            "{\n"
            "  \"roots\": [\n"
            "    {\n"
            "      \"path\": \"/home/a/Sync\",\n"
            "      \"root_id\": \"00112233445566778899aabbccddeeff\",\n"
            "      \"server\": \"https://sync.example\",\n"
            "      \"added\": 1700000000\n"
            "    },\n"
            "    {\n"
            "      \"path\": \"/home/a/\\\"odd\\\"\\tname\",\n"
            "      \"root_id\": \"xyz\",\n"
            "      \"server\": \"http://127.0.0.1:9\",\n"
            "      \"added\": -3\n"
            "    }\n"
            "  ]\n"
            "}");
  auto back = registry::from_json(text);
  ASSERT_TRUE(back.ok()) << error_of(back);
  EXPECT_EQ(*back, two);

  // The byte 0xff occurs nowhere in UTF-8, so the path has no JSON form and writing fails instead
  // of altering it.
  Registry bad{{{"/home/a/\xff", "id", "s", 0}}};
  EXPECT_EQ(error_of(registry::to_json(bad)), "path contains invalid UTF-8 characters");
}

TEST(RegistryJson, Reading) {
  // Unknown fields are skipped whatever they hold, and a struct may also come as an array of its
  // fields in order: the outer array of [[]] is the registry and the inner one its roots.
  for (const char* ok : {R"({"roots":[]})", R"({"roots":[],"x":1})", R"({"note":{"a":[]},"roots":[]})",
                         "[[]]", " {\"roots\":[]}\n"}) {
    auto r = registry::from_json(ok);
    ASSERT_TRUE(r.ok()) << ok << ": " << error_of(r);
    EXPECT_TRUE(r->roots.empty()) << ok;
  }
  auto arrays = registry::from_json(R"({"roots":[["/p","id","s",-3],{"added":1,"server":"t","root_id":"i","path":"/q"}]})");
  ASSERT_TRUE(arrays.ok()) << error_of(arrays);
  EXPECT_EQ(arrays->roots, (std::vector<RootEntry>{{"/p", "id", "s", -3}, {"/q", "i", "t", 1}}));

  struct Case {
    std::string json;
    std::string error;
  };
  // Columns count from 1 and point at the last character read when the error was found: in the
  // duplicate case the second key's closing quote is character 19. With several fields missing,
  // the first in the order of the struct is named, as path is here before server and added.
  const std::vector<Case> cases = {
      {"{}", "missing field `roots` at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"roots":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"roots":[],"roots":[]})", "duplicate field `roots` at line 1 column 19"},
      {R"({"roots":[{"path":"/p","root_id":"i","server":"s"}]})",
       "missing field `added` at line 1 column 50"},
      {R"({"roots":[{"root_id":"i"}]})", "missing field `path` at line 1 column 25"},
      {R"({"roots":[{"path":5,"root_id":"i","server":"s","added":1}]})",
       "invalid type: integer `5`, expected path string at line 1 column 19"},
      {R"({"roots":[["/p","i","s"]]})",
       "invalid length 3, expected struct RootEntry with 4 elements at line 1 column 24"},
      {"[]", "invalid length 0, expected struct Registry with 1 element at line 1 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(registry::from_json(c.json)), c.error) << c.json;
}

class RegistryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovik-registry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    file = dir + "/roots.json";
  }
  void TearDown() override {
    chmod(file.c_str(), 0600);
    std::filesystem::remove_all(dir);
  }
  void put(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  std::string contents() {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir, file;
};

TEST_F(RegistryFile, Loading) {
  EXPECT_EQ(registry::file_path(dir), file);
  auto missing = registry::load(dir);
  ASSERT_TRUE(missing.ok()) << error_of(missing);
  EXPECT_TRUE(missing->roots.empty());

  EXPECT_EQ(error_of(registry::load(std::nullopt)),
            "no directory for this user's list of roots: HOME (LOCALAPPDATA on Windows) is not set");

  // A file that does not read is reported and left as it is.
  put("");
  // An empty file is not an empty list: unlike a missing one it is an error.
  EXPECT_EQ(error_of(registry::load(dir)),
            file + " does not read as a list of roots; move it away to start a new one: EOF while "
                   "parsing a value at line 1 column 0");
  put(R"({"roots":[{"path":"/p","root_id":"i","server":"s"}]})");
  EXPECT_EQ(error_of(registry::read_roots(file)),
            file + " does not read as a list of roots; move it away to start a new one: missing "
                   "field `added` at line 1 column 50");
  EXPECT_EQ(contents(), R"({"roots":[{"path":"/p","root_id":"i","server":"s"}]})");

  Registry one{{{"/p", "i", "s", 7}}};
  put(registry::to_json(one).take());
  auto loaded = registry::load(dir);
  ASSERT_TRUE(loaded.ok()) << error_of(loaded);
  EXPECT_EQ(*loaded, one);

  // The superuser can read a file of mode 0, so the refusal is checked only for other users.
  if (geteuid() != 0) {
    chmod(file.c_str(), 0);
    auto denied = registry::load(dir);
    ASSERT_FALSE(denied.ok());
    EXPECT_TRUE(denied.error().has_code(EACCES));
    EXPECT_EQ(denied.error().frames().back().text, "read " + file);
  }
}

}  // namespace
}  // namespace tovik
