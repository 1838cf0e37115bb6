// The daemon's lock between real processes, its status file and the pause
// marker.
#include "engine/daemon/daemon_files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testutil/as_nobody.h"
#include "testutil/file_text.h"
#include "testutil/temp_dir.h"

namespace tovik::daemon {
namespace {

namespace fs = std::filesystem;

constexpr const char* kId = "00112233445566778899aabbccddeeff";

using testutil::error_of;
using testutil::put;
using testutil::slurp;

struct Published : Publisher {
  void publish(const DaemonStatus& status) override { seen.push_back(status); }
  std::vector<DaemonStatus> seen;
};

// A root folder with its marker, and this test's user directory.
class DaemonFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() + "/root";
    user = tmp.path() + "/user";
    fs::create_directories(root + "/.tovik");
    put(root + "/.tovik/root-id", std::string(kId) + "\n");
    ::setenv("TOVIK_USER_DIR", user.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TOVIK_USER_DIR"); }

  testutil::TempDir tmp;
  std::string root, user;
};

// A child process that holds the root's daemon lock until it is killed.
class Holder {
 public:
  bool taken() const { return child_.ready(); }

 private:
  testutil::Lingering child_{[] {
    Result<fsops::File> held = take_lock(kId);
    return held && std::move(held).take().release() >= 0;  // kept until the child is killed
  }};
};

TEST_F(DaemonFiles, TheLockAcrossTwoProcesses) {
  // Asking about a daemon that does not run makes nothing, not even the
  // user directory.
  EXPECT_FALSE(running_status(root));
  EXPECT_FALSE(fs::exists(user));

  DaemonStatus status;
  status.pid = 4242;
  status.state = "synced";
  status.root = root;
  {
    Holder other;
    ASSERT_TRUE(other.taken());
    EXPECT_EQ(fs::status(user).permissions() & fs::perms::all, fs::perms::owner_all);

    const Result<fsops::File> second = take_lock(kId);
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(in_use(second.error())) << error_of(second);
    EXPECT_EQ(error_of(hold_lock(kId, root)), "another tovik daemon is already running for " + root);

    // Held: the status file's content; a file that does not read, an empty
    // status.
    EXPECT_EQ(running_status(root), DaemonStatus{}) << "no file yet";
    Published hub;
    write_status(root, status, hub);
    EXPECT_EQ(running_status(root), status);
    put(root + "/.tovik/daemon.json", "{\"pid\":");
    EXPECT_EQ(running_status(root), DaemonStatus{});

    // A marker that is not a root id names no lock file.
    put(root + "/.tovik/root-id", "../../etc/x\n");
    EXPECT_FALSE(running_status(root));
    put(root + "/.tovik/root-id", std::string(kId) + "\n");
  }
  // Free again: none, and the probe left the lock free.
  EXPECT_FALSE(running_status(root));
  Result<fsops::File> mine = take_lock(kId);
  ASSERT_TRUE(mine.ok()) << error_of(mine);
  mine->close().take();

  EXPECT_EQ(error_of(take_lock("../x")),
            "\"../x\" is not a root id: a root id is 32 hex digits, so the root's marker .tovik/root-id may be "
            "damaged");
  // Only the lock held elsewhere counts as in use, whatever the text.
  EXPECT_FALSE(in_use(take_lock("../x").error()));
  EXPECT_FALSE(in_use(Error::other(std::string(kInUse))));
  ::unsetenv("TOVIK_USER_DIR");
  const char* home = ::getenv("HOME");
  const std::string saved = home ? home : "";
  ::unsetenv("HOME");
  EXPECT_EQ(error_of(take_lock(kId)), "HOME is not set");
  EXPECT_FALSE(running_status(root));
  if (home) ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(DaemonFiles, TheLockFileIsNeverOpenedThroughALink) {
  fs::create_directories(user);
  fs::permissions(user, fs::perms(0755));
  const std::string target = tmp.path() + "/elsewhere";
  fs::create_symlink(target, user + "/daemon-" + std::string(kId) + ".lock");
  const Result<fsops::File> held = hold_lock(kId, root);
  EXPECT_EQ(error_of(held).rfind("cannot take the daemon's lock: open " + user + "/daemon-", 0), 0u) << error_of(held);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(fs::status(user).permissions() & fs::perms::all, fs::perms(0755)) << "an existing directory keeps its mode";
  EXPECT_FALSE(running_status(root));
}

TEST_F(DaemonFiles, TheStatusFile) {
  DaemonStatus status;
  status.pid = 7;
  status.state = "partial";
  status.syncing = false;
  status.root = root;
  status.root_id = kId;
  status.version = "0.1.21";
  put(root + "/.tovik/daemon.json.new", "left by a crash");
  Published hub;
  write_status(root, status, hub);
  const std::string text = slurp(root + "/.tovik/daemon.json");
  EXPECT_EQ(text, local::status_file_text(status).take());
  EXPECT_TRUE(text.starts_with("{\n  \"pid\": 7,\n")) << text;
  EXPECT_NE(text.find("\n  \"syncing\": false,\n  \"progress\": null,\n"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  std::size_t keys = 0;
  for (std::size_t at = text.find("\n  \""); at != std::string::npos; at = text.find("\n  \"", at + 1)) ++keys;
  EXPECT_EQ(keys, 24u);
  EXPECT_FALSE(fs::exists(root + "/.tovik/daemon.json.new"));
  EXPECT_EQ(fs::status(root + "/.tovik/daemon.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(hub.seen.size(), 1u);
  EXPECT_EQ(hub.seen[0], status);

  // A root path that is not UTF-8 writes no file and is still published.
  const std::string odd = tmp.path() + "/\xff";
  fs::create_directories(odd + "/.tovik");
  status.root = odd;
  write_status(odd, status, hub);
  EXPECT_FALSE(fs::exists(odd + "/.tovik/daemon.json"));
  EXPECT_EQ(hub.seen.size(), 2u);

  // No .tovik: nothing written, still published.
  write_status(tmp.path() + "/gone", status, hub);
  EXPECT_EQ(hub.seen.size(), 3u);
}

TEST_F(DaemonFiles, ThePauseMarker) {
  const std::int64_t now = 1800000000;
  std::vector<std::string> logged;
  const auto log = [&](const std::string& line) { logged.push_back(line); };
  const std::string marker = root + "/.tovik/paused";
  EXPECT_FALSE(read_pause_marker(root, now, log)) << "no marker: not paused";

  struct Case {
    const char* text;
    std::int64_t since;
  };
  const Case cases[] = {
      {"1700000000\n", 1700000000}, {" +1700000000 ", 1700000000}, {"-5", -5},
      {"", now},                    {"abc", now},                   {"+", now},
      {"-", now},                   {"+-5", now},                   {"12345678901234567890", now},
      {"17 00", now},
  };
  for (const Case& c : cases) {
    put(marker, c.text);
    EXPECT_EQ(read_pause_marker(root, now, log), c.since) << '"' << c.text << '"';
  }
  EXPECT_TRUE(logged.empty());

  fs::remove(marker);
  fs::create_directory(marker);
  EXPECT_EQ(read_pause_marker(root, now, log), now);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("cannot read whether this daemon was paused, so it is: read " + marker + ": ", 0), 0u)
      << logged[0];

  Pause pause;
  EXPECT_FALSE(pause.get());
  pause.set(12);
  EXPECT_EQ(pause.get(), 12);
  pause.set(std::nullopt);
  EXPECT_FALSE(pause.get());
}

}  // namespace
}  // namespace tovik::daemon
