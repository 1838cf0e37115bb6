// The count of daemon starts on a build under probation, and its end.
// (Rollbacks that put programs back run against temporary copies of the
// real builds, in the end-to-end tests.)
#include "engine/update/probation.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "engine/update/update.h"
#include "protocol/version.h"
#include "testutil/file_text.h"
#include "testutil/temp_dir.h"

namespace tovik::update {
namespace {

class Counting : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TOVIK_USER_DIR", (tmp.path() + "/user").c_str(), 1); }
  void TearDown() override { ::unsetenv("TOVIK_USER_DIR"); }
  void on_probation(const std::string& version) {
    ASSERT_TRUE(change_state([&](State& s) { s.probation = Probation{version, 1700000000, {}}; }).ok());
  }
  std::optional<std::string> start(const std::string& root) {
    return daemon_starting(root, [this](const std::string& line) { notes.push_back(line); });
  }
  State state() {
    Result<State> s = read_state();
    EXPECT_TRUE(s.ok());
    return s ? *s : State{};
  }
  testutil::TempDir tmp;
  std::vector<std::string> notes;
};

TEST_F(Counting, StartsCountPerRootOnlyForThisBuildsProbation) {
  const std::string mine(build_version());
  // Another build's probation: nothing counted, the state written anyway.
  on_probation("9.9.9");
  EXPECT_EQ(start("/r"), std::nullopt);
  EXPECT_TRUE(state().probation->starts.empty());

  on_probation(mine);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(start("/r"), std::nullopt);
    EXPECT_EQ(start("/s"), std::nullopt);
  }
  EXPECT_EQ(state().probation->starts, (std::map<std::string, std::uint32_t>{{"/r", 3}, {"/s", 3}}));
  EXPECT_TRUE(notes.empty());

  // The fourth start of one root takes the build back; with nothing kept
  // from before, it says so and the daemon goes on.
  EXPECT_EQ(start("/r"), std::nullopt);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "the daemon for /r started 3 times on " + mine +
                          " without getting through a sync, and it cannot be taken back: nothing kept from before "
                          "an update here to go back to");

  // Proven by another build: nothing changes; by this one: cleared, and
  // nothing more is counted.
  on_probation("9.9.9");
  proven();
  EXPECT_EQ(state().probation->version, "9.9.9");
  on_probation(mine);
  proven();
  EXPECT_EQ(state().probation, std::nullopt);
  proven();
  EXPECT_EQ(start("/r"), std::nullopt);
  EXPECT_EQ(state().probation, std::nullopt);
}

TEST_F(Counting, AStateThatCannotBeReadIsANoteNotAStop) {
  ASSERT_TRUE(change_state([](State&) {}).ok());
  testutil::put(tmp.path() + "/user/update-state.json", "{not json");
  EXPECT_EQ(start("/r"), std::nullopt);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("cannot count this start on " + std::string(build_version()) + ", a new version: "))
      << notes[0];
}

}  // namespace
}  // namespace tovik::update
