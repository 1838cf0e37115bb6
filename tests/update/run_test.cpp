// The release feed and one run of the updater: reading feeds from files and
// from a loopback HTTPS server trusted through a test CA, the run's choice
// of feed, what it records, and the gates that hold a newer release back.
#include "engine/update/run.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "engine/daemon/protocol_gate.h"
#include "engine/daemon/registry.h"
#include "engine/state/root.h"
#include "engine/update/exe.h"
#include "engine/update/programs.h"
#include "protocol/update.h"
#include "protocol/update_signer.h"
#include "protocol/clock.h"
#include "protocol/version.h"
#include "server/server_testutil.h"
#include "testutil/closed_port.h"
#include "testutil/file_text.h"
#include "testutil/temp_dir.h"

namespace tovik::update {
namespace {

namespace fs = std::filesystem;
using testutil::closed_port;
using testutil::error_of;
using testutil::put;
using testutil::slurp;
using tovik::testing::release_text;
using tovik::testing::Signer;
using Kind = Outcome::Kind;

// A feed server on 127.0.0.1 over TLS, with a certificate of its own that
// only a test trusts.
class FeedServer {
 public:
  explicit FeedServer(const std::string& dir) : cert_(dir + "/cert.pem"), key_(dir + "/key.pem") {
    // The certificate is self-signed, so the same file serves as the server's certificate and as
    // the CA a test trusts. The address is given as a subjectAltName because clients match an IP
    // address against that entry.
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                            key_ + " -out " + cert_ + " >/dev/null 2>&1";
    // An exception, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    // Leads to /exact, so a fetch of /moved that follows the redirect ends with kFeedLimit bytes.
    server_->Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/exact"); });
    server_->Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // Exactly at the limit, which is still allowed; /over below has one byte more and is refused.
    server_->Get("/exact", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kFeedLimit, 'x'), "application/octet-stream");
    });
    server_->Get("/over", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kFeedLimit + 1, 'x'), "application/octet-stream");
    });
    server_->Get("/feed.json", [this](const httplib::Request&, httplib::Response& res) {
      // Handlers run on the server's threads while a test may call serve(), so both sides take the
      // lock around feed_.
      std::lock_guard lock(mutex_);
      res.set_content(feed_, "application/json");
    });
    // Binding comes before the thread starts, so port_ is set by the time url() is used. Listening
    // blocks, hence the thread, and the loop after it waits until requests are taken.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FeedServer() {
    // The order matters: listening returns once the server is stopped, so a join placed first
    // would wait forever.
    server_->stop();
    thread_.join();
  }

  std::string url(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  const std::string& ca() const { return cert_; }
  void serve(std::string feed) {
    std::lock_guard lock(mutex_);
    feed_ = std::move(feed);
  }

 private:
  std::string cert_, key_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string feed_;
};

// Collects a fetch's bytes.
Result<std::uint64_t> fetch_all(std::string_view source, std::string& into, const FetchHooks& hooks = {}) {
  // Expects `into` to be empty at the start, because the running total is compared with its size.
  // The total includes the block just handed over, so the block is appended before the check.
  return fetch(
      source, kFeedLimit,
      [&into](std::string_view block, std::uint64_t total) -> Result<void> {
        into.append(block);
        EXPECT_EQ(total, into.size());
        return ok();
      },
      hooks);
}

