// `tovik daemon` as a supervisor runs it: the real binary on a real root
// against a tovik-server on loopback, its log read from its standard output
// and its status from `.tovik/daemon.json`.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "e2e/daemon_testutil.h"
#include "e2e/e2e_testutil.h"

namespace tovik::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(DaemonTest, SyncsAtOnceTakesServerNewsAtItsPeriodAndIsTheOnlyDaemonOfItsRoot) {
  const auto roots = root_folders({"a", "b"});
  init(roots[0], "a");
  init(roots[1], "b");
  write(roots[0] + "/from-a", "made before the daemon started\n");

  auto d = daemon(roots[0], {"--reconcile-secs", "2"});
  ASSERT_TRUE(d->logged("starting for " + roots[0] + ", version 0.1.21")) << d->log();
  ASSERT_TRUE(eventually([&] { return says(roots[0], "\"state\": \"synced\""); })) << d->log() << d->errors();
  EXPECT_TRUE(says(roots[0], "\"pid\": " + std::to_string(d->pid())));
  EXPECT_NE(slurp(user_ + "/roots.json").find(roots[0]), std::string::npos) << "the daemon lists its root";

  ASSERT_EQ(sync(roots[1]).code, 0);
  EXPECT_EQ(slurp(roots[1] + "/from-a"), "made before the daemon started\n");

  // It answers its local API.
  const std::string status = ask(socket_of(roots[0]), R"({"op":"status"})");
  EXPECT_NE(status.find(R"("reply":"status")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("state":"synced")"), std::string::npos) << status;

  // A commit from the other root reaches this one by the periodic sync.
  write(roots[1] + "/from-b", "news from b\n");
  ASSERT_EQ(sync(roots[1]).code, 0);
  EXPECT_TRUE(eventually([&] { return fs::exists(roots[0] + "/from-b"); })) << d->log() << d->errors();
  EXPECT_TRUE(eventually([&] { return says(roots[0], "\"head\": 2"); })) << status_of(roots[0]);

  // A second daemon for the root gives up at once; the first runs on.
  Ran second = tovik({"--root", roots[0], "daemon", "--no-watch", "--no-feed"});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("tovik: another tovik daemon is already running for " + roots[0]), std::string::npos)
      << second.err;
  EXPECT_NE(second.out.find("starting for"), std::string::npos) << "it logs its start first";
  write(roots[1] + "/later", "x\n");
  ASSERT_EQ(sync(roots[1]).code, 0);
  EXPECT_TRUE(eventually([&] { return fs::exists(roots[0] + "/later"); })) << d->log();
  EXPECT_EQ(count_of(d->log(), "starting for"), 1u);
  EXPECT_EQ(d->errors(), "");
}

TEST_F(DaemonTest, ACommitFromAnotherRootArrivesThroughTheChangeFeedWithinSeconds) {
  const auto roots = root_folders({"a", "b"});
  init(roots[0], "a");
  init(roots[1], "b");
  RunningDaemon d(kTovik, {"--root", roots[0], "daemon", "--no-watch", "--reconcile-secs", "3600"}, place_.path(),
                  {{"TOVIK_USER_DIR", user_}, {"TOVIK_TOKEN", ""}});
  ASSERT_TRUE(eventually([&] { return says(roots[0], "\"state\": \"synced\""); })) << d.log() << d.errors();
  write(roots[1] + "/from-b", "news from b\n");
  ASSERT_EQ(sync(roots[1]).code, 0);
  EXPECT_TRUE(eventually([&] { return fs::exists(roots[0] + "/from-b"); }, 15s)) << d.log() << d.errors();
  EXPECT_EQ(d.log().find("the change feed is down"), std::string::npos) << d.log();
}

// The number after `"key": ` in a status file; -1 when it is not there.
long long number_in(const std::string& status, const std::string& key) {
  const std::string at = "\"" + key + "\": ";
  const std::size_t i = status.find(at);
  return i == std::string::npos ? -1 : std::atoll(status.c_str() + i + at.size());
}

