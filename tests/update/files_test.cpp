// The updater's two files and its locks, as the command line and every
// daemon share them: strict reading, durable writing, the lock with its
// limit, and the read-modify-write that loses no change.
#include "engine/update/update.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testutil/as_nobody.h"
#include "testutil/file_text.h"
#include "testutil/temp_dir.h"
#include "protocol/clock.h"

namespace tovik::update {
namespace {

namespace fs = std::filesystem;

using testutil::error_of;
using testutil::put;
using testutil::slurp;

// Runs the updater's settings, state and lock functions against real files in a folder of each
// test's own, and compares results, error texts, file bytes, modes and directory listings. The
// fixture points TOVIK_USER_DIR at that folder, which is how the functions under test find their
// files, so a test that changes the variable moves them all. Listings are sorted here because
// directory order is unspecified; they reveal leftover temporary files and show whether a lock
// file was made. Cases that need a resource limit or real contention fork children, which leave
// through _exit.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The mask drops the file type and keeps the permission and special bits. A path that cannot be
// examined gives 0, which matches none of the modes expected below.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Each test's own user directory in TOVIK_USER_DIR.
class UpdateFiles : public ::testing::Test {
 protected:
  // The user directory is a subfolder of the temporary one, so tests can put other folders and
  // link targets beside it without disturbing its listing.
  void SetUp() override {
    dir = tmp.path() + "/user";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ::setenv("TOVIK_USER_DIR", dir.c_str(), 1);
  }
  // The environment belongs to the whole process, so a value left behind would point later tests
  // at a folder that is gone.
  void TearDown() override { ::unsetenv("TOVIK_USER_DIR"); }
  std::string settings_path() const { return dir + "/update-settings.json"; }
  std::string state_path() const { return dir + "/update-state.json"; }