TEST(Fetch, FeedsOverHttpsAndFromFiles) {
  testutil::TempDir tmp;
  FeedServer server(tmp.path());
  const std::string file = tmp.path() + "/update.json";
  put(file, "{\"a\":1}");
  const std::string unreachable = "https://127.0.0.1:" + std::to_string(closed_port()) + "/feed.json";
  // Carries the path of the server's own certificate as the CA. Hooks left empty fall back to the
  // system's trust store.
  FetchHooks trusted{server.ca()};
  struct Case {
    std::string source;
    FetchHooks hooks;
    std::uint64_t size;   // of a fetch that succeeds
    std::string error;    // the whole error, or its start when it ends in ": "
  };
  const Case cases[] = {
      {server.url("/exact"), trusted, kFeedLimit, ""},
      {server.url("/moved"), trusted, kFeedLimit, ""},
      {server.url("/over"), trusted, 0, server.url("/over") + " is longer than the 1048576 bytes it may be"},
      {server.url("/missing"), trusted, 0, server.url("/missing") + " answered 404 Not Found"},
      {unreachable, trusted, 0, unreachable + ": cannot be reached: "},
      // The system's trust store alone does not know the test CA.
      {server.url("/exact"), {}, 0, server.url("/exact") + ": cannot be reached: "},
      {"file://" + file, {}, 7, ""},
      {file, {}, 7, ""},
      {tmp.path() + "/none.json", {}, 0, "open " + tmp.path() + "/none.json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::string body;
    Result<std::uint64_t> got = fetch_all(c.source, body, c.hooks);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(*got, c.size);
      EXPECT_EQ(body.size(), c.size);
    } else if (c.error.ends_with(": ")) {
      EXPECT_TRUE(error_of(got).starts_with(c.error)) << error_of(got);
      // Longer than the expected start, so a cause does follow the colon.
      EXPECT_GT(error_of(got).size(), c.error.size());
    } else {
      EXPECT_EQ(error_of(got), c.error);
    }
  }

  // A file one byte too long, and a sink that stops the fetch.
  put(file, std::string(kFeedLimit + 1, 'y'));
  std::string body;
  EXPECT_EQ(error_of(fetch_all(file, body)), file + " is longer than the 1048576 bytes it may be");
  // With 1048577 bytes in the file, the sink has already received the first 1048576 when the fetch
  // fails. A caller must therefore not treat what it collected as complete before it has seen the
  // result.
  EXPECT_EQ(body.size(), kFeedLimit);
  // An error from the sink ends the fetch and comes back with its text unchanged, without the
  // source's name in front.
  Result<std::uint64_t> stopped =
      fetch(file, kFeedLimit, [](std::string_view, std::uint64_t) -> Result<void> { return Error::other("full"); });
  EXPECT_EQ(error_of(stopped), "full");
}

// Each test's own user directory, feeds as files signed by a publisher,
// and the notes a run passes.
class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named here but not created. A test that writes settings itself makes it first.
    dir = tmp.path() + "/user";
    ::setenv("TOVIK_USER_DIR", dir.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TOVIK_USER_DIR"); }

  // A feed file holding `document`; its path.
  std::string feed(const std::string& name, const std::string& document) {
    const std::string path = tmp.path() + "/" + name;
    put(path, document);
    return path;
  }
  std::string good(const std::string& name, std::string_view version, std::uint32_t protocol = 1) {
    // Signed with the key that options() trusts, so such a feed passes the signature check and the
    // run goes on to look at the version.
    return feed(name, publisher.document(release_text(version, protocol)));
  }
  // By default a person asked and nothing may be installed, so a newer release ends as HeldBack
  // and no file of it is fetched.
  Options options(const std::string& feeds, bool asked = true, bool install = false) {
    Options o;
    o.feed = feeds;
    o.keys = {publisher.public_key()};
    o.asked = asked;
    o.install = install;
    return o;
  }
  // With no gate for servers and no hooks given, a run asks no server about protocols and trusts
  // what the system trusts.
  Result<Outcome> go(const Options& o, const ProtocolGate& servers = {}, const FetchHooks& hooks = {}) {
    RunContext context;
    context.servers = servers;
    context.fetch = hooks;
    return run(o, [this](const std::string& line) { notes.push_back(line); }, context);
  }
  State state() {
    Result<State> s = read_state();
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return s ? *s : State{};
  }
  std::string state_file() const { return dir + "/update-state.json"; }

  testutil::TempDir tmp;
  std::string dir;
  // A new key for each test, since the fixture is built anew. Another Signer has another key,
  // which is how a stranger's feed is made.
  Signer publisher;
  std::vector<std::string> notes;
};