// The server stopped under an idle daemon: the feed says it is down once,
// however often it tries again; the server back on its port, the feed says
// so and news from another root arrives through it.
TEST_F(DaemonTest, TheChangeFeedSaysOnceThatItIsDownAndWhenItIsBack) {
  const auto roots = root_folders({"a", "b"});
  init(roots[0], "a");
  init(roots[1], "b");
  RunningDaemon d(kTovik, {"--root", roots[0], "daemon", "--no-watch", "--reconcile-secs", "3600"}, place_.path(),
                  {{"TOVIK_USER_DIR", user_}, {"TOVIK_TOKEN", ""}});
  ASSERT_TRUE(eventually([&] { return says(roots[0], "\"state\": \"synced\""); })) << d.log() << d.errors();
  server_.stop();
  ASSERT_TRUE(d.logged("the change feed is down: ")) << d.log() << d.errors();
  EXPECT_TRUE(eventually([&] { return says(roots[0], "\"feed_down\": \""); })) << status_of(roots[0]);
  // Tried again after 1 and 2 s meanwhile: still said once.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(count_of(d.log(), "the change feed is down"), 1u) << d.log();

  // Back on its port, with news from the other root: the feed's next poll
  // answers at once, says so, and the news arrives.
  server_.start();
  write(roots[1] + "/from-b", "news from b\n");
  ASSERT_EQ(sync(roots[1]).code, 0);
  EXPECT_TRUE(eventually([&] { return fs::exists(roots[0] + "/from-b"); }, 30s)) << d.log() << d.errors();
  EXPECT_TRUE(d.logged("the change feed is back")) << d.log();
  EXPECT_TRUE(eventually([&] { return says(roots[0], "\"feed_down\": null"); })) << status_of(roots[0]);
  EXPECT_EQ(count_of(d.log(), "the change feed is down"), 1u) << d.log();
}

// Every synced file gone at once looks like a disk that went away: the
// daemon pauses, says why once however often it looks again, and shows
// the pause in its status.
TEST_F(DaemonTest, AMassDeletionPausesItAndIsToldOnce) {
  const auto roots = root_folders({"a"});
  init(roots[0], "a");
  for (int i = 0; i < 12; ++i) write(roots[0] + "/f" + std::to_string(i), "kept\n");
  ASSERT_EQ(sync(roots[0]).code, 0);
  for (int i = 0; i < 12; ++i) fs::remove(roots[0] + "/f" + std::to_string(i));

  auto d = daemon(roots[0], {"--retry-secs", "2"});
  ASSERT_TRUE(d->logged("paused: ")) << d->log() << d->errors();
  ASSERT_TRUE(eventually([&] { return says(roots[0], "\"state\": \"paused\""); })) << status_of(roots[0]);
  // Looked at again every 2 s (the whole tree each time): said once.
  const long long first = number_in(status_of(roots[0]), "syncs");
  ASSERT_TRUE(eventually([&] { return number_in(status_of(roots[0]), "syncs") >= first + 2; }, 30s))
      << status_of(roots[0]);
  EXPECT_EQ(count_of(d->log(), "paused: "), 1u) << d->log();
  EXPECT_TRUE(says(roots[0], "--allow-mass-delete")) << status_of(roots[0]);
  Ran other = tovik({"--root", roots[0], "sync"});
  EXPECT_EQ(other.code, 2) << other.out << other.err;
  // Nothing was deleted on the server: a new root gets every file.
  const std::string b = folder("b");
  init(b, "b");
  ASSERT_EQ(sync(b).code, 0);
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(fs::exists(b + "/f" + std::to_string(i))) << i;
}

