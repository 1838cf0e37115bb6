// Changes of the list of roots: registering, moving, replacing, forgetting,
// the lock and the durable write.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/daemon/registry.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own fresh top_, so tests cannot see each other's lists. dir_ lies two levels
// below it and is only named here: a test that wants it beforehand makes it, and otherwise the
// first registration has to create it with its parent.
class RegistryChange : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tovik-roots-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, which is why it gets the string's own buffer and
    // top_ is copied from it afterwards.
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    top_ = tmpl;
    dir_ = top_ + "/user/dir";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  Registry list() { return registry::read_roots(registry::file_path(dir_)).take(); }
  // A folder holding a root marker with this id.
  std::string root_at(const std::string& name, const std::string& id) {
    const std::string p = top_ + "/" + name;
    fs::create_directories(p + "/.tovik");
    std::ofstream(p + "/.tovik/root-id") << id;
    return p;
  }

  std::string top_, dir_;
  const std::string a_ = "0123456789abcdef0123456789abcdef";
  const std::string b_ = "fedcba9876543210fedcba9876543210";
};

TEST_F(RegistryChange, FirstRegisterMakesTheDirectoryLockAndFile) {
  ASSERT_TRUE(registry::register_root_in(dir_, "/x/r", a_, "https://s", 100));
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(dir_ + "/roots.lock"));
  ASSERT_EQ(::stat((dir_ + "/roots.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(list().roots, (std::vector<RootEntry>{{"/x/r", a_, "https://s", 100}}));
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_FALSE(e.path().filename().string().ends_with(".new")) << e.path();
}

TEST_F(RegistryChange, AnExistingDirectoryKeepsItsModeAndALockLinkIsNotFollowed) {
  fs::create_directories(dir_);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(registry::register_root_in(dir_, "/x/r", a_, "https://s", 100));
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  fs::remove(dir_ + "/roots.lock");
  // The target does not exist, so an open that followed the link and created the file would leave
  // it behind for the last check to find.
  fs::create_symlink(top_ + "/elsewhere", dir_ + "/roots.lock");
  auto linked = registry::register_root_in(dir_, "/x/q", b_, "https://s", 100);
  ASSERT_FALSE(linked);
  // rfind from position 0 can match only at the start, so this is a prefix test; the system's
  // error text after it is left open.
  EXPECT_EQ(linked.error().to_string().rfind("open " + dir_ + "/roots.lock: ", 0), 0u) << linked.error().to_string();
  EXPECT_FALSE(fs::exists(top_ + "/elsewhere"));
}

TEST_F(RegistryChange, SameEntryIsNotWrittenAgain) {
  ASSERT_TRUE(registry::register_root_in(dir_, "/x/r", a_, "https://s", 100));
  // Make the file read-only through its folder: a write would fail.
  const std::string before = slurp(dir_ + "/roots.json");
  // Without write permission on the folder no file can be created or renamed in it, while the
  // existing lock file can still be opened.
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  const bool root_user = ::geteuid() == 0;
  // The extra /./ and the later time do not count as a change: path, id and server are the same,
  // so the entry with time 100 stays.
  auto again = registry::register_root_in(dir_, "/x/r/./", a_, "https://s", 200);
  ::chmod(dir_.c_str(), 0700);
  EXPECT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(slurp(dir_ + "/roots.json"), before);
  // Permission bits do not stop the superuser, so the failing write can be checked only for other
  // users.
  if (!root_user) {
    ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
    auto changed = registry::register_root_in(dir_, "/x/r", a_, "https://other", 200);
    ::chmod(dir_.c_str(), 0700);
    ASSERT_FALSE(changed);
    EXPECT_NE(changed.error().to_string().find("write " + dir_ + "/roots.json"), std::string::npos);
    EXPECT_EQ(slurp(dir_ + "/roots.json"), before);
  }
}

TEST_F(RegistryChange, MovedRootKeepsItsTimeAndGoesLast) {
  ASSERT_TRUE(registry::register_root_in(dir_, "/x/r", a_, "https://s", 100));
  ASSERT_TRUE(registry::register_root_in(dir_, "/x/q", b_, "https://s", 150));
  ASSERT_TRUE(registry::register_root_in(dir_, "/y/r", a_, "https://s", 200));
  // a_ turns up at a new path, so its entry at /x/r goes and the new one is appended after b_,
  // with the first time 100 instead of 200.
  EXPECT_EQ(list().roots, (std::vector<RootEntry>{{"/x/q", b_, "https://s", 150}, {"/y/r", a_, "https://s", 100}}));
  // Another root at a listed path replaces the entry there.
  ASSERT_TRUE(registry::register_root_in(dir_, "/x/q/", a_, "https://t", 300));
  // The call drops two entries: b_'s, because its path is taken over, and a_'s own at /y/r. The
  // survivor still has time 100, and its path keeps the trailing slash as given.
  EXPECT_EQ(list().roots, (std::vector<RootEntry>{{"/x/q/", a_, "https://t", 100}}));
}

TEST_F(RegistryChange, RelativePathsAreMadeAbsolute) {
  EXPECT_EQ(registry::absolute("/a//b/./c/").take(), "/a/b/c/");
  // A .. is kept, since dropping it with the part before it would lead elsewhere if /a were a
  // symlink.
  EXPECT_EQ(registry::absolute("/a/../b").take(), "/a/../b");
  EXPECT_EQ(registry::absolute("/").take(), "/");
  EXPECT_EQ(registry::absolute("x/y").take(), fs::current_path().string() + "/x/y");
  EXPECT_FALSE(registry::absolute(""));
  EXPECT_TRUE(registry::same_path("/a/b", "/a//b/."));
  EXPECT_FALSE(registry::same_path("/a/b", "a/b"));
  EXPECT_FALSE(registry::same_path("/a/b", "/a/c"));
}

TEST_F(RegistryChange, ForgetByPathOrId) {
  const std::string gone = top_ + "/gone";
  const std::string here = root_at("here", b_);
  ASSERT_TRUE(registry::register_root_in(dir_, gone, a_, "https://s", 100));
  ASSERT_TRUE(registry::register_root_in(dir_, here, b_, "https://s", 100));

  auto missing = registry::forget_in(dir_, "/nowhere", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "no root is listed at /nowhere: `tovik status --all` lists them");

  auto still = registry::forget_in(dir_, here + "/", false);
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().to_string(),
            here + " is still there, root " + b_ +
                ": it is taken off the list only with --even-if-present, and its daemon lists it again when it "
                "starts");
  EXPECT_EQ(list().roots.size(), 2u);

  // The same argument also takes an id. Nothing exists at that root's path, so no force is needed.
  auto by_id = registry::forget_in(dir_, a_, false);
  ASSERT_TRUE(by_id) << by_id.error().to_string();
  EXPECT_FALSE(by_id->present);
  EXPECT_EQ(by_id->entry.path, gone);

  auto forced = registry::forget_in(dir_, here + "/.", true);
  ASSERT_TRUE(forced) << forced.error().to_string();
  EXPECT_TRUE(forced->present);
  EXPECT_TRUE(list().roots.empty());
}

// The marker on disk holds b_ while the list has a_ for that path, so the listed root counts as
// gone and may be forgotten without force.
TEST_F(RegistryChange, AForeignMarkerIsNotPresent) {
  const std::string there = root_at("there", b_);
  ASSERT_TRUE(registry::register_root_in(dir_, there, a_, "https://s", 1));
  auto r = registry::forget_in(dir_, there, false);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->present);
}

