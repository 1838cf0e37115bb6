// `tovik update` as a user runs it: the status of a fresh user directory,
// choosing how this device updates, the status lines of what the updater
// remembers, and asking a feed with `update check`.
#include <sys/stat.h>

#include "e2e_testutil.h"
#include "protocol/update_signer.h"

namespace tovik::e2e {
namespace {

namespace fs = std::filesystem;

// Runs the built program in a child process for each step and compares its exit code, its output
// and the files it leaves. The tests reach it only through arguments, a private user directory and
// feed files, so what one command remembers for the next passes through that directory. Each test
// gets a new fixture and with it a new temporary folder, so the order of commands matters inside a
// test but not between tests.
class Update : public ::testing::Test {
 protected:
  Ran tovik(const std::vector<std::string>& args) {
    return run(kTovik, args, place_.path(), {{"TOVIK_USER_DIR", user_}});
  }
  // Creates the user directory on demand, because the fixture leaves it absent. Opening the stream
  // truncates, so a second call replaces the whole file, and the temporary stream is closed at the
  // end of the statement, before a command can read it.
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(user_);
    std::ofstream(user_ + "/" + name, std::ios::binary) << text;
  }
  TempDir place_;
  // Built from place_, which must therefore stay declared above it. Nothing creates the path here:
  // a test that needs the directory makes it itself, or checks that a command does.
  std::string user_ = place_.path() + "/fresh/Tovik";
};

// The first line of `update status`: this program, at the build's version.
std::string program_line() { return "tovik 0.1.21: " + fs::canonical(kTovik).string() + "\n"; }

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
  // Has to come before `update off` below, which writes the settings and so makes the directory.
  EXPECT_FALSE(fs::exists(user_)) << "reading makes nothing";