  testutil::TempDir tmp;
  std::string dir;
};

TEST_F(UpdateFiles, ReadingTheFiles) {
  const std::string bad_settings =
      settings_path() + " does not read as update settings; move it away to use the defaults: ";
  const std::string bad_state =
      state_path() + " does not read as the updater's state; move it away to start a new one: ";
  // One row is the content of both files and what reading them together should give.
  struct Case {
    const char* what;
    const char* settings;  // null: no file
    const char* state;     // null: no file
    Policy policy;         // when it reads
    const char* error;     // the start of the cause, after the message naming the file; null: reads
    bool state_error = false;
  };
  // In rows with an error the policy is only a filler and is not compared. The rows that fail on
  // the state have no settings file, so the cause can come from one file alone.
  const Case cases[] = {
      {"no files", nullptr, nullptr, Policy::Auto, nullptr},
      {"only a policy", R"({"policy":"notify"})", nullptr, Policy::Notify, nullptr},
      {"an unknown key", R"({"colour":"blue","policy":"off"})", R"({"size":3})", Policy::Off, nullptr},
      {"a state of an empty object", nullptr, "{}", Policy::Auto, nullptr},
      {"a duplicate key", R"({"policy":"off","policy":"auto"})", nullptr, Policy::Auto, "duplicate field `policy`"},
      {"another policy", R"({"policy":"weekly"})", nullptr, Policy::Auto, "unknown variant `weekly`"},
      {"an empty file", "", nullptr, Policy::Auto, "EOF while parsing"},
      {"not an object", R"("off")", nullptr, Policy::Auto, "invalid type"},
      {"a probation without since", nullptr, R"({"probation":{"version":"0.1.22"}})", Policy::Auto,
       "missing field `since`", true},
      {"a duplicate key in the state", nullptr, R"({"checked":1,"checked":2})", Policy::Auto,
       "duplicate field `checked`", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files from the row before would otherwise stand in where this row has a null.
    fs::remove(settings_path());
    fs::remove(state_path());
    if (c.settings) put(settings_path(), c.settings);
    if (c.state) put(state_path(), c.state);
    const std::vector<std::string> before = names_in(dir);
    Result<Status> got = status();
    if (!c.error) {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(got->policy, c.policy);
      EXPECT_EQ(names_in(dir), before) << "reading writes nothing";
      continue;
    }
    const std::string prefix = (c.state_error ? bad_state : bad_settings) + c.error;
    // rfind with position 0 tests for a prefix, so the rest of the parser's message, such as a
    // line and column, is left open.
    EXPECT_EQ(error_of(got).rfind(prefix, 0), 0u) << error_of(got);
    // Every operation that reads the file stops there, and nothing is written.
    const Result<State> changed = change_state([](State& s) { s.status.checked = 9; });
    const Result<Settings> set = set_policy(Policy::Off);
    // Only the operation that reads the broken file is checked: in a state row set_policy() has no
    // bad settings to stop it, and in a settings row the state file is absent.
    if (c.state_error) {
      EXPECT_EQ(error_of(changed).rfind(prefix, 0), 0u) << error_of(changed);
      EXPECT_EQ(slurp(state_path()), c.state);
    } else {
      EXPECT_EQ(error_of(set).rfind(prefix, 0), 0u) << error_of(set);
      EXPECT_EQ(slurp(settings_path()), c.settings);
    }
  }
}

TEST_F(UpdateFiles, SettingThePolicyWritesEveryKeyAndDropsUnknownOnes) {
  // The file has no feed, an unknown key and one key to carry over, so a single write shows a
  // default filled in, a key dropped and a value kept.
  put(settings_path(), R"({"colour":"blue","policy":"notify","keys":["a2V5"]})");
  const Result<Settings> read = settings();
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(read->policy, Policy::Notify);
  EXPECT_FALSE(read->feed);

  const Result<Settings> set = set_policy(Policy::Off);
  ASSERT_TRUE(set.ok()) << set.error().to_string();
  EXPECT_EQ(set->keys, std::vector<std::string>{"a2V5"});
  // The comparison is of exact bytes: the order of keys, the two-space indent, the explicit null
  // and the lack of a final newline are all part of it.
  EXPECT_EQ(slurp(settings_path()), "{\n  \"policy\": \"off\",\n  \"feed\": null,\n  \"keys\": [\n    \"a2V5\"\n  ]\n}");
  EXPECT_EQ(mode_of(settings_path()), 0600u);

  // The status shows the settings' policy over the one the state copied.
  put(state_path(), R"({"policy":"auto","checked":5})");
  const Result<Status> now = status();
  ASSERT_TRUE(now.ok()) << now.error().to_string();
  EXPECT_EQ(now->policy, Policy::Off);
  EXPECT_EQ(now->checked, 5);
}

TEST_F(UpdateFiles, WritingTheStateReplacesItWholeAndLeavesNothingElse) {
  put(state_path(), R"({"checked":1,"size":3})");
  const Result<State> written = change_state([](State& s) {
    s.status.latest = "0.1.22";
    // The roots are given with /b first, while the text checked below has /a first, so the written
    // order is that of the sorted keys.
    s.probation = Probation{"0.1.22", 7, {{"/b", 1}, {"/a", 2}}};
  });
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  EXPECT_EQ(written->status.checked, 1);
  const std::string text = slurp(state_path());
  EXPECT_EQ(text, protocol::update::state_text(*written));
  EXPECT_EQ(text.find("size"), std::string::npos) << "an unknown key is gone after a write";
  EXPECT_NE(text.find("\"starts\": {\n      \"/a\": 2,\n      \"/b\": 1\n    }\n  }\n}"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  // The lock file stays after the lock is released; a leftover temporary file would show up as a
  // third name.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"update-state.json", "update-state.lock"}));
  const Result<State> again = read_state();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *written);
}

TEST_F(UpdateFiles, AFailedWriteLeavesTheOldFileWholeAndNoTemporaryFile) {
  State small;
  small.status.latest = "0.1.21";
  ASSERT_TRUE(write_state(state_path(), small).ok());
  const std::string before = slurp(state_path());

  // The file-size limit stops the write halfway through the temporary file.
  const std::string path = state_path();
  // The limit is set in a child because it would otherwise hold for the rest of the test process,
  // and an unprivileged process cannot raise a hard limit again. With SIGXFSZ ignored, the write
  // returns an error and the child lives to report it.
  const std::optional<std::string> error = testutil::in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    State big;
    // The version strings alone come to 6890 characters (10 of 5, 90 of 6 and 900 of 7), well past
    // the limit of 4096 bytes.
    for (int i = 0; i < 1000; ++i) big.status.rejected.push_back("0.1." + std::to_string(i));
    return error_of(write_state(path, big));
  });
  ASSERT_TRUE(error);
  // Had the write succeeded, the child would have returned "(no error)", which fails this prefix
  // check too.
  EXPECT_EQ(error->rfind("write " + path + ": ", 0), 0u) << *error;
  EXPECT_EQ(slurp(state_path()), before);
  // write_state() is called directly, without change_state(), so no lock file is expected here.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"update-state.json"});
}

TEST_F(UpdateFiles, UserDirectoryModesAndPlantedLinks) {
  // One made here is private; its missing parents are made too.
  const std::string fresh = tmp.path() + "/a/b/Tovik";
  ::setenv("TOVIK_USER_DIR", fresh.c_str(), 1);
  ASSERT_TRUE(set_policy(Policy::Notify).ok());
  EXPECT_EQ(mode_of(fresh), 0700u);

  // One that exists keeps its mode, through writes and locks alike.
  const std::string shared = tmp.path() + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask, so a umask of 077 would leave 0700; chmod sets 0755 whatever
  // the umask is.
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  ::setenv("TOVIK_USER_DIR", shared.c_str(), 1);

  // A link planted at this process's temporary name is removed, never
  // written through.
  const std::string outside = tmp.path() + "/outside";
  put(outside, "keep");
  // This must match the name the writer builds from the file's name and the process id. With
  // another name the link would stay, and the symlink check below would fail.
  const std::string temp = shared + "/update-state.json." + std::to_string(::getpid()) + ".new";
  fs::create_symlink(outside, temp);
  const Result<State> changed = change_state([](State& s) { s.status.checked = 3; });
  ASSERT_TRUE(changed.ok()) << changed.error().to_string();
  EXPECT_EQ(slurp(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(temp)));
  EXPECT_EQ(mode_of(shared), 0755u);
  EXPECT_EQ(mode_of(shared + "/update-state.json"), 0600u);

  // A link planted at a lock's name is not opened.
  const std::string target = tmp.path() + "/not-a-lock";
  // The target does not exist, so an open that followed the link and created the file would leave
  // it there; its absence is checked below.
  fs::create_symlink(target, shared + "/update.lock");
  const Result<std::optional<fsops::File>> lock = lock_file(kUpdateLock, 0);
  EXPECT_EQ(error_of(lock).rfind("open " + shared + "/update.lock: ", 0), 0u) << error_of(lock);
  EXPECT_FALSE(fs::exists(target));

  const char* home = ::getenv("HOME");
  // The value is copied before unsetenv, after which the pointer from getenv may no longer be
  // valid.
  const std::string saved = home ? home : "";
  ::unsetenv("TOVIK_USER_DIR");
  ::unsetenv("HOME");
  EXPECT_EQ(error_of(lock_file(kUpdateLock, 0)),
            "no directory for this user's Tovik state: HOME (LOCALAPPDATA on Windows) is not set");
  EXPECT_EQ(error_of(settings()), "no directory for the update settings");
  EXPECT_EQ(error_of(read_state()), "no directory for the updater's state");
  // TearDown() handles only TOVIK_USER_DIR, so HOME is put back here; if it was not set at the
  // start, it stays unset.
  if (home) ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(UpdateFiles, ALockHeldElsewhereGivesNothingAfterTheLimit) {
  Result<std::optional<fsops::File>> held = lock_file(kStateLock, 0);
  ASSERT_TRUE(held.ok()) << held.error().to_string();
  ASSERT_TRUE(*held);

  // Each call opens the file anew, so a second lock in this process waits
  // like one in another.
  Result<std::optional<fsops::File>> once = lock_file(kStateLock, 0);
  ASSERT_TRUE(once.ok());
  // A lock held elsewhere is not an error: the result is ok and the optional inside it is empty.
  EXPECT_FALSE(*once);
  const auto start = std::chrono::steady_clock::now();
  Result<std::optional<fsops::File>> waited = lock_file(kStateLock, 1);
  ASSERT_TRUE(waited.ok());
  EXPECT_FALSE(*waited);
  // The limit counts seconds, and the wait must use all of it; only the lower bound is checked,
  // since a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  // Dropping the held file releases the lock, so the next attempt succeeds even with a limit of 0.
  held->reset();
  Result<std::optional<fsops::File>> free = lock_file(kStateLock, 0);
  ASSERT_TRUE(free.ok());
  EXPECT_TRUE(*free);
}

TEST_F(UpdateFiles, ChangesFromManyProcessesAtOnceAreAllKept) {
  constexpr int kProcesses = 8, kEach = 50;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child counts under its own root. If two children read the same state, the later write
      // would erase the other's increment, and that root would end below 50.
      const std::string root = "/root/" + std::to_string(p);
      for (int i = 0; i < kEach; ++i) {
        const Result<State> r = change_state([&](State& s) {
          // Only the first change finds no probation; making a new one each time would throw away
          // the counts of the other children.
          if (!s.probation) s.probation = Probation{"0.1.22", 1, {}};
          ++s.probation->starts[root];
        });
        if (!r) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A failure here does not end the test, so the remaining children are still waited for.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Result<State> state = read_state();
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  ASSERT_TRUE(state->probation);
  ASSERT_EQ(state->probation->starts.size(), static_cast<std::size_t>(kProcesses));
  for (const auto& [root, starts] : state->probation->starts) EXPECT_EQ(starts, kEach) << root;
}

TEST(UpdateFeeds, SettingsFeedElseTheBuildsSplitAtCommas) {
  Settings s;
  // Three commas make four pieces, two of them blank and dropped. The no-break space and the
  // ideographic space around the second feed must be trimmed like plain ones.
  s.feed = " https://a.example/update.json ,, \u00a0/srv/update.json\u3000,";
  EXPECT_EQ(feeds(s), (std::vector<std::string>{"https://a.example/update.json", "/srv/update.json"}));
  s.feed = " , ";
  EXPECT_TRUE(feeds(s).empty()) << "a feed set to nothing is not replaced by the build's";
  // Only a feed that is absent, as opposed to blank, falls back on the build's list.
  s.feed.reset();
  EXPECT_EQ(feeds(s), protocol::update::split_list(build_feeds()));
  EXPECT_TRUE(protocol::update::split_list("").empty());
}

TEST(UpdateClock, NowIsTheUnixTime) {
  const std::int64_t before = ::time(nullptr);
  const std::int64_t now = clock::now_seconds();
  EXPECT_GE(now, before);
  // Five seconds allow for a pause between the two clock readings.
  EXPECT_LE(now, before + 5);
}

}  // namespace
}  // namespace tovik::update