TEST_F(Run, ATamperedFeedIsPassedOverForTheNextOne) {
  std::string tampered = publisher.document(release_text("0.1.22"));
  // The replacement has the same six characters in length, so the document still parses and what
  // fails is the signature over the changed text.
  tampered.replace(tampered.find("0.1.22"), 6, "0.1.23");
  const std::string first = feed("first.json", tampered);
  const std::string second = good("second.json", build_version());
  const std::int64_t before = clock::now_seconds();

  // Blanks around names and empty entries between commas are skipped: this list holds two feeds,
  // not four.
  Result<Outcome> got = go(options(" " + first + " ,, " + second + " "));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->kind, Kind::UpToDate);
  EXPECT_EQ(got->version, build_version());
  const std::string refusal = first +
                              " answered: the release is not signed by a key this build trusts (1 signature(s), "
                              "none good): nothing was installed";
  const Status& s = got->status;
  EXPECT_EQ(s.answered, second);
  // A feed that was passed over is still reported, although the run succeeded with the next one.
  EXPECT_EQ(s.unanswered, refusal);
  EXPECT_EQ(s.latest, std::string(build_version()));
  EXPECT_GE(s.checked, before);
  EXPECT_EQ(s.available, std::nullopt);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(state().status, s) << "what the run returns is what it recorded";
  EXPECT_TRUE(notes.empty());
}

TEST_F(Run, FeedsOverHttps) {
  FeedServer server(tmp.path());
  server.serve(publisher.document(release_text("0.1.22")));
  const std::string missing = server.url("/missing"), good = server.url("/feed.json");
  Result<Outcome> got = go(options(missing + "," + good), {}, FetchHooks{server.ca()});
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // 0.1.22 is newer than this build, and options() does not allow an install, so the release is
  // found but waits.
  EXPECT_EQ(got->kind, Kind::HeldBack);
  EXPECT_EQ(got->status.answered, good);
  EXPECT_EQ(got->status.unanswered, missing + " answered 404 Not Found");

  // Without the test CA the server is not believed.
  const std::string failed = error_of(go(options(good)));
  EXPECT_TRUE(failed.starts_with(good + ": cannot be reached: ")) << failed;
}

TEST_F(Run, FeedsThatAllFailAreRecordedAsTheError) {
  const std::string missing = tmp.path() + "/missing.json";
  // Signed correctly, but with a key the options do not name, so it is refused just as a tampered
  // feed is.
  const std::string stranger = feed("stranger.json", Signer().document(release_text("0.1.22")));
  const std::string failure = "open " + missing + ": ";
  const std::string second = "; " + stranger +
                             " answered: the release is not signed by a key this build trusts (1 signature(s), "
                             "none good): nothing was installed";

  Result<Outcome> got = go(options(missing + "," + stranger));
  const std::string text = error_of(got);
  // The failures are joined with "; " in the order of the feeds. The middle is left open because
  // it holds the system's words for a missing file.
  EXPECT_TRUE(text.starts_with(failure) && text.ends_with(second)) << text;
  State s = state();
  EXPECT_EQ(s.status.error, text);
  EXPECT_GE(s.status.error_since, clock::now_seconds() - 5);
  // A run in which no feed gave an answer does not count as a check, so the time stays at its
  // initial 0.
  EXPECT_EQ(s.status.checked, 0);

  // The same failure again keeps the time it was first seen.
  ASSERT_TRUE(change_state([](State& st) { st.status.error_since = 1000; }).ok());
  EXPECT_EQ(error_of(go(options(missing + "," + stranger))), text);
  // 1000 is far in the past, so had the run stamped the time again, the value would be plainly
  // different.
  EXPECT_EQ(state().status.error_since, 1000);
  // Another failure starts a new time.
  EXPECT_EQ(error_of(go(options(stranger))).find(stranger), 0u);
  // The text of the error changed, since one feed now fails instead of two, and that starts a new
  // time.
  EXPECT_GT(state().status.error_since, 1000);
  ASSERT_TRUE(change_state([](State& st) { st.status.error_since = 1000; }).ok());

  // A good run clears the error and leaves its time.
  ASSERT_TRUE(go(options(good("good.json", build_version()))).ok());
  s = state();
  EXPECT_EQ(s.status.error, std::nullopt);
  // The old time stays behind, so it says something about the present only while an error is set.
  EXPECT_EQ(s.status.error_since, 1000);
  EXPECT_GT(s.status.checked, 0);
}