  r = tovik({"update", "status"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with(program_line())) << r.out;
  const std::string rest = r.out.substr(program_line().size());
  // The one line that varies with the build is cut out here and put back into the expected text
  // below, so everything around it is still compared exactly.
  const std::string first = rest.substr(0, rest.find('\n'));
  if (!names_feeds(first)) {
    EXPECT_EQ(first, "updates: auto, but this build names no feed and the settings none, so nothing updates it");
  }
  EXPECT_EQ(r.out, program_line() + first + "\nlast asked: never\n");
  EXPECT_EQ(tovik({"update"}).out, r.out) << "update alone is update status";

  r = tovik({"update", "off"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "updates: off: the feed is not asked; `tovik update now` still installs\n");
  // Choosing a policy writes the other settings too, at their defaults: a null feed and no keys.
  EXPECT_EQ(slurp(user_ + "/update-settings.json"), "{\n  \"policy\": \"off\",\n  \"feed\": null,\n  \"keys\": []\n}");
  struct stat st {};
  ASSERT_EQ(::stat(user_.c_str(), &st), 0);
  // st_mode also holds the file type; the mask drops it but keeps the setuid, setgid and sticky
  // bits, so one of those being set would fail as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "a user directory made here is private";

  r = tovik({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(program_line() + "updates: off")) << r.out;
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
  // Set with chmod because the umask shapes the mode of a newly created directory. 0755 differs
  // from the 0700 of a directory the program makes itself, so any tightening would show.
  ASSERT_EQ(::chmod(user_.c_str(), 0755), 0);
  ASSERT_EQ(tovik({"update", "notify"}).code, 0);
  struct stat st {};
  ASSERT_EQ(::stat(user_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(Update, TheStatusLinesOfWhatTheUpdaterRemembers) {
  // 1700000000 is 2023-11-14 22:13:20 UTC.
  put("update-settings.json", R"({"policy":"notify","feed":"https://a.example/u.json, /srv/u.json"})");
  // The state says policy "auto" while the settings say "notify"; the expected line shows notify,
  // so the settings decide. The null probation adds no line.
  put("update-state.json",
      R"({"policy":"auto","checked":1700000000,"latest":"0.1.30","answered":"/srv/u.json",)"
      R"("unanswered":"https://a.example/u.json: cannot be reached","available":"0.1.30",)"
      R"("installed":"0.1.21","installed_at":1700000000,"error":"no disk","error_since":1700000000,)"
      R"("rejected":["0.1.25","0.1.26"],"probation":null})");
  Ran r = tovik({"update", "status"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            program_line() +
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
  // `latest` and `unanswered` are set on purpose although `checked` is 0: neither may appear while
  // the feed counts as never asked. The settings name no policy, which reads as auto.
  put("update-state.json",
      R"({"checked":0,"latest":"0.1.30","unanswered":"x","waits":"updates here are set to off"})");
  r = tovik({"update", "status"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, program_line() + "updates: auto, from /srv/u.json\nlast asked: never\nupdates here are set to off\n");
  // With no `latest` recorded the line ends in "latest ?", and the text in `waits` takes the place
  // of the usual hint to run `tovik update now`.
  put("update-state.json", R"({"checked":1700000000,"available":"0.1.30","waits":"it waits for you"})");
  r = tovik({"update", "status"});
  EXPECT_EQ(r.out,
            program_line() + "updates: auto, from /srv/u.json\nlast asked: 2023-11-14 22:13:20Z, latest ?\n"
            "available: 0.1.30, not installed: it waits for you\n");
}

TEST_F(Update, AFileThatDoesNotReadStopsTheCommand) {
  put("update-settings.json", R"({"policy":"weekly"})");
  // Two commands that only read and one that would write the settings: all must refuse in the same
  // way.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"update"}, {"update", "status", "--json"}, {"update", "off"}}) {
    Ran r = tovik(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // Only the start is compared, since the reason the file does not read follows it.
    EXPECT_TRUE(r.err.starts_with("tovik: " + user_ +
                                  "/update-settings.json does not read as update settings; move it away to use "
                                  "the defaults: "))
        << r.err;
  }
  // `update off` did not overwrite the file it could not read, so what the user wrote is still
  // there.
  EXPECT_EQ(slurp(user_ + "/update-settings.json"), R"({"policy":"weekly"})");
}

// The exit code tells the outcomes apart: 0 when up to date, 3 when a release is waiting to be
// installed, 1 when the check fails.
TEST_F(Update, CheckAsksTheFeedAndInstallsNothing) {
  testing::Signer publisher;
  const std::string feed = place_.path() + "/update.json";
  const std::string key = publisher.public_key();
  write(feed, publisher.document(testing::release_text("0.1.21")));
  Ran r = tovik({"update", "check", "--feed", feed, "--key", key});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "up to date: the latest release is 0.1.21\n");
  EXPECT_EQ(r.err, "");

  // A newer release, found after a feed that is not there.
  write(feed, publisher.document(testing::release_text("0.1.22")));
  const std::string missing = place_.path() + "/none.json";
  // `--feed` takes a comma-separated list tried in order, so the missing file goes first to force
  // the fallback.
  r = tovik({"update", "check", "--feed", missing + "," + feed, "--key", key});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(r.out, "open " + missing + ": No such file or directory (os error 2); " + feed +
                       " answered instead\n"
                       "0.1.22 is not installed: 0.1.22 is not installed yet: `tovik update now` installs it\n");
  // No feed is passed here: the line comes from what the check before it saved in the user
  // directory.
  r = tovik({"update", "status"});
  EXPECT_NE(r.out.find("\navailable: 0.1.22, not installed: 0.1.22 is not installed yet: `tovik update now` "
                       "installs it\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(tovik({"update", "check", "--feed", feed, "--key", key}).code, 3) << "asking again changes nothing";
  // The document is signed anew for this comparison, so it also relies on the same key and text
  // giving the same bytes.
  EXPECT_EQ(slurp(feed), publisher.document(testing::release_text("0.1.22")));

  // No feed at all, and a release no trusted key signed.
  r = tovik({"update", "check", "--feed", " "});
  // A blank `--feed` counts as no feed, not as a path, and no settings file exists to supply one.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tovik: this build names no feed to update from, and the settings name none\n");
  // The key is that of another, new signer, so the document's single signature is counted but
  // matches nothing.
  r = tovik({"update", "check", "--feed", feed, "--key", testing::Signer().public_key()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tovik: " + feed +
                       " answered: the release is not signed by a key this build trusts (1 signature(s), none "
                       "good): nothing was installed\n");
  // A failed check is remembered too, and a later status reports it.
  EXPECT_NE(tovik({"update", "status"}).out.find("\nerror since "), std::string::npos);
}

TEST_F(Update, ATrayThatCannotSayItsVersionIsReplaced) {
  // This program in a folder of its own, with a tray beside it.
  fs::create_directories(place_.path() + "/bin");
  // Resolved because the program prints its own path resolved; a symbolic link in the temporary
  // path would otherwise break the comparisons.
  const std::string bin = fs::canonical(place_.path() + "/bin").string();
  // A hard link saves copying the program but cannot cross file systems. The error_code overload
  // reports that instead of throwing, and the copy takes over.
  std::error_code linked;
  fs::create_hard_link(kTovik, bin + "/tovik", linked);
  if (linked) fs::copy_file(kTovik, bin + "/tovik");
  // Prints nothing and exits 1, which is why the expected text has two spaces after "said": the
  // empty output stands between them.
  write(bin + "/tovik-tray", "#!/bin/sh\nexit 1\n");
  fs::permissions(bin + "/tovik-tray", fs::perms::owner_all);
  const std::string platform(protocol::update::build_platform());
  std::string files;
  // Builds a JSON array: the first entry is preceded by "[", the second by ",", and the closing
  // "]" is added when the release is written.
  for (const char* program : {"tovik", "tovik-tray"})
    files += std::string(files.empty() ? "[" : ",") + R"({"program":")" + program + R"(","platform":")" +
             platform + R"(","form":"binary","url":"x","size":1,"sha256":")" + std::string(64, 'a') + R"("})";
  testing::Signer publisher;
  const std::string feed = place_.path() + "/update.json";
  // The release has the version already running, which alone would give "up to date" and exit code
  // 0. Exit code 3 below can therefore only come from the tray.
  write(feed, publisher.document(testing::release_text("0.1.21", 1, files + "]")));
  const std::string said = bin + "/tovik-tray --version said  and exit status 1, not `tovik-tray <version>`";

  // Calls run directly because the fixture's helper starts kTovik, not the program in this folder
  // with the tray beside it.
  Ran r = run(bin + "/tovik", {"update", "check", "--feed", feed, "--key", publisher.public_key()}, place_.path(),
              {{"TOVIK_USER_DIR", user_}});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(r.out, said + "; replacing it\n0.1.21 is not installed: 0.1.21 is not installed yet: `tovik update "
                          "now` installs it\n");
  r = run(bin + "/tovik", {"update", "status"}, place_.path(), {{"TOVIK_USER_DIR", user_}});
  EXPECT_EQ(r.code, 0) << r.err;
  // Where a version would stand, status puts the tray's failed answer in parentheses.
  EXPECT_TRUE(r.out.starts_with("tovik 0.1.21: " + bin + "/tovik\ntovik-tray (" + said + "): " + bin +
                                "/tovik-tray\n"))
      << r.out;
}

}  // namespace
}  // namespace tovik::e2e
