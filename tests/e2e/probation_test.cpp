// A new build on probation, with real daemons run from a temporary copy of
// the 0.1.22 build and the 0.1.21 build kept as its previous copy: starts
// counted per root, only by daemons that hold their root and go on to
// sync, the fourth start of a daemon that never gets through a sync taking
// the build back, a returned sync proving it, and `tovik update rollback`.
#include "e2e/daemon_testutil.h"
#include "e2e/e2e_testutil.h"
#include "testutil/stripped.h"

namespace tovik::e2e {
namespace {

namespace fs = std::filesystem;

class Probation : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    bin_ = folder("bin") + "/tovik";
    // Stripped copies, made by the first test that needs them, not by every
    // test of the program at its start.
    fs::copy_file(testutil::stripped(TOVIK_BINARY_DIR "/tovik-0.1.22"), bin_);
    fs::create_directories(place_.path() + "/bin/.tovik-update");
    fs::copy_file(testutil::stripped(kTovik), place_.path() + "/bin/.tovik-update/tovik-previous");
  }
  Ran installed(const std::vector<std::string>& args) {
    return run(bin_, args, place_.path(), {{"TOVIK_USER_DIR", user_}, {"TOVIK_TOKEN", ""}});
  }
  std::string version() { return trimmed(installed({"--version"}).out); }
  void on_probation() {
    write(user_ + "/update-state.json",
          R"({"installed":"0.1.22","installed_at":1700000000,"probation":{"version":"0.1.22","since":1700000000,"starts":{}}})");
  }
  std::string state() { return slurp(user_ + "/update-state.json"); }
  // Whether the state counts `n` starts for the root.
  bool counts(const std::string& root, int n) {
    return state().find("\"" + root + "\": " + std::to_string(n)) != std::string::npos;
  }

  std::string bin_;
};

TEST_F(Probation, StartsCountPerRootAndTheFourthStartOfADaemonThatNeverSyncsTakesTheBuildBack) {
  SilentServer silent;
  const auto roots = root_folders({"r", "s"});
  for (const std::string& root : roots) {
    init(root, root.substr(root.size() - 1));
    point_at(root, server_.url(), silent.url());
  }
  on_probation();
  const std::string& r = roots[0];
  const std::string& s = roots[1];

  // A daemon of a paused root counts nothing.
  write(s + "/.tovik/paused", "1700000000");
  {
    auto d = daemon(s, {}, bin_);
    ASSERT_TRUE(d->logged("paused")) << d->log() << d->errors();
  }
  EXPECT_EQ(state().find(s), std::string::npos) << state();
  fs::remove(s + "/.tovik/paused");

  for (int n = 1; n <= 3; ++n) {
    for (const std::string& root : roots) {
      auto d = daemon(root, {}, bin_);
      ASSERT_TRUE(eventually([&] { return counts(root, n); })) << state() << d->log() << d->errors();
      if (n == 1 && root == r) {
        // A second daemon of the same root is refused by its lock, and
        // counts nothing.
        Ran refused = installed({"--root", r, "daemon", "--no-feed", "--no-watch"});
        EXPECT_NE(refused.code, 0);
        EXPECT_NE(refused.err.find("another tovik daemon is already running for"), std::string::npos)
            << refused.err;
        EXPECT_TRUE(counts(r, 1)) << state();
      }
    }
  }
  EXPECT_EQ(version(), "tovik 0.1.22") << "three starts on each of two roots take nothing back";

  auto d = daemon(r, {}, bin_);
  ASSERT_TRUE(d->logged("the daemon for " + r + " started 3 times on 0.1.22 without getting through a sync: "
                        "taken back to 0.1.21, which it restarts into"))
      << d->log() << d->errors();
  ASSERT_TRUE(d->logged("starting for " + r + ", version 0.1.21")) << d->log() << d->errors();
  EXPECT_NE(d->log().find("tovik 0.1.22 -> 0.1.21: " + bin_), std::string::npos) << d->log();
  EXPECT_EQ(version(), "tovik 0.1.21");
  EXPECT_FALSE(fs::exists(place_.path() + "/bin/.tovik-update/tovik-previous"));
  const std::string after = state();
  EXPECT_NE(after.find("\"probation\": null"), std::string::npos) << after;
  EXPECT_NE(after.find("\"0.1.22\"", after.find("\"rejected\"")), std::string::npos) << after;
  EXPECT_NE(after.find("taken back to 0.1.21: the daemon for " + r), std::string::npos) << after;
}

TEST_F(Probation, AReturnedSyncProvesTheBuild) {
  const auto roots = root_folders({"t"});
  init(roots[0], "t");
  on_probation();
  auto d = daemon(roots[0], {}, bin_);
  ASSERT_TRUE(eventually([&] { return state().find("\"probation\": null") != std::string::npos; }))
      << state() << d->log() << d->errors();
  EXPECT_EQ(version(), "tovik 0.1.22");
}

TEST_F(Probation, RollbackByAPerson) {
  Ran r = installed({"update", "rollback"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "tovik 0.1.22 -> 0.1.21: " + bin_ +
                       "\nback to 0.1.21: each program restarts into it, a daemon between syncs\n");
  EXPECT_EQ(version(), "tovik 0.1.21");
  r = installed({"update", "status", "--json"});
  EXPECT_NE(r.out.find(R"("installed":"0.1.21")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("waits":"taken back to 0.1.21: taken back by a person")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("rejected":["0.1.22"])"), std::string::npos) << r.out;

  r = installed({"update", "rollback"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tovik: nothing kept from before an update here to go back to\n");
}

}  // namespace
}  // namespace tovik::e2e