TEST_F(Run, NoFeedOrNoKeyLeavesTheStateAlone) {
  for (const char* blank : {"", " , ,"}) {
    Result<Outcome> got = go(options(blank));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->kind, Kind::NoFeed);
    // Without a feed there is no version to report, and the field carries this fixed text instead.
    EXPECT_EQ(got->version, kNoFeed);
  }
  // Settings whose feed is only commas and blanks.
  fs::create_directories(dir);
  put(dir + "/update-settings.json", R"({"feed":" , "})");
  Options o = options("");
  // With no feed in the options the run reads the one in the settings, and a list of blanks and
  // commas counts as none there too.
  o.feed.reset();
  Result<Outcome> got = go(o);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->kind, Kind::NoFeed);

  // What follows expects a run with no key at all, which a build that has a key of its own cannot
  // show.
  if (!build_key().empty()) GTEST_SKIP() << "this build trusts a key of its own";
  const std::string one = good("one.json", "0.1.22"), two = good("two.json", "0.1.22");
  o = options(one + "," + two);
  // An entry made up of blanks and a comma is not a key, so the run stops before it fetches either
  // feed and names both in the message.
  o.keys = {" , "};
  EXPECT_EQ(error_of(go(o)), "no key to check " + one + ", " + two +
                                 "'s signature with: this build trusts none, and the settings name none");
  // None of the runs so far has written a state file: they ended before there was anything to
  // record.
  EXPECT_FALSE(fs::exists(state_file()));

  // The settings' keys stand in for the build's.
  put(dir + "/update-settings.json", R"({"keys":[")" + publisher.public_key() + R"("]})");
  // Emptied, so that the key comes from the settings just written and not from the options.
  o.keys.clear();
  got = go(o);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->kind, Kind::HeldBack);
}

TEST_F(Run, AnotherUpdateHoldsTheLock) {
  const std::string f = good("f.json", build_version());
  // Held by this test for as long as `other` keeps the file; emptying the optional further down
  // releases the lock.
  Result<std::optional<fsops::File>> other = lock_file(kUpdateLock, 0);
  ASSERT_TRUE(other.ok() && *other);

  Result<Outcome> got = go(options(f, /*asked=*/false));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // A run nobody asked for gives way at once instead of waiting, and leaves neither a state file
  // nor a note.
  EXPECT_EQ(got->kind, Kind::LockedOut);
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_TRUE(notes.empty());

  // A person waits for it, and is told so.
  std::promise<void> noted;
  // Calls run() directly instead of go(), because its notes must also fulfil the promise. A
  // promise can be fulfilled once, so a second note would throw.
  auto waiting = std::async(std::launch::async, [&] {
    RunContext context;
    return run(options(f), [&](const std::string& line) {
      notes.push_back(line);
      noted.set_value();
    }, context);
  });
  // The note shows that the other thread has reached the lock. The long limit matters only when
  // something is wrong.
  ASSERT_EQ(noted.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Still unfinished 200 ms after the note, so it is really waiting and did not just mention the
  // lock.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  *other = std::optional<fsops::File>();
  got = waiting.get();
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->kind, Kind::UpToDate);
  // Read after get(), when the other thread has finished writing to the vector.
  EXPECT_EQ(notes, std::vector<std::string>{"another update is running here; waiting for it to finish"});
}

