// The public JSON parsing conformance suite: every file that must be
// accepted is, every file that must be refused is, and none crashes.

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/json/json.h"

namespace tovik::jsonsuitetest {
namespace {

std::vector<std::string> suite_files() {
  std::vector<std::string> names;
  const std::string dir = TOVIK_SHARED_DIR "/jsontestsuite/test_parsing";
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > 5 && name.substr(name.size() - 5) == ".json") names.push_back(name);
  }
  closedir(d);
  return names;
}

std::string contents(const std::string& name) {
  std::ifstream in(TOVIK_SHARED_DIR "/jsontestsuite/test_parsing/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(JsonSuite, AcceptsAndRefusesAsTheSuiteSays) {
  const auto names = suite_files();
  ASSERT_GT(names.size(), 300u);
  int accepted = 0, refused = 0;
  for (const std::string& name : names) {
    const std::string text = contents(name);
    auto value = json::read<json::Value>(text);
    // Skipping takes the same syntax (without the nesting limit).
    json::Reader r(text);
    auto skipped = r.skip();
    const bool skip_ok = skipped.ok() && r.finish().ok();
    if (name[0] == 'y') {
      EXPECT_TRUE(value.ok()) << name << ": " << value.error().to_string();
      EXPECT_TRUE(skip_ok) << name;
      ++accepted;
    } else if (name[0] == 'n') {
      EXPECT_FALSE(value.ok()) << name;
      EXPECT_FALSE(skip_ok) << name;
      ++refused;
    }
    if (value.ok()) {
      // What was read is written and read back to the same value.
      const std::string again = json::to_compact(*value).value();
      auto back = json::read<json::Value>(again);
      ASSERT_TRUE(back.ok()) << name;
      EXPECT_EQ(*back, *value) << name;
    }
  }
  EXPECT_GT(accepted, 90);
  EXPECT_GT(refused, 180);
}

}  // namespace
}  // namespace tovik::jsonsuitetest
