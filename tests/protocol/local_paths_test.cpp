/*
 * Checks how the per-user directory is found from the environment and which paths are built under
 * it. The fixture saves two variables before a test body runs; the body overwrites them and calls
 * the path functions, which must follow the new values at once. The environment belongs to the
 * whole process, so a change has to be undone after the test.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/local.h"
#include "protocol/update_paths.h"

namespace tovik::local {
namespace {

// Sets TOVIK_USER_DIR and HOME for one test and puts them back after it.
class UserDirEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"TOVIK_USER_DIR", "HOME"}) {
      const char* v = std::getenv(n);
      // Copied into a string, since a later setenv may invalidate the pointer getenv returned.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  // Relies on the order of names in SetUp: index 0 is TOVIK_USER_DIR, 1 is HOME. GoogleTest also
  // runs this after a failed ASSERT.
  void TearDown() override {
    set("TOVIK_USER_DIR", saved_[0]);
    set("HOME", saved_[1]);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(UserDirEnv, WhichVariableDecides) {
  using O = std::optional<std::string>;
  struct Case {
    O user_dir;
    O home;
    O want;
  };
  const std::vector<Case> cases = {
      {"/tmp/u", "/Users/a", "/tmp/u"},
      {"", "/Users/a", "/Users/a/Library/Application Support/Tovik"},
      {std::nullopt, "/Users/a", "/Users/a/Library/Application Support/Tovik"},
      {std::nullopt, "/Users/a/", "/Users/a/Library/Application Support/Tovik"},
      {"rel/dir/", std::nullopt, "rel/dir/"},  // taken as it stands
      {"", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    set("TOVIK_USER_DIR", c.user_dir);
    set("HOME", c.home);
    EXPECT_EQ(user_dir(), c.want) << c.user_dir.value_or("-") << " " << c.home.value_or("-");
  }
}

TEST_F(UserDirEnv, SocketAndUpdaterStatePaths) {
  const std::string id = "0123456789abcdefFEDCBA9876543210";
  set("TOVIK_USER_DIR", "/tmp/u");
  // Only the first 16 of the id's 32 digits go into the socket's name.
  auto sock = control_address(id);
  ASSERT_TRUE(sock.ok()) << sock.error().to_string();
  EXPECT_EQ(*sock, std::optional<std::string>("/tmp/u/0123456789abcdef.sock"));
  EXPECT_EQ(protocol::update::state_path(), std::optional<std::string>("/tmp/u/update-state.json"));

  set("TOVIK_USER_DIR", std::nullopt);
  set("HOME", "");
  // Having no directory is not an error: the call succeeds and holds nullopt.
  sock = control_address(id);
  ASSERT_TRUE(sock.ok());
  EXPECT_EQ(*sock, std::nullopt);
  EXPECT_EQ(protocol::update::state_path(), std::nullopt);
}

// Root ids come from files and become file names: only 32 hex digits pass.
TEST_F(UserDirEnv, RootIdsThatAreNotIdsBuildNoPath) {
  set("TOVIK_USER_DIR", "/tmp/u");
  // The last entry is 32 bytes: 16 digits, a NUL, 15 digits. The explicit length keeps the NUL
  // from ending the string, and the split literal keeps \0 from joining the next digits in one
  // octal escape.
  const std::vector<std::string> bad = {
      "",
      "0123456789",                           // too short
      "0123456789abcdef0123456789abcdef0",    // too long
      "../../../../etc/passwd0123456789ab",   // a path
      "0123456789abcdeg0123456789abcdef",     // not hex
      "0123456789abcdef/123456789abcdef",     // a separator
      std::string("0123456789abcdef\0""123456789abcdef", 32),
  };
  for (const auto& id : bad) {
    auto sock = control_address(id);
    ASSERT_FALSE(sock.ok()) << id;
    EXPECT_NE(sock.error().message().find("is not a root id"), std::string::npos);
    EXPECT_FALSE(check_root_id(id).ok());
  }
  EXPECT_TRUE(check_root_id("00000000000000000000000000000000").ok());
}

}  // namespace
}  // namespace tovik::local