TEST_F(Run, TheGatesInTheirOrder) {
  const std::string newer = good("newer.json", "0.1.22");
  // The release's file is not there: the install of a release that got
  // through the gates fails at its download, naming the program.
  const std::string in_place = "tovik is still " + std::string(build_version()) + ": open " + tmp.path() +
                               "/tovik-0.1.22: No such file or directory (os error 2)";
  fs::create_directories(dir);
  struct Case {
    const char* what;
    const char* settings;
    const char* rejected;
    Policy policy;
    // `asked` says whether a person started the run, and `install` whether it may go beyond
    // checking.
    bool asked, install;
    std::string waits;  // empty: it is installed
  };
  // Being taken back stops a run by the worker, but with `asked` set the same release gets past
  // that gate and waits just because `install` is false. Likewise a policy of off does not stop an
  // asked run that may install. With neither a rejection nor a restricting policy, the worker's
  // own run gets through.
  const Case cases[] = {
      {"taken back, found by the worker", "{}", "0.1.22", Policy::Auto, false, true,
       "0.1.22 was taken back on this device, so it is installed only when a person asks, `tovik update now`"},
      {"taken back, asked for", "{}", "0.1.22", Policy::Auto, true, false,
       "0.1.22 is not installed yet: `tovik update now` installs it"},
      {"checked only", "{}", nullptr, Policy::Auto, true, false, "0.1.22 is not installed yet: `tovik update now` installs it"},
      {"notify, found by the worker", R"({"policy":"notify"})", nullptr, Policy::Notify, false, true,
       "updates here are set to notify: `tovik update now` installs 0.1.22"},
      {"off, found by a nudged worker", R"({"policy":"off"})", nullptr, Policy::Off, true, true, ""},
      {"auto, found by the worker", "{}", nullptr, Policy::Auto, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    notes.clear();
    put(dir + "/update-settings.json", c.settings);
    // The state file lasts from case to case, so the rejection of an earlier case has to be
    // cleared before this one's is set.
    ASSERT_TRUE(change_state([&](State& s) {
                  s.status.rejected.clear();
                  if (c.rejected) s.status.rejected.push_back(c.rejected);
                }).ok());
    Result<Outcome> got = go(options(newer, c.asked, c.install));
    if (c.waits.empty()) {
      EXPECT_EQ(error_of(got), in_place);
      EXPECT_EQ(state().status.error, in_place);
      // The note is passed before the download is tried, so it is there although the install then
      // fails.
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_TRUE(notes[0].starts_with("tovik " + std::string(build_version()) + " -> 0.1.22: /")) << notes[0];
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->kind, Kind::HeldBack);
    EXPECT_EQ(got->version, "0.1.22");
    EXPECT_EQ(got->status.available, "0.1.22");
    // The reason goes into the status, which is recorded too, so it can still be read after the
    // run.
    EXPECT_EQ(got->status.waits, c.waits);
    EXPECT_EQ(got->status.policy, c.policy);
    EXPECT_EQ(state().status, got->status);
  }
}

TEST_F(Run, AReleaseOnAnotherProtocolWaitsForTheServers) {
  server::testing::LiveServer live;
  live.populate();
  fs::create_directories(dir);
  const std::string folder = tmp.path() + "/root";
  fs::create_directories(folder);
  root::InitSettings init;
  init.server = "http://127.0.0.1:" + std::to_string(live.port());
  init.ns = "photos";
  init.token = live.token("alice");
  init.device_name = "laptop";
  ASSERT_TRUE(root::init_root(folder, init).ok());
  // Both feeds offer the same version and differ in the protocol alone, so a difference in the
  // answers comes from the protocol gate.
  const std::string two = good("two.json", "0.1.22", 2);
  const std::string one = good("one.json", "0.1.22", 1);
  const std::string not_yet = "0.1.22 is not installed yet: `tovik update now` installs it";
  auto waits = [&](const Options& o) {
    // The gate given here asks the servers of the roots listed for this user. The reason it
    // returns ends up in `waits`.
    Result<Outcome> got = go(o, registry::protocol_reason);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    return got ? got->status.waits.value_or("") : std::string();
  };

  // No root is listed yet: no server can say.
  EXPECT_EQ(waits(options(two)), "0.1.22 speaks protocol 2, and this device's servers are not all known to: no "
                                 "root of this user is here to ask its server. It is installed once they are");
  Result<std::string> id = root::read_root_id(folder);
  ASSERT_TRUE(id.ok());
  // Initializing the root did not list it. Once it is listed, its server is asked, and it answers
  // that it speaks protocol 1, which is not enough for a release on 2.
  ASSERT_TRUE(registry::register_root_in(dir, folder, *id, init.server, 1700000000).ok());
  EXPECT_EQ(waits(options(two)), "0.1.22 speaks protocol 2, and this device's servers are not all known to: " +
                                     init.server + " speaks protocol 1. It is installed once they are");
  Options any = options(two);
  // Skips the question to the servers but not the gates after it: the release still waits, now
  // because options() allows no install.
  any.any_protocol = true;
  EXPECT_EQ(waits(any), not_yet);
  EXPECT_EQ(waits(options(one)), not_yet) << "this build's protocol needs no asking";

  // A listed root whose server is gone.
  live.stop();
  // A server that gives no answer holds the release back just like one that speaks an older
  // protocol; silence is not taken as consent.
  const std::string gone = waits(options(two));
  EXPECT_TRUE(gone.starts_with("0.1.22 speaks protocol 2, and this device's servers are not all known to: " +
                               init.server + " cannot be asked: "))
      << gone;
}

TEST_F(Run, TheFilesOfARelease) {
  const std::string platform(protocol::update::build_platform());
  const std::string sha(64, 'a');
  auto file = [&](const std::string& program, const std::string& on, const std::string& form) {
    // The url is a mere "x" because these runs do not install, so it is not fetched.
    return R"({"program":")" + program + R"(","platform":")" + on + R"(","form":")" + form +
           R"(","url":"x","size":1,"sha256":")" + sha + R"("})";
  };
  struct Case {
    const char* what;
    std::string files;
    std::string note;   // the note passed, or empty
    // "up to date" is a marker for the branch below and not the text of an error.
    std::string error;  // empty: held back as not installed yet
  };
  // A file has to match by program and platform before its form matters. In the last case the
  // linux-other entry is passed over and the binary for this platform is taken, so the app after
  // it does no harm. A match in the wrong form alone is an error, while no match at all leaves the
  // device up to date with a note.
  const Case cases[] = {
      {"nothing for this platform", "[" + file("tovik", "macos-universal", "binary") + "]",
       "0.1.22 has no tovik for " + platform + ": nothing here is updated by it", "up to date"},
      {"only a tray", "[" + file("tovik-tray", platform, "binary") + "]",
       "0.1.22 has no tovik for " + platform + ": nothing here is updated by it", "up to date"},
      {"another form", "[" + file("tovik", platform, "app") + "]", "",
       "0.1.22 has tovik as app, and here it is installed as binary"},
      {"the first that fits", "[" + file("tovik", "linux-other", "app") + "," + file("tovik", platform, "binary") +
       "," + file("tovik", platform, "app") + "]", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    notes.clear();
    const std::string f = feed("files.json", publisher.document(release_text("0.1.22", 1, c.files)));
    Result<Outcome> got = go(options(f));
    if (c.error == "up to date") {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(got->kind, Kind::UpToDate);
      EXPECT_EQ(got->status.available, std::nullopt);
    } else if (!c.error.empty()) {
      EXPECT_EQ(error_of(got), c.error);
      EXPECT_EQ(state().status.error, c.error);
      // The latest version is recorded even though the run failed, because the failure came after
      // the feed's answer.
      EXPECT_EQ(state().status.latest, "0.1.22") << "the feed did answer";
    } else {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(got->kind, Kind::HeldBack);
    }
    // Compared as a whole, so a case that expects no note also fails on an unexpected one.
    EXPECT_EQ(notes, c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note});
  }
}