// A server that refuses the root's token fails each sync at once (one it
// cannot reach is first retried by the sync itself for about a minute).
TEST_F(DaemonTest, TellsAFailureOnceAndBacksOffUpToItsRetrySeconds) {
  const auto roots = root_folders({"a"});
  init(roots[0], "a");
  std::string config = slurp(roots[0] + "/.tovik/config.json");
  const std::size_t token = config.find(server_.token());
  ASSERT_NE(token, std::string::npos);
  config.replace(token, server_.token().size(), std::string(server_.token().size(), '0'));
  write(roots[0] + "/.tovik/config.json", config);

  auto d = daemon(roots[0], {"--retry-secs", "4"});
  ASSERT_TRUE(d->logged("; trying again")) << d->log() << d->errors();
  ASSERT_TRUE(eventually([&] { return says(roots[0], "\"state\": \"error\""); })) << status_of(roots[0]);
  // Tried again after 1, 2, 4 and 4 s: the same error, told once.
  std::this_thread::sleep_for(9s);
  EXPECT_EQ(count_of(d->log(), "error: "), 1u) << d->log();
  EXPECT_EQ(count_of(d->log(), "; trying again"), 1u) << d->log();
  const long long syncs = number_in(status_of(roots[0]), "syncs");
  EXPECT_GE(syncs, 2) << status_of(roots[0]);
  EXPECT_LE(syncs, 5) << "without a back-off it would have tried every second";
}

TEST_F(DaemonTest, APausedRootRunsNoSyncAndSaysPaused) {
  const auto roots = root_folders({"a"});
  init(roots[0], "a");
  write(roots[0] + "/.tovik/paused", "1700000000");
  write(roots[0] + "/waits", "not sent while paused\n");
  auto d = daemon(roots[0]);
  ASSERT_TRUE(d->logged("paused by request: no sync starts until it is resumed")) << d->log() << d->errors();
  ASSERT_TRUE(eventually([&] { return says(roots[0], "\"paused_since\": 1700000000"); })) << status_of(roots[0]);
  EXPECT_TRUE(says(roots[0], "\"state\": \"paused\""));
  EXPECT_TRUE(says(roots[0], "\"syncs\": 0"));
  Ran other = tovik({"--root", roots[0], "sync"});
  EXPECT_EQ(other.code, 0) << "the daemon holds no lock on the root between syncs: " << other.err;
}

TEST_F(DaemonTest, PausedAndResumedThroughItsLocalApi) {
  const auto roots = root_folders({"a"});
  init(roots[0], "a");
  auto d = daemon(roots[0]);
  ASSERT_TRUE(eventually([&] { return says(roots[0], "\"syncs\": 1,"); })) << d->log() << d->errors();
  const std::string api = socket_of(roots[0]);

  // Asked to sync now, it syncs again.
  EXPECT_NE(ask(api, R"({"op":"sync_now"})").find(R"("reply":"done")"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return says(roots[0], "\"syncs\": 2,"); })) << status_of(roots[0]);

  // Paused twice: said once.
  EXPECT_NE(ask(api, R"({"op":"pause"})").find(R"("reply":"done")"), std::string::npos);
  ASSERT_TRUE(d->logged("paused by request: no sync starts until it is resumed")) << d->log();
  ASSERT_TRUE(eventually([&] { return says(roots[0], "\"state\": \"paused\""); })) << status_of(roots[0]);
  EXPECT_NE(ask(api, R"({"op":"pause"})").find(R"("reply":"done")"), std::string::npos);
  EXPECT_NE(ask(api, R"({"op":"sync_now"})").find("paused"), std::string::npos) << "refused while paused";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count_of(d->log(), "paused by request"), 1u) << d->log();
  EXPECT_TRUE(says(roots[0], "\"syncs\": 2,")) << status_of(roots[0]);

  // Resumed: said, and a sync looks at what changed meanwhile.
  write(roots[0] + "/while-paused", "x\n");
  EXPECT_NE(ask(api, R"({"op":"resume"})").find(R"("reply":"done")"), std::string::npos);
  ASSERT_TRUE(d->logged("resumed: syncing what changed while it was paused")) << d->log();
  EXPECT_TRUE(eventually([&] { return says(roots[0], "\"syncs\": 3,") && says(roots[0], "\"state\": \"synced\""); }))
      << status_of(roots[0]);
  EXPECT_TRUE(says(roots[0], "\"paused_since\": null"));
  EXPECT_EQ(d->errors(), "");
}

