// `tovik update` as a user runs it: the status of a fresh user directory,
// choosing how this device updates, and the status lines of what the
// updater remembers.
#include <sys/stat.h>

#include "e2e_testutil.h"

namespace tovik::e2e {
namespace {

namespace fs = std::filesystem;

class Update : public ::testing::Test {
 protected:
  Ran tovik(const std::vector<std::string>& args) {
    return run(kTovik, args, place_.path(), {{"TOVIK_USER_DIR", user_}});
  }
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(user_);
    std::ofstream(user_ + "/" + name, std::ios::binary) << text;
  }
  TempDir place_;
  std::string user_ = place_.path() + "/fresh/Tovik";
};

// The first line depends on whether this build names its own feeds.
bool names_feeds(const std::string& line) { return line.find(", from ") != std::string::npos; }

TEST_F(Update, AFreshUserDirectoryThenOff) {
  Ran r = tovik({"update", "status", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"policy":"auto","checked":0,"latest":null,"answered":null,"unanswered":null,"available":null,)"
            R"("waits":null,"installed":null,"installed_at":0,"error":null,"error_since":0,"rejected":[]})"
            "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(user_)) << "reading makes nothing";

  r = tovik({"update", "status"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string first = r.out.substr(0, r.out.find('\n'));
  if (!names_feeds(first)) {
    EXPECT_EQ(first, "updates: auto, but this build names no feed and the settings none, so nothing updates it");
  }
  EXPECT_EQ(r.out, first + "\nlast asked: never\n");
  EXPECT_EQ(tovik({"update"}).out, r.out) << "update alone is update status";

  r = tovik({"update", "off"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "updates: off: the feed is not asked; `tovik update now` still installs\n");
  EXPECT_EQ(slurp(user_ + "/update-settings.json"), "{\n  \"policy\": \"off\",\n  \"feed\": null,\n  \"keys\": []\n}");
  struct stat st {};
  ASSERT_EQ(::stat(user_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "a user directory made here is private";

  r = tovik({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("updates: off")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nlast asked: never\n")) << r.out;
  EXPECT_TRUE(tovik({"update", "status", "--json"}).out.starts_with(R"({"policy":"off",)"));

  r = tovik({"update", "notify"});
  EXPECT_EQ(r.out, "updates: notify: a new release is shown, and installed by `tovik update now`\n");
  r = tovik({"update", "auto"});
  EXPECT_EQ(r.out, "updates: auto: each new release is installed as it comes\n");
  EXPECT_NE(slurp(user_ + "/update-settings.json").find("\"policy\": \"auto\""), std::string::npos);
}

TEST_F(Update, AnExistingUserDirectoryKeepsItsMode) {
  fs::create_directories(user_);
  ASSERT_EQ(::chmod(user_.c_str(), 0755), 0);
  ASSERT_EQ(tovik({"update", "notify"}).code, 0);
  struct stat st {};
  ASSERT_EQ(::stat(user_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(Update, TheStatusLinesOfWhatTheUpdaterRemembers) {
  // 1700000000 is 2023-11-14 22:13:20 UTC.
  put("update-settings.json", R"({"policy":"notify","feed":"https://a.example/u.json, /srv/u.json"})");
  put("update-state.json",
      R"({"policy":"auto","checked":1700000000,"latest":"0.1.30","answered":"/srv/u.json",)"
      R"("unanswered":"https://a.example/u.json: cannot be reached","available":"0.1.30",)"
      R"("installed":"0.1.21","installed_at":1700000000,"error":"no disk","error_since":1700000000,)"
      R"("rejected":["0.1.25","0.1.26"],"probation":null})");
  Ran r = tovik({"update", "status"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "updates: notify, from https://a.example/u.json, or if it does not answer /srv/u.json\n"
            "last asked: 2023-11-14 22:13:20Z, latest 0.1.30, from /srv/u.json\n"
            "not answered then: https://a.example/u.json: cannot be reached\n"
            "available: 0.1.30, not installed: `tovik update now` installs it\n"
            "installed: 0.1.21 at 2023-11-14 22:13:20Z; each program restarts into it, a daemon between syncs\n"
            "error since 2023-11-14 22:13:20Z: no disk\n"
            "taken back here, not installed again unless asked: 0.1.25, 0.1.26\n");

  // One feed: no "from"; never asked: no "not answered" line; a wait
  // without a release stands alone.
  put("update-settings.json", R"({"feed":"/srv/u.json"})");
  put("update-state.json",
      R"({"checked":0,"latest":"0.1.30","unanswered":"x","waits":"updates here are set to off"})");
  r = tovik({"update", "status"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "updates: auto, from /srv/u.json\nlast asked: never\nupdates here are set to off\n");
  put("update-state.json", R"({"checked":1700000000,"available":"0.1.30","waits":"it waits for you"})");
  r = tovik({"update", "status"});
  EXPECT_EQ(r.out,
            "updates: auto, from /srv/u.json\nlast asked: 2023-11-14 22:13:20Z, latest ?\n"
            "available: 0.1.30, not installed: it waits for you\n");
}

TEST_F(Update, AFileThatDoesNotReadStopsTheCommand) {
  put("update-settings.json", R"({"policy":"weekly"})");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"update"}, {"update", "status", "--json"}, {"update", "off"}}) {
    Ran r = tovik(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("tovik: " + user_ +
                                  "/update-settings.json does not read as update settings; move it away to use "
                                  "the defaults: "))
        << r.err;
  }
  EXPECT_EQ(slurp(user_ + "/update-settings.json"), R"({"policy":"weekly"})");
}

}  // namespace
}  // namespace tovik::e2e
