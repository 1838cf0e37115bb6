// The local API over real Unix sockets: the server with its Hub and a
// request handler on a fake daemon, the real client, and the views of the
// listed roots.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "engine/daemon/api_server.h"
#include "engine/daemon/control_client.h"
#include "engine/daemon/hub.h"
#include "engine/daemon/request_handler.h"
#include "engine/daemon/root_views.h"
#include "engine/update/worker.h"
#include "platform/unix_socket.h"
#include "protocol/json/json.h"
#include "testutil/as_nobody.h"
#include "testutil/file_text.h"
#include "testutil/temp_dir.h"

namespace tovik::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testutil::error_of;
using testutil::put;
using testutil::slurp;

// The fixture writes this id into the root's marker and passes it to listen, connect and ask, so
// the server and the client work out the same socket path.
constexpr const char* kId = "00112233445566778899aabbccddeeff";

// The daemon's channel, counting what the handler sent.
struct FakeChannel : daemon::Channel {
  void changed(Clock::time_point) override { ++changes; }
  void wake() override { ++wakes; }
  // Atomic because the server calls the handler on its own threads while the test body reads the
  // counts.
  std::atomic<int> changes{0};
  std::atomic<int> wakes{0};
};

// The sync count serves as a serial number: the other fields are fixed, so a test can tell from
// syncs alone which published status a reply carries.
DaemonStatus status_numbered(std::uint64_t syncs) {
  DaemonStatus s;
  s.pid = 77;
  s.state = "synced";
  s.syncs = syncs;
  s.root = "/r";
  s.root_id = kId;
  return s;
}

// A reply that is not a status gives the largest 64-bit value, which equals none of the numbers
// the tests publish, so a wrong kind of reply fails the comparison instead of throwing.
std::uint64_t syncs_of(const Reply& reply) {
  const auto* status = std::get_if<DaemonStatus>(&reply.value);
  return status ? status->syncs : ~std::uint64_t{0};
}

// For a reply of another kind the text names that kind, so a failed comparison shows what came
// instead of the error.
std::string error_text(const Reply& reply) {
  const auto* failed = std::get_if<Reply::Failed>(&reply.value);
  return failed ? failed->text : "(not an error: " + std::string(local::reply_name(reply)) + ")";
}

// A raw connection to a socket path, for what the client never sends.
class Raw {
 public:
  // A failed connect is kept in ok_ for the test to check. The timeouts bound a read from a server
  // that neither answers nor closes to 10 seconds, so a broken server fails the test rather than
  // hanging it.
  explicit Raw(const std::string& path) : fd_(platform::unix_stream_socket()) {
    ok_ = fd_.valid() && platform::connect_unix(fd_.fd(), path) == 0;
    platform::set_timeouts(fd_.fd(), 10s);
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_.fd(); }
  bool write(const std::string& bytes) { return platform::send_all(fd_.fd(), bytes.data(), bytes.size()) == 0; }
  // Closes one direction: the server sees the end of the request while the answer can still be
  // read here.
  void shut_writing() { ::shutdown(fd_.fd(), SHUT_WR); }
  // One line, or what came before the end of the stream.
  std::string line() {
    std::string out;
    char c;
    // One byte at a time, so that nothing after the line feed is consumed and a later rest() still
    // finds it.
    while (platform::receive(fd_.fd(), &c, 1) == 1) {
      out.push_back(c);
      if (c == '\n') break;
    }
    return out;
  }
  // Everything until the end of the stream.
  std::string rest() {
    // A read that times out ends the loop just as the end of the stream does, so the result alone
    // does not tell the two apart. A test that cares which it was must measure the time too.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = platform::receive(fd_.fd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  fsops::File fd_;
  bool ok_ = false;
};

// A root with its marker, this test's user directory, and a daemon's API
// served on a fake daemon.
class LocalApi : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() + "/root";
    user = tmp.path() + "/user";
    fs::create_directories(root + "/.tovik");
    fs::create_directories(user);
    put(root + "/.tovik/root-id", std::string(kId) + "\n");
    ::setenv("TOVIK_USER_DIR", user.c_str(), 1);
    // The socket is named by the first 16 of the id's 32 digits, here 0011223344556677.sock. Tests
    // that put their own server behind a root build its path the same way.
    socket = user + "/" + std::string(kId).substr(0, 16) + ".sock";
  }
  void TearDown() override {
    // Accepting stops first, so that the number of open connections can only fall during the wait
    // below. Both checks are needed because not every test calls start().
    if (serving) serving->stop();
    // Connection threads end on their own (a subscriber's at its next
    // write, which a test's short resend brings soon).
    if (hub) {
      const auto until = Clock::now() + 15s;
      while (hub->open_connections() > 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    }
    ::unsetenv("TOVIK_USER_DIR");
  }

  // The first duration bounds how long a connection waits for its request, and the second is the
  // silence after which a subscriber gets the latest line again. A test shortens the one it has to
  // sit through and keeps the other long enough to stay out of its way.
  void start(Timing timing = {1500ms, 30s, 100ms}) {
    // The hub starts with status number 0, so a subscriber's first line has syncs 0 until
    // something is published. The callback holds its own share of the counter and does not depend
    // on the fixture.
    hub = std::make_shared<Hub>(status_numbered(0), [wakes = hub_wakes] { ++*wakes; });
    handle = daemon::handler({root, channel, pause, hub, {}});
    Result<fsops::File> listener = listen(kId);
    ASSERT_TRUE(listener) << error_of(listener);
    Result<Serving> served = serve(std::move(listener).take(), hub, handle, timing);
    ASSERT_TRUE(served) << error_of(served);
    // Set last: if listening or serving fails, serving stays empty and TearDown has nothing to
    // stop.
    serving.emplace(std::move(served).take());
  }

  // One full round trip over the socket. A failed one is recorded here and turned into an error
  // reply, so the caller can go on comparing without checking for a missing value.
  Reply ask_ok(Request::Op op) {
    Result<Reply> reply = ask(kId, Request::of(op), 5s);
    EXPECT_TRUE(reply) << error_of(reply);
    return reply ? *reply : Reply::error("(ask failed)");
  }

  // Declared first and so destroyed last: the directory holding the socket and the marker outlives
  // the server and the hub.
  testutil::TempDir tmp;
  std::string root, user, socket;
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  std::shared_ptr<daemon::Pause> pause = std::make_shared<daemon::Pause>();
  std::shared_ptr<Hub> hub;
  std::shared_ptr<std::atomic<int>> hub_wakes = std::make_shared<std::atomic<int>>(0);
  Handler handle;
  std::optional<Serving> serving;
};

