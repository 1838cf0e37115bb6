// `tovik update now` with real daemons on two roots, all run from one
// temporary copy of the 0.1.21 build, a file feed offering the 0.1.22
// build and a test key named in update-settings.json: the install, the
// daemons restarting into it, and the wait for them.
#include "e2e/daemon_testutil.h"
#include "e2e/e2e_testutil.h"
#include "protocol/update.h"
#include "protocol/update_signer.h"
#include "testutil/stripped.h"

namespace tovik::e2e {
namespace {

namespace fs = std::filesystem;

class UpdateNow : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    bin_ = folder("bin") + "/tovik";
    fs::copy_file(testutil::stripped(kTovik), bin_);
    // The feed: the 0.1.22 build beside a signed release naming it.
    const std::string feed_dir = folder("feed");
    const std::string file = feed_dir + "/tovik-0.1.22";
    fs::copy_file(testutil::stripped(TOVIK_BINARY_DIR "/tovik-0.1.22"), file);
    const std::string bytes = slurp(file);
    const std::string files = R"([{"program":"tovik","platform":")" +
                              std::string(protocol::update::build_platform()) +
                              R"(","form":"binary","url":"tovik-0.1.22","size":)" + std::to_string(bytes.size()) +
                              R"(,"sha256":")" + protocol::update::sha256_hex(bytes) + R"("}])";
    feed_ = feed_dir + "/update.json";
    write(feed_, publisher_.document(testing::release_text("0.1.22", 1, files)));
    settings(feed_);
  }
  void settings(const std::string& feed) {
    write(user_ + "/update-settings.json",
          R"({"policy":"auto","feed":")" + feed + R"(","keys":[")" + publisher_.public_key() + R"("]})");
  }
  Ran installed(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env.emplace("TOVIK_USER_DIR", user_);
    env.emplace("TOVIK_TOKEN", "");
    return run(bin_, args, place_.path(), env);
  }
  // Two roots of the test's server, each with its daemon running from the
  // copy, synced.
  std::vector<std::unique_ptr<RunningDaemon>> two_daemons(const std::vector<std::string>& roots) {
    std::vector<std::unique_ptr<RunningDaemon>> out;
    for (const std::string& root : roots) {
      init(root, root.substr(root.size() - 1));
      out.push_back(daemon(root, {}, bin_));
    }
    for (std::size_t i = 0; i < roots.size(); ++i)
      EXPECT_TRUE(eventually([&] { return says(roots[i], "\"version\": \"0.1.21\""); }))
          << out[i]->log() << out[i]->errors();
    return out;
  }

  testing::Signer publisher_;
  std::string bin_, feed_;
};

const std::string kReplaced = "this program has been replaced, by an update or by hand: restarting into the new one";

TEST_F(UpdateNow, InstallsAndWaitsForEachDaemonToRestartOnIt) {
  const auto roots = root_folders({"a", "b"});
  auto daemons = two_daemons(roots);
  for (std::size_t i = 0; i < roots.size(); ++i)
    ASSERT_TRUE(eventually([&] { return says(roots[i], "\"state\": \"synced\""); })) << daemons[i]->log();

  Ran r = installed({"update", "now"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_TRUE(r.out.starts_with("tovik 0.1.21 -> 0.1.22: " + bin_ + "\ninstalled 0.1.22\n")) << r.out;
  for (const std::string& root : roots)
    EXPECT_NE(r.out.find("daemon for " + root + ": restarted on 0.1.22\n"), std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.out, "\n"), 4u) << r.out;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    EXPECT_TRUE(daemons[i]->logged(kReplaced)) << daemons[i]->log();
    EXPECT_TRUE(daemons[i]->logged("starting for " + roots[i] + ", version 0.1.22")) << daemons[i]->log();
  }
  EXPECT_EQ(trimmed(installed({"--version"}).out), "tovik 0.1.22");

  r = installed({"update", "status"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("daemon for " + roots[0] + ": 0.1.22\ndaemon for " + roots[1] + ": 0.1.22\n") ||
              r.out.ends_with("daemon for " + roots[1] + ": 0.1.22\ndaemon for " + roots[0] + ": 0.1.22\n"))
      << r.out;

  // Nothing newer: the line, and no wait.
  r = installed({"update", "now"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "up to date: the latest release is 0.1.22\n");

  // Taken back, then installed again without waiting: the outcome line ends it.
  r = installed({"update", "rollback"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (std::size_t i = 0; i < roots.size(); ++i)
    EXPECT_TRUE(daemons[i]->logged("starting for " + roots[i] + ", version 0.1.21")) << daemons[i]->log();
  r = installed({"update", "now", "--no-wait"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "tovik 0.1.21 -> 0.1.22: " + bin_ + "\ninstalled 0.1.22\n");
  // Nobody nudges the daemons here: each notices the new program on its own,
  // between syncs, which takes longer on a loaded machine.
  for (std::size_t i = 0; i < roots.size(); ++i)
    EXPECT_TRUE(eventually([&] { return count_of(daemons[i]->log(), "version 0.1.22") == 2; }, 120s))
        << daemons[i]->log() << daemons[i]->errors();

  // Asked through its local API, a daemon's worker checks at once: a feed
  // that is gone shows in its log.
  const std::string gone = place_.path() + "/gone.json";
  settings(gone);
  r = tovik({"--root", roots[0], "ask", "update_now"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"reply\":\"done\"}\n");
  EXPECT_TRUE(daemons[0]->logged("update: open " + gone + ": No such file or directory", 9s)) << daemons[0]->log();
}

// The wait is 90 s; the test sets it to 20 s (time enough for the other
// daemon to restart on a loaded machine), and the line says so.
TEST_F(UpdateNow, ADaemonInASyncThatNeverEndsIsWaitedForTheWholeWait) {
  SilentServer silent;
  const auto roots = root_folders({"a", "b"});
  init(roots[1], "b");
  point_at(roots[1], server_.url(), silent.url());
  init(roots[0], "a");
  auto a = daemon(roots[0], {}, bin_);
  auto b = daemon(roots[1], {}, bin_);
  // B's first sync never ends, but its daemon answers over its local API.
  ASSERT_TRUE(eventually([&] { return says(roots[0], "\"state\": \"synced\""); })) << a->log();
  ASSERT_TRUE(eventually([&] { return ask(socket_of(roots[1]), R"({"op":"status"})").find("0.1.21") != std::string::npos; }))
      << b->log();

  const auto start = std::chrono::steady_clock::now();
  Ran r = installed({"update", "now"}, {{"TOVIK_TEST_RESTART_WAIT_S", "20"}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("daemon for " + roots[0] + ": restarted on 0.1.22\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("daemon for " + roots[1] +
                       ": still 0.1.21 after 20 s; it restarts after the sync it is in\n"),
            std::string::npos)
      << r.out;
  EXPECT_GE(took, 20s);
}

}  // namespace
}  // namespace tovik::e2e