// What another root deleted, listed and brought back through the daemon's
// local API; the daemon syncs what came back.
TEST_F(DaemonTest, ListsAndBringsBackDeletedItemsThroughItsLocalApi) {
  const auto roots = root_folders({"a", "b"});
  init(roots[0], "a");
  init(roots[1], "b");
  fs::create_directories(roots[0] + "/box");
  write(roots[0] + "/box/big.bin", std::string(2048, 'x'));
  // Enough kept beside it that its deletion is not a mass deletion.
  for (const char* kept : {"/k1", "/k2", "/k3", "/k4"}) write(roots[0] + kept, "kept\n");
  ASSERT_EQ(sync(roots[0]).code, 0);
  ASSERT_EQ(sync(roots[1]).code, 0);
  fs::remove_all(roots[1] + "/box");
  ASSERT_EQ(sync(roots[1]).code, 0);
  auto d = daemon(roots[0]);
  ASSERT_TRUE(eventually([&] { return says(roots[0], "\"syncs\": 1,") && !fs::exists(roots[0] + "/box"); }))
      << d->log() << d->errors();
  const std::string api = socket_of(roots[0]);

  const std::string listed = ask(api, R"({"op":"deleted"})");
  static const std::regex item(
      R"re(^\{"reply":"deleted","head":\d+,"items":\[\{"id":"([0-9a-f]{32})","seq":\d+,"time":\d+,"device_name":"b","path":"box","kind":"dir","bytes":2048,"files":1,"folder_gone":false\}\]\}\n$)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(listed, m, item)) << listed;
  const std::string id = m[1].str();
  EXPECT_EQ(ask(api, R"({"op":"deleted","days":null})"), listed);

  const std::string back = ask(api, R"({"op":"undelete","ids":[")" + id + R"("]})");
  static const std::regex undeleted(
      R"re(^\{"reply":"undeleted","seqs":\[(\d+)\],"items":\[\{"id":"[0-9a-f]{32}","path":"box","was":"box","renamed":false,"objects":2\}\],"already":\[\]\}\n$)re");
  ASSERT_TRUE(std::regex_match(back, m, undeleted)) << back;
  EXPECT_TRUE(d->logged("brought back 1 deleted item(s) as sequence(s) [" + m[1].str() + "], as asked")) << d->log();
  EXPECT_TRUE(eventually([&] { return fs::exists(roots[0] + "/box/big.bin"); })) << d->log() << d->errors();
  EXPECT_EQ(slurp(roots[0] + "/box/big.bin"), std::string(2048, 'x'));

  // Asked again: nothing to do, nothing committed.
  EXPECT_EQ(ask(api, R"({"op":"undelete","ids":[")" + id + R"("]})"),
            "{\"reply\":\"undeleted\",\"seqs\":[],\"items\":[],\"already\":[\"box\"]}\n");
  EXPECT_EQ(ask(api, R"({"op":"undelete","ids":["nothex"]})").rfind(R"({"reply":"error","text":"nothing was brought back: )", 0),
            0u);
  EXPECT_EQ(d->errors(), "");
}

TEST_F(DaemonTest, RestartsIntoAReplacedProgramUnderTheSamePid) {
  const auto roots = root_folders({"a"});
  init(roots[0], "a");
  const std::string bin = folder("bin") + "/tovik";
  fs::copy_file(kTovik, bin);
  auto d = daemon(roots[0], {}, bin);
  ASSERT_TRUE(eventually([&] { return says(roots[0], "\"state\": \"synced\""); })) << d->log() << d->errors();

  // Replaced by hand: a new file at the same path.
  fs::copy_file(kTovik, bin + ".new");
  fs::rename(bin + ".new", bin);
  ASSERT_TRUE(d->logged("this program has been replaced, by an update or by hand: restarting into the new one"))
      << d->log() << d->errors();
  ASSERT_TRUE(eventually([&] { return count_of(d->log(), "starting for " + roots[0]) == 2; })) << d->log();
  ASSERT_TRUE(eventually([&] { return says(roots[0], "\"syncs\": 1,") && says(roots[0], "\"state\": \"synced\""); }))
      << status_of(roots[0]);
  EXPECT_TRUE(says(roots[0], "\"pid\": " + std::to_string(d->pid()))) << "the same process, running the new program";
  EXPECT_EQ(d->errors(), "");
}

// A daemon that watches its root, with a periodic sync far away: what it
// sends, it sends because it saw the change.
class WatchingDaemonTest : public DaemonTest {
 protected:
  std::unique_ptr<RunningDaemon> watching(const std::string& root) {
    return daemon(root, {"--reconcile-secs", "3600"}, kTovik, true);
  }
  static long long head(const std::string& root) { return number_in(status_of(root), "head"); }
};

TEST_F(WatchingDaemonTest, AFileWrittenInOneRootReachesTheOtherAndTheIgnoreRulesHold) {
  const auto roots = root_folders({"a", "b"});
  init(roots[0], "a");
  init(roots[1], "b");
  auto d = watching(roots[0]);
  ASSERT_TRUE(eventually([&] { return says(roots[0], "\"state\": \"synced\""); })) << d->log() << d->errors();
  EXPECT_EQ(d->log().find("cannot watch"), std::string::npos) << d->log();
  EXPECT_TRUE(says(roots[0], "\"watched\": 2,")) << status_of(roots[0]);  // the root and .tovik
  const long long first = head(roots[0]);

  write(roots[0] + "/note.txt", "written while the daemon watched\n");
  ASSERT_TRUE(eventually([&] { return head(roots[0]) > first; })) << d->log() << status_of(roots[0]);
  ASSERT_EQ(sync(roots[1]).code, 0);
  EXPECT_EQ(slurp(roots[1] + "/note.txt"), "written while the daemon watched\n");

  // A rule added while it runs keeps the next new file here.
  write(roots[0] + "/.tovik/ignore", "*.secret\n");
  write(roots[0] + "/keys.secret", "stays here\n");
  write(roots[0] + "/after.txt", "goes\n");
  const long long second = head(roots[0]);
  ASSERT_TRUE(eventually([&] { return head(roots[0]) > second; })) << d->log() << status_of(roots[0]);
  ASSERT_EQ(sync(roots[1]).code, 0);
  EXPECT_EQ(slurp(roots[1] + "/after.txt"), "goes\n");
  EXPECT_FALSE(fs::exists(roots[1] + "/keys.secret"));
  EXPECT_EQ(d->errors(), "");
}

TEST_F(WatchingDaemonTest, ItsOwnChangesCostAtMostOneMoreSync) {
  const auto roots = root_folders({"a", "b"});
  init(roots[0], "a");
  init(roots[1], "b");
  constexpr int kFiles = 1000;
  for (int i = 0; i < kFiles; ++i) {
    const std::string dir = roots[0] + "/d" + std::to_string(i % 10);
    fs::create_directories(dir);
    write(dir + "/f" + std::to_string(i), "file " + std::to_string(i) + "\n");
  }
  ASSERT_EQ(sync(roots[0]).code, 0);

  // The first sync applies them all here; the watcher sees every one.
  auto d = watching(roots[1]);
  const std::string last = roots[1] + "/d9/f" + std::to_string(kFiles - 1);
  ASSERT_TRUE(eventually([&] { return fs::exists(last) && says(roots[1], "\"state\": \"synced\""); }, 120s))
      << d->log() << d->errors();
  const long long applied = number_in(status_of(roots[1]), "syncs");
  EXPECT_TRUE(says(roots[1], "\"watched\": 12,")) << status_of(roots[1]);

  // At most one quiet sync follows, then none. How soon it comes depends on
  // how loaded the machine is, so watch the count until it has held still for
  // a while, and never let it pass one more than the applying sync's.
  const auto limit = std::chrono::steady_clock::now() + 90s;
  long long seen = applied;
  auto still_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - still_since < 12s && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(250ms);
    const long long now = number_in(status_of(roots[1]), "syncs");
    ASSERT_LE(now, applied + 1) << d->log();
    if (now != seen) {
      seen = now;
      still_since = std::chrono::steady_clock::now();
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now(), limit) << "the count of syncs never held still\n" << d->log();
  EXPECT_EQ(d->errors(), "");
}

}  // namespace
}  // namespace tovik::e2e