TEST_F(LocalApi, TheSocketIsPrivateAndItsPathChecked) {
  start();
  struct stat st{};
  // lstat does not follow links, so a link to a socket would fail the check below. The mask 07777
  // also covers the setuid, setgid and sticky bits, so the mode must be 0600 exactly.
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second daemon's listen replaces the socket of the first.
  Result<fsops::File> again = listen(kId);
  EXPECT_TRUE(again) << error_of(again);

  // The part after the temporary path is already 123 bytes: a slash, 100 letters, another slash,
  // 16 digits and ".sock". Linux allows 108 for a Unix socket's path. The directory is created, so
  // that the length is the one thing left to fail on.
  const std::string deep = tmp.path() + "/" + std::string(100, 'd');
  ::setenv("TOVIK_USER_DIR", deep.c_str(), 1);
  fs::create_directories(deep);
  Result<fsops::File> long_path = listen(kId);
  ASSERT_FALSE(long_path);
  // Both sides must report the long path as an error rather than cut it short, since a shortened
  // path could name another socket.
  EXPECT_EQ(long_path.error().code(), EINVAL);
  Result<Client> long_client = Client::connect(kId);
  ASSERT_FALSE(long_client);
  EXPECT_EQ(long_client.error().code(), EINVAL);

  ::unsetenv("TOVIK_USER_DIR");
  const char* home = ::getenv("HOME");
  // Copied before unsetenv, because the pointer from getenv need not stay valid once the
  // environment changes.
  const std::string saved = home ? home : "";
  ::unsetenv("HOME");
  // Both calls run while neither variable is set, and HOME is put back before the results are
  // looked at, so the later tests in this process find it again.
  Result<fsops::File> none = listen(kId);
  Result<Client> no_client = Client::connect(kId);
  if (home) ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(error_of(none), "no directory for the daemon's socket: HOME is not set");
  EXPECT_EQ(error_of(no_client), "no local API on this platform");
}