// A version, or the error in its place.
std::string text_of(const Result<std::string>& r) { return r ? *r : "error: " + r.error().to_string(); }

// A script that stands for a program asked for its version.
std::string script(const std::string& dir, const std::string& name, const std::string& body) {
  // The file needs its execute bit and the first line naming the shell, because it is started as a
  // program of its own.
  const std::string path = dir + "/" + name;
  put(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(Programs, ThisExecutableAndTheVersionsProgramsSay) {
  Result<std::vector<Program>> here = programs();
  ASSERT_TRUE(here.ok()) << here.error().to_string();
  ASSERT_EQ(here->size(), 1u) << "no tray beside the test program";
  // The name is fixed as tovik, although the running executable is this test program under another
  // file name.
  EXPECT_EQ((*here)[0].name, "tovik");
  EXPECT_EQ((*here)[0].path, *exe_path());
  EXPECT_EQ((*here)[0].form, Form::Binary);
  EXPECT_EQ(text_of(installed_version((*here)[0])), build_version());

  testutil::TempDir tmp;
  // The version is read from the first line with the blanks and the carriage return around it
  // removed; the second line is ignored.
  const std::string good = script(tmp.path(), "good", "echo '  tovik-tray 0.1.20 \r'; echo more");
  // The right text does not help if the exit status is not 0.
  const std::string failing = script(tmp.path(), "failing", "echo 'tovik-tray 0.1.20'; exit 1");
  const std::string other = script(tmp.path(), "other", "echo 'tovik 0.1.20'");
  const std::string bad = script(tmp.path(), "bad", "echo 'tovik-tray soon'");
  EXPECT_EQ(text_of(program_version(good, "tovik-tray")), "0.1.20");
  EXPECT_EQ(text_of(installed_version(Program{good, good, "tovik-tray", Form::Binary})), "0.1.20");
  EXPECT_EQ(error_of(program_version(failing, "tovik-tray")),
            failing + " --version said tovik-tray 0.1.20 and exit status 1, not `tovik-tray <version>`");
  EXPECT_EQ(error_of(program_version(other, "tovik-tray")),
            other + " --version said tovik 0.1.20 and exit status 0, not `tovik-tray <version>`");
  EXPECT_EQ(error_of(program_version(bad, "tovik-tray")),
            bad + " --version said tovik-tray soon and exit status 0, not `tovik-tray <version>`");
  EXPECT_TRUE(error_of(program_version(tmp.path() + "/none", "tovik-tray"))
                  .starts_with("run " + tmp.path() + "/none --version: "));

  // Both outputs whole, however much is written; a child past its limit
  // is killed.
  Result<ChildOutput> big = wait_child({"sh", "-c", "head -c 300000 /dev/zero; echo oops >&2; exit 3"}, 60);
  ASSERT_TRUE(big.ok()) << big.error().to_string();
  EXPECT_EQ(big->out.size(), 300000u);
  EXPECT_EQ(big->err, "oops\n");
  EXPECT_EQ(big->status_text(), "exit status 3");
  // The child would run for 30 seconds, so the error comes from the limit of one second.
  EXPECT_EQ(error_of(wait_child({"sleep", "30"}, 1)), "did not finish within 1 s");

  EXPECT_EQ(bundle_of("/Applications/Tovik.app/Contents/MacOS/tovik"), "/Applications/Tovik.app");
  EXPECT_EQ(bundle_of("/usr/local/bin/tovik"), std::nullopt);
  // The folder above Contents/MacOS must itself end in .app: /x does not, so this is no bundle
  // despite the familiar layout.
  EXPECT_EQ(bundle_of("/x/Contents/MacOS/tovik"), std::nullopt);
}

}  // namespace
}  // namespace tovik::update