TEST_F(RegistryChange, UnreadableListStopsEveryChange) {
  fs::create_directories(dir_);
  // The entry has no added field, so the list does not parse; writing a fresh list over it would
  // lose what it holds.
  std::ofstream(dir_ + "/roots.json") << R"({"roots":[{"path":"/a","root_id":"x","server":"s"}]})";
  auto r = registry::register_root_in(dir_, "/b", a_, "s", 1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("does not read as a list of roots; move it away to start a new one"),
            std::string::npos);
  EXPECT_FALSE(registry::forget_in(dir_, "/a", true));
}

TEST_F(RegistryChange, LockHeldElsewhereIsWaitedForThenGivenUp) {
  ASSERT_TRUE(registry::register_root_in(dir_, "/a", a_, "s", 1));
  // A lock held by another open file description counts as another program.
  const int fd = ::open((dir_ + "/roots.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  // A clock that moves only when the change sleeps: it tries every 10 ms
  // and gives up once more than 10 s have passed, without waiting them.
  auto t = std::chrono::steady_clock::time_point{};
  std::vector<std::chrono::milliseconds> slept;
  registry::LockWait wait;
  wait.now = [&] { return t; };
  wait.sleep = [&](std::chrono::milliseconds d) {
    slept.push_back(d);
    t += d;
  };
  auto r = registry::register_root_in(dir_, "/b", a_, "s", 1, wait);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "another program has held " + dir_ + "/roots.lock for 10 seconds");
  // After 1000 sleeps exactly 10 s have passed, which is not yet more than 10 s; one further sleep
  // brings the clock to 10.01 s and the change gives up.
  EXPECT_EQ(slept.size(), 1001u);
  EXPECT_TRUE(std::all_of(slept.begin(), slept.end(), [](auto d) { return d == std::chrono::milliseconds(10); }));
  EXPECT_EQ(list().roots.size(), 1u);

  slept.clear();
  t = {};
  auto f = registry::forget_in(dir_, "/a", false, wait);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().to_string(), "another program has held " + dir_ + "/roots.lock for 10 seconds");
  EXPECT_EQ(list().roots.size(), 1u);

  // Released while it waits: the change goes ahead.
  int tries = 0;
  // t is not set back and stands at about 10 s here; the change can still succeed because the
  // limit counts from its own start.
  wait.sleep = [&](std::chrono::milliseconds d) {
    t += d;
    // Closing the last descriptor of that open file description drops its flock, so the next try
    // succeeds and no fourth sleep follows.
    if (++tries == 3) ::close(fd);
  };
  auto later = registry::register_root_in(dir_, "/b", b_, "s", 1, wait);
  EXPECT_TRUE(later) << later.error().to_string();
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(list().roots.size(), 2u);
}

}  // namespace
}  // namespace tovik