TEST_F(LocalApi, FramingOfRequests) {
  start({800ms, 30s, 100ms});
  hub->publish(status_numbered(5));
  // The exact bytes the server sends for a status request, line feed included, so the cases can
  // compare whole answers.
  const std::string status_line = *hub->latest();
  struct Case {
    const char* what;
    std::string bytes;
    bool shut;
    std::string reply;  // the whole answer before the end of the stream; "" for none
  };
  // The first and fifth cases stand on either side of the limit. One byte more than kMaxRequest
  // without a line feed is closed without an answer; exactly kMaxRequest bytes ended by shutting
  // the writing side count as a request, and the spaces then fail to parse.
  const Case cases[] = {
      {"a line too long", std::string(kMaxRequest + 1, ' '), false, ""},
      {"two requests in one write", "{\"op\":\"status\"}\n{\"op\":\"pause\"}\n", false, status_line},
      {"nothing sent", "", false, ""},
      {"no final line feed, writing side shut", "{\"op\":\"status\"}", true, status_line},
      {"the longest line, writing side shut", std::string(kMaxRequest, ' '), true,
       "{\"reply\":\"error\",\"text\":\"not a request of this daemon's: "},
      {"not a request", "hello\n", false, "{\"reply\":\"error\",\"text\":\"not a request of this daemon's: "},
      {"an unknown op", "{\"op\":\"dance\"}\n", false,
       "{\"reply\":\"error\",\"text\":\"not a request of this daemon's: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Raw raw(socket);
    ASSERT_TRUE(raw.ok());
    const auto began = Clock::now();
    ASSERT_TRUE(raw.write(c.bytes));
    if (c.shut) raw.shut_writing();
    // Returns when the server closes the connection, which it does after one answer to these
    // requests.
    const std::string got = raw.rest();
    // An expected reply that is empty or ends in a line feed is compared whole. The others are
    // prefixes, because the parser's own message follows them; there the answer must still be one
    // line, with its single line feed at the end.
    if (c.reply.empty() || c.reply.back() == '\n') {
      EXPECT_EQ(got, c.reply);
    } else {
      EXPECT_EQ(got.rfind(c.reply, 0), 0u) << got;
      EXPECT_EQ(got.find('\n'), got.size() - 1) << got;
    }
    // With no bytes and the writing side left open, nothing tells the server that the request is
    // over, so it has to wait out the 800 ms given to start().
    if (c.bytes.empty()) {
      EXPECT_GE(Clock::now() - began, 800ms) << "closed only after the receive timeout";
    }
  }
  EXPECT_FALSE(pause->get()) << "the second request of a write is never handled";
  // Called directly, without the socket: the handler turns down these two operations, which the
  // server answers itself from the hub.
  EXPECT_EQ(error_text(handle(Request::of(Request::Op::Status))), local::kNotForHandler);
  EXPECT_EQ(error_text(handle(Request::of(Request::Op::Subscribe))), local::kNotForHandler);
}

TEST_F(LocalApi, AThirtyThirdConnectionIsClosedWhileThirtyTwoAreServed) {
  // A long wait for requests, so that the idle connections are not timed out while the rest are
  // being opened and counted.
  start({5s, 30s, 100ms});
  std::vector<std::unique_ptr<Raw>> open;
  for (int i = 0; i < kMaxConnections; ++i) {
    open.push_back(std::make_unique<Raw>(socket));
    ASSERT_TRUE(open.back()->ok());
  }
  // A connect succeeds as soon as the kernel queues it, before the server has accepted it. The
  // test therefore waits until the hub counts the connections; otherwise the extra one might still
  // find a free place.
  const auto until = Clock::now() + 10s;
  while (hub->open_connections() < kMaxConnections && Clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(hub->open_connections(), kMaxConnections);

  Raw extra(socket);
  // The extra client connects as well, for the same reason: being turned away shows up as an
  // immediate end of the stream, not as a failed connect.
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra.rest(), "") << "closed without a word";
  // The connections opened earlier must still work after the extra one was turned away.
  for (auto& raw : open) {
    ASSERT_TRUE(raw->write("{\"op\":\"status\"}\n"));
    EXPECT_EQ(raw->rest(), *hub->latest());
  }
}

TEST_F(LocalApi, PeersOfAnotherUserAreRefusedBothWays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  start();
  // Let the other user reach the socket, so that only the peer check stands
  // in its way.
  for (const std::string& p : {tmp.path(), user}) ::chmod(p.c_str(), 0755);
  ::chmod(socket.c_str(), 0666);
  const std::string seen = testutil::as_nobody([&]() -> std::string {
    Raw raw(socket);
    if (!raw.ok()) return "cannot connect";
    // The result is ignored because the server may have closed the connection already, which makes
    // the write fail. What comes back is what counts.
    raw.write("{\"op\":\"status\"}\n");
    const std::string got = raw.rest();
    // Empty means connected but not answered. A failed connect gives its own text, so it cannot
    // pass for a refusal by the server.
    return got.empty() ? "" : "answered: " + got;
  });
  EXPECT_EQ(seen, "");

  // A daemon of another user behind this root's socket.
  const std::string theirs = tmp.path() + "/theirs";
  // Owned by the other user, so that its process can create a socket inside. The temporary
  // directory above it was opened to 0755 earlier, which lets that user reach it.
  fs::create_directories(theirs);
  ::chown(theirs.c_str(), testutil::kNobody, testutil::kNobody);
  // Starts as an error because it is assigned inside the block and checked after it, when the
  // other user's daemon is gone.
  Result<Client> client = Error::other("not asked");
  {
    testutil::Lingering daemon([&] {
      // The user must change before listen(), so that both the socket file and the listening
      // process belong to the other user.
      if (!testutil::become_nobody()) return false;
      ::setenv("TOVIK_USER_DIR", theirs.c_str(), 1);
      Result<fsops::File> listener = listen(kId);
      return listener && std::move(listener).take().release() >= 0;  // kept until the child is killed
    });
    ASSERT_TRUE(daemon.ready());
    ::setenv("TOVIK_USER_DIR", theirs.c_str(), 1);
    client = Client::connect(kId);
  }
  ASSERT_FALSE(client);
  // The refusal comes from connect() itself, so no request has been sent to the other user's
  // daemon by then.
  EXPECT_EQ(client.error().to_string(), kOtherUser);
  EXPECT_EQ(client.error().code(), EACCES);
}

TEST_F(LocalApi, ASubscriberGetsEveryLinePublishedInOrder) {
  start({5s, 500ms, 100ms});
  Result<Client> client = Client::connect(kId);
  ASSERT_TRUE(client) << error_of(client);
  ASSERT_TRUE(client->send(Request::of(Request::Op::Subscribe)));
  // Reading the first line before the publisher starts makes sure the subscription is in place; a
  // line published earlier could be missed and leave a gap in the numbers.
  Result<std::optional<Reply>> first = client->next(5s);
  ASSERT_TRUE(first && *first) << error_of(first);
  EXPECT_EQ(syncs_of(**first), 0u);

  // The publisher keeps at most 8 lines ahead of the reader, well inside
  // the queue's 16, and never waits on it otherwise.
  constexpr std::uint64_t kLines = 1000;
  std::atomic<std::uint64_t> read{0};
  std::thread publisher([&] {
    for (std::uint64_t i = 1; i <= kLines; ++i) {
      while (i > read.load() + 8) std::this_thread::yield();
      hub->publish(status_numbered(i));
    }
  });
  std::vector<std::uint64_t> got;
  for (std::uint64_t i = 1; i <= kLines; ++i) {
    Result<std::optional<Reply>> reply = client->next(5s);
    if (!reply || !*reply) {
      ADD_FAILURE() << "line " << i << ": " << error_of(reply);
      // Lets the publisher run to its end without a reader; otherwise it would spin in its wait
      // and the join below would hang. An ASSERT would not do here, as it would return while the
      // thread is still joinable, which ends the process.
      read.store(kLines);
      break;
    }
    got.push_back(syncs_of(**reply));
    read.store(i);
  }
  publisher.join();
  std::vector<std::uint64_t> want(kLines);
  for (std::uint64_t i = 0; i < kLines; ++i) want[i] = i + 1;
  // Comparing the full sequence from 1 to 1000 catches a lost, a repeated or a swapped line alike.
  EXPECT_EQ(got, want);
  EXPECT_TRUE(hub->take_notes().empty());
}

TEST_F(LocalApi, ASubscriberThatStopsReadingIsDroppedWithANote) {
  start({800ms, 30s, 100ms});
  Raw raw(socket);
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw.write("{\"op\":\"subscribe\"}\n"));
  // Reads the first line, so the connection is known to be subscribed before the flood starts.
  // Nothing more is read until the end of the test.
  EXPECT_EQ(syncs_of(*local::read_reply(raw.line())), 0u);

  // Big lines, published slowly enough for the connection to keep up until
  // the socket is full and its write waits: then 16 lines queue up and the
  // next publish drops the subscriber.
  DaemonStatus big = status_numbered(0);
  // At least 4000 bytes a line, so the socket's buffers fill after a modest number of lines.
  big.skips.assign(4, std::string(1000, 's'));
  std::vector<std::string> notes;
  // Ends at the first note. The bound is there for a subscriber that is not dropped: 20000 rounds
  // of at least 2 ms each make 40 seconds or more before the check below fails.
  for (std::uint64_t i = 1; i <= 20000 && notes.empty(); ++i) {
    big.syncs = i;
    hub->publish(big);
    notes = hub->take_notes();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(notes, std::vector<std::string>{std::string(kSubscriberDropped)});
  EXPECT_EQ(hub_wakes->load(), 0) << "publish never wakes the daemon";
  // The write it is stuck in times out, and is not noted again.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(hub->take_notes().empty());
  EXPECT_EQ(hub_wakes->load(), 0);
  // What was written still arrives, then the stream ends.
  const std::string rest = raw.rest();
  EXPECT_FALSE(rest.empty());
  hub->publish(status_numbered(0));
  EXPECT_TRUE(hub->take_notes().empty()) << "dropped once";
}

TEST_F(LocalApi, SilenceResendsTheLatestLine) {
  start({5s, 200ms, 100ms});
  Result<Client> client = Client::connect(kId);
  ASSERT_TRUE(client) << error_of(client);
  // Taken before the request: the server may send the first line and start
  // counting the silence before this thread runs again.
  const auto began = Clock::now();
  ASSERT_TRUE(client->send(Request::of(Request::Op::Subscribe)));
  // The first 0 is the answer to the subscription, and the second is the same line sent again
  // after the silence, as nothing was published in between.
  for (std::uint64_t want : {0, 0}) {
    Result<std::optional<Reply>> reply = client->next(5s);
    ASSERT_TRUE(reply && *reply) << error_of(reply);
    EXPECT_EQ(syncs_of(**reply), want);
  }
  // A lower bound alone, since a busy machine may deliver the second line much later.
  EXPECT_GE(Clock::now() - began, 200ms);
  hub->publish(status_numbered(9));
  // The new line arrives once for the publish and once more after the next silence, so it is the
  // latest line that is repeated and not the first one.
  for (std::uint64_t want : {9, 9}) {
    Result<std::optional<Reply>> reply = client->next(5s);
    ASSERT_TRUE(reply && *reply) << error_of(reply);
    EXPECT_EQ(syncs_of(**reply), want);
  }
}

TEST_F(LocalApi, PauseAndResumeKeepTheMarker) {
  start();
  const std::string marker = root + "/.tovik/paused";
  // Whole seconds, taken before the request, so the time in the marker cannot be smaller, even
  // when both fall in the same second.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(local::reply_name(ask_ok(Request::Op::Pause)), "done");
  const std::string text = slurp(marker);
  // Digits alone, with no leading zero and no line feed, which is why the text can be compared
  // directly with the number held in memory.
  EXPECT_TRUE(!text.empty() && text[0] != '0' && text.find_first_not_of("0123456789") == std::string::npos) << text;
  ASSERT_TRUE(pause->get());
  EXPECT_EQ(std::to_string(*pause->get()), text);
  EXPECT_GE(*pause->get(), before);
  struct stat st{};
  ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(root + "/.tovik/paused.new"));
  EXPECT_EQ(channel->wakes.load(), 1);

  // Paused already: done, a wake, the marker left alone.
  put(marker, "12");
  EXPECT_EQ(local::reply_name(ask_ok(Request::Op::Pause)), "done");
  // A second pause that wrote the marker again would have put the current time here in place of
  // 12.
  EXPECT_EQ(slurp(marker), "12");
  EXPECT_EQ(channel->wakes.load(), 2);

  EXPECT_EQ(error_text(ask_ok(Request::Op::SyncNow)), local::kPausedNoSync);
  EXPECT_EQ(channel->changes.load(), 0) << "no sync while paused";

  EXPECT_EQ(local::reply_name(ask_ok(Request::Op::Resume)), "done");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(pause->get());
  EXPECT_EQ(channel->wakes.load(), 3);
  // Resuming when not paused is no error either, and it still wakes the daemon.
  EXPECT_EQ(local::reply_name(ask_ok(Request::Op::Resume)), "done");
  EXPECT_EQ(channel->wakes.load(), 4);

  EXPECT_EQ(local::reply_name(ask_ok(Request::Op::SyncNow)), "done");
  EXPECT_EQ(channel->changes.load(), 1);

  // A leftover temporary file goes; a folder in its place fails the pause.
  put(root + "/.tovik/paused.new", "old");
  EXPECT_EQ(local::reply_name(ask_ok(Request::Op::Pause)), "done");
  EXPECT_EQ(local::reply_name(ask_ok(Request::Op::Resume)), "done");
  // The entry inside matters: neither unlink nor rmdir removes a folder that is not empty, so the
  // way for the temporary file cannot be cleared.
  fs::create_directories(root + "/.tovik/paused.new/x");
  const int wakes = channel->wakes.load();
  const std::string failed = error_text(ask_ok(Request::Op::Pause));
  EXPECT_EQ(failed.rfind("not paused: ", 0), 0u) << failed;
  // After a failed pause the state in memory and the marker agree: neither says paused. Otherwise
  // the daemon would behave differently after a restart.
  EXPECT_FALSE(pause->get());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(channel->wakes.load(), wakes) << "no event after a failure";
  fs::remove_all(root + "/.tovik/paused.new");

  // A marker that cannot be removed keeps the pause.
  EXPECT_EQ(local::reply_name(ask_ok(Request::Op::Pause)), "done");
  // The real marker makes way for a folder with something in it, which cannot be removed as a file
  // can. The pause in memory is untouched by this swap, so the resume below starts from a paused
  // state.
  fs::remove(marker);
  fs::create_directories(marker + "/x");
  const std::string kept = error_text(ask_ok(Request::Op::Resume));
  EXPECT_EQ(kept.rfind("still paused: ", 0), 0u) << kept;
  EXPECT_TRUE(pause->get());
}

TEST_F(LocalApi, UpdateNowNudgesTheUpdateWorker) {
  // The counters are shared with the closures because the worker calls them from its own thread.
  auto looked = std::make_shared<std::atomic<int>>(0);
  auto asked = std::make_shared<std::atomic<int>>(0);
  update::WorkerWorld world = update::WorkerWorld::real({});
  // Replaces the real update run, so no feed is contacted. A run is counted when it was both asked
  // for and allowed to install; its error comes back below as the worker's note.
  world.run = [asked](const update::Options& o, const update::Notes&) -> Result<update::Outcome> {
    if (o.asked && o.install) ++*asked;
    return Error::other("no feed here");
  };
  std::shared_ptr<update::Worker> worker =
      update::Worker::start(std::make_shared<update::Shared>(), [looked] { ++*looked; }, world);
  // This test does not call start(), so hub is empty and the request goes straight to the handler
  // instead of through a socket.
  const Handler with_worker = daemon::handler({root, channel, pause, hub, worker});
  EXPECT_EQ(with_worker(Request::of(Request::Op::UpdateNow)), Reply{Reply::Done{}});
  // Nudged, the worker checks at once, asked, rather than after its tick,
  // and tells the daemon.
  const auto until = Clock::now() + update::kWorkerTick - 1s;
  while (looked->load() == 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(looked->load(), 1);
  EXPECT_EQ(asked->load(), 1);
  EXPECT_EQ(worker->take_notes(), std::vector<std::string>{"update: no feed here"});
}

TEST_F(LocalApi, RequestsThatFailOrAreNotAvailable) {
  start();
  EXPECT_EQ(error_text(ask_ok(Request::Op::UpdateNow)), "`update_now` is not available in this build yet")
      << "a daemon without an update worker";
  // A bad id fails before the configuration is read; neither sends an event.
  EXPECT_EQ(error_text(*ask(kId, Request::undelete({std::string(32, 'a'), "x"}), 5s)),
            "nothing was brought back: " + error_of(ObjectId::parse("x")));
  const std::string listing = error_text(*ask(kId, Request::deleted(3), 5s));
  EXPECT_TRUE(listing.starts_with("cannot list what was deleted: ")) << listing;
  EXPECT_NE(listing.find("read the configuration"), std::string::npos) << listing;
  // This id has the right form, so the request passes the check that stopped "x" and fails one
  // step later, on the configuration that the fixture does not write.
  const std::string undelete = error_text(*ask(kId, Request::undelete({std::string(32, 'a')}), 5s));
  EXPECT_TRUE(undelete.starts_with("nothing was brought back: ")) << undelete;
  EXPECT_NE(undelete.find("read the configuration"), std::string::npos) << undelete;
  EXPECT_EQ(channel->changes.load(), 0);
  // No configuration: the sign-in and the conflicts fail with its error.
  for (Request::Op op : {Request::Op::SignInLink, Request::Op::Conflicts}) {
    const std::string failed = error_text(ask_ok(op));
    EXPECT_NE(failed.find("read the configuration"), std::string::npos) << failed;
  }
}

// A server that answers its first connection's request with scripted
// pieces of bytes, and then closes it, or holds it until the client goes.
class Scripted {
 public:
  Scripted(const std::string& path, std::vector<std::string> pieces, bool hold = false) {
    // The socket is bound and listening before the constructor returns, so a client may connect at
    // once. The unlink comes first because bind fails on a path that exists, such as a socket file
    // left by the previous script.
    listener_ = fsops::File(platform::unix_stream_socket());
    ::unlink(path.c_str());
    platform::bind_unix(listener_.fd(), path);
    ::listen(listener_.fd(), 8);
    thread_ = std::thread([this, pieces = std::move(pieces), hold] {
      fsops::File conn(platform::accept_unix(listener_.fd()));
      // Reached without a connection when the destructor shuts the listener before a client came;
      // accepted() then stays false, which is how a test shows that nobody asked.
      if (!conn.valid()) return;
      accepted_ = true;
      // The request first: a socket closed with bytes unread resets the
      // connection, and the client would see that instead of the script.
      char c;
      platform::set_timeouts(conn.fd(), 10s);
      while (platform::receive(conn.fd(), &c, 1) == 1 && c != '\n') {
      }
      for (const std::string& piece : pieces) {
        platform::send_all(conn.fd(), piece.data(), piece.size());
        // The pause makes it likely that the client receives the pieces in separate reads, so that
        // it has to join them itself.
        std::this_thread::sleep_for(5ms);
      }
      // Sends nothing more and keeps the connection open until the client closes it. The 10 second
      // timeout set above also ends this wait.
      if (hold) {
        while (platform::receive(conn.fd(), &c, 1) == 1) {
        }
      }
    });
  }
  // Shutting the listener wakes a thread still waiting in accept; without it the join would not
  // return when no client came. A connection being held is not affected, so its client must be
  // gone before this runs.
  ~Scripted() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  bool accepted() const { return accepted_; }

 private:
  fsops::File listener_;
  std::thread thread_;
  std::atomic<bool> accepted_{false};
};

TEST_F(LocalApi, TheClientReadsLinesHoweverTheyArrive) {
  // No socket file, then a socket file with nobody behind it: at once.
  Result<Reply> none = ask(kId, Request::of(Request::Op::Status), 5s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), ENOENT);
  {
    // Bound but not listening. Closing the descriptor leaves the socket file on disk, so the
    // connect below finds a path with nobody behind it.
    fsops::File dead(platform::unix_stream_socket());
    ASSERT_EQ(platform::bind_unix(dead.fd(), socket), 0);
  }
  Result<Reply> refused = ask(kId, Request::of(Request::Op::Status), 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ECONNREFUSED);

  const std::string done = "{\"reply\":\"done\"}\n";
  const std::string error = local::write_reply(Reply::error("no"));
  {
    // Both lines go out in one piece, so the client has to keep what follows the first line feed
    // for the next call. The third call finds the end of the stream, which is an empty value and
    // not an error.
    Scripted server(socket, {done + error});
    Result<Client> client = Client::connect(kId);
    ASSERT_TRUE(client) << error_of(client);
    ASSERT_TRUE(client->send(Request::of(Request::Op::Pause)));
    Result<std::optional<Reply>> a = client->next(5s);
    Result<std::optional<Reply>> b = client->next(5s);
    Result<std::optional<Reply>> end = client->next(5s);
    ASSERT_TRUE(a && *a && b && *b && end);
    EXPECT_EQ(local::reply_name(**a), "done");
    EXPECT_EQ(error_text(**b), "no");
    EXPECT_FALSE(*end);
  }
  {
    DaemonStatus big = status_numbered(3);
    // At least 40000 bytes of text, cut into pieces of 3000, so one reply is spread over 14 pieces
    // or more.
    big.skips.assign(400, std::string(100, 's'));
    const std::string line = *status_line(big);
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < line.size(); at += 3000) pieces.push_back(line.substr(at, 3000));
    Scripted server(socket, pieces);
    Result<Reply> reply = ask(kId, Request::of(Request::Op::Status), 5s);
    ASSERT_TRUE(reply) << error_of(reply);
    EXPECT_EQ(std::get<DaemonStatus>(reply->value), big);
  }
  {
    // The first 7 bytes end inside the first key, with no line feed. A stream that closes there
    // counts as unanswered rather than as a reply that cannot be decoded.
    Scripted server(socket, {done.substr(0, 7)});
    Result<Reply> reply = ask(kId, Request::of(Request::Op::Status), 5s);
    EXPECT_EQ(error_of(reply), kClosedUnanswered);
  }
  {
    Scripted server(socket, {"{\"reply\":\"nonsense\"}\n"});
    Result<Reply> reply = ask(kId, Request::of(Request::Op::Status), 5s);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), ErrorKind::Decode);
  }
  {
    // The client below is declared after the server and so closes first, which ends the held
    // connection before the server's destructor joins its thread.
    Scripted server(socket, {}, /*hold=*/true);
    Result<Client> client = Client::connect(kId);
    ASSERT_TRUE(client) << error_of(client);
    // For a socket, a zero timeout means waiting without limit, so zero is refused. The connection
    // stays usable afterwards.
    EXPECT_EQ(error_of(client->set_wait(0s)), "cannot set a 0 duration timeout");
    const auto began = Clock::now();
    ASSERT_TRUE(client->send(Request::of(Request::Op::Status)));
    Result<std::optional<Reply>> silent = client->next(2s);
    ASSERT_FALSE(silent);
    // EAGAIN is what a receive reports when its timeout runs out, which tells a silent server from
    // one that closed the connection.
    EXPECT_EQ(silent.error().code(), EAGAIN);
    EXPECT_GE(Clock::now() - began, 2s);
  }
}

TEST_F(LocalApi, ViewsOfTheListedRoots) {
  start();
  hub->publish(status_numbered(12));
  const std::string gone = tmp.path() + "/gone";
  const std::string other = tmp.path() + "/other";
  const std::string quiet = tmp.path() + "/quiet";
  const char* gone_id = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const char* other_id = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  const char* quiet_id = "cccccccccccccccccccccccccccccccc";
  fs::create_directories(other + "/.tovik");
  // The marker holds the first root's id while the list will say other_id, so the folder exists
  // but is not the root that was registered.
  put(other + "/.tovik/root-id", std::string(kId) + "\n");
  fs::create_directories(quiet + "/.tovik");
  put(quiet + "/.tovik/root-id", std::string(quiet_id) + "\n");
  // The views come back in this order, which the indexes below rely on: 0 the served root, 1 a
  // missing folder, 2 a folder with the wrong marker, 3 a root without a daemon.
  for (auto [path, id] : {std::pair{root, kId}, {gone, gone_id}, {other, other_id}, {quiet, quiet_id}})
    ASSERT_TRUE(registry::register_root_in(user, path, id, "https://s", 100));

  // Anyone listening for the roots that are not there would be asked.
  Scripted for_gone(user + "/aaaaaaaaaaaaaaaa.sock", {"{\"reply\":\"done\"}\n"});
  Scripted for_other(user + "/bbbbbbbbbbbbbbbb.sock", {"{\"reply\":\"done\"}\n"});

  Result<std::vector<RootView>> views = registry::views();
  ASSERT_TRUE(views) << error_of(views);
  ASSERT_EQ(views->size(), 4u);
  const std::vector<RootView>& v = *views;
  EXPECT_EQ(v[0].root.path, root);
  EXPECT_TRUE(v[0].present);
  ASSERT_TRUE(v[0].daemon);
  EXPECT_EQ(v[0].daemon->syncs, 12u);
  for (const RootView* absent : {&v[1], &v[2]}) {
    EXPECT_FALSE(absent->present) << absent->root.path;
    EXPECT_FALSE(absent->daemon) << absent->root.path;
  }
  EXPECT_TRUE(v[3].present);
  EXPECT_FALSE(v[3].daemon) << "no daemon, no lock held";
  // No connection was made, so a root is checked against its marker before its socket is tried.
  EXPECT_FALSE(for_gone.accepted());
  EXPECT_FALSE(for_other.accepted());

  // A daemon that holds its lock but does not answer: its status file.
  DaemonStatus from_file = status_numbered(31);
  // Number 31 differs from the 12 that the live daemon publishes, so the view below can have come
  // from nowhere but this file.
  put(quiet + "/.tovik/daemon.json", *local::status_file_text(from_file));
  // A separate process holds the lock, as a real daemon would. With it held the status file is
  // believed; the earlier view of this same root, with no lock held, had no daemon.
  testutil::Lingering holder([&] {
    Result<fsops::File> held = daemon::take_lock(quiet_id);
    return held && std::move(held).take().release() >= 0;  // kept until the child is killed
  });
  ASSERT_TRUE(holder.ready());
  {
    // Accepts the connection and reads the request but stays silent, so the view has to give up
    // waiting and turn to the status file. The accepted() check shows that the socket was tried
    // first.
    Scripted silent(user + "/cccccccccccccccc.sock", {}, /*hold=*/true);
    const RootView seen = registry::view(v[3].root);
    EXPECT_TRUE(seen.present);
    EXPECT_EQ(seen.daemon, std::optional<DaemonStatus>(from_file));
    EXPECT_TRUE(silent.accepted());
  }

  // The JSON form, as `status --all --json` prints it.
  Result<std::string> text = json::to_compact(v[2]);
  ASSERT_TRUE(text);
  // A missing daemon is written as null rather than left out, so the key is there for a reader in
  // either case.
  EXPECT_EQ(*text, "{\"root\":{\"path\":\"" + other + "\",\"root_id\":\"" + other_id +
                       "\",\"server\":\"https://s\",\"added\":100},\"present\":false,\"daemon\":null}");
  // Covers views with a daemon's status and views without one: each must come back from its JSON
  // unchanged.
  for (const RootView& each : v) EXPECT_EQ(json::read<RootView>(*json::to_compact(each)).take(), each);

  put(registry::file_path(user), "not a list");
  // A list that does not read is an error, so it cannot be mistaken for a user who has no roots.
  EXPECT_FALSE(registry::views());
}

}  // namespace
}  // namespace tovik::control
