// The tovik-server binary as a user and an operator run it: the admin
// commands, serve with its address line and a clean stop on SIGTERM, and a
// SIGKILL in the middle of a stream of commits and uploads.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "protocol/tree.h"
#include "e2e/e2e_testutil.h"
#include "server_testutil.h"

namespace tovik::server::testing {
namespace {

using e2e::Ran;

// Runs the server binary in child processes on temporary data folders and judges it by exit codes,
// output, file modes and HTTP replies. Short admin runs prepare users, folders and grants, and
// Served then keeps a serve process alive until a test signals it. The SIGKILL tests record from
// client threads what was sent and acknowledged, kill the server while those threads still run,
// join them, and start a second Served on the same folder to compare its answers with the records.
Ran run(const std::vector<std::string>& args) { return e2e::run(e2e::kServer, args); }

// A running `serve`, with the port from its first line.
struct Served {
  // Positive while the child still has to be reaped; stop sets it back to -1.
  pid_t pid = -1;
  // Filled in by spawn and owned by this struct; stop closes both.
  int out = -1, err = -1;
  // Stays 0 when the first line does not hold the expected loopback url, so tests check for a port
  // above 0 before they connect.
  int port = 0;
  std::string line;

  // Listening on port 0 lets the system pick a free port, so servers of parallel or successive
  // tests do not collide.
  Served(const std::string& data) {
    pid = e2e::spawn(e2e::kServer, {"serve", "--data", data, "--listen", "127.0.0.1:0"}, {}, {}, &out, &err);
    const std::string url = testutil::listening_url(out, line);
    const std::string prefix = "http://127.0.0.1:";
    // rfind from position 0 is a starts-with test; a url ending in ":40123" then leaves "40123" to
    // parse.
    if (url.rfind(prefix, 0) == 0) port = std::stoi(url.substr(prefix.size()));
  }
  // Sends the signal, then blocks until the child is reaped. Call it at most once per server:
  // afterwards pid is -1, which kill takes to mean every process it may signal.
  int stop(int sig) {
    ::kill(pid, sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
    ::close(err);
    pid = -1;
    // Death by a signal comes back negative, so SIGKILL gives -9 and cannot be confused with an
    // exit code, which is 0 or more.
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WEXITSTATUS(status);
  }
  // Covers a test that returns early from a failed ASSERT: the child is killed and reaped and does
  // not outlive the test.
  ~Served() {
    if (pid > 0) stop(SIGKILL);
  }
};

TEST(Binary, AdminCommands) {
  TempDir dir;
  const std::string data = dir.path() + "/data";
  Ran r = run({"add-user", "--data", data, "alice"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string token = e2e::trimmed(r.out);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(r.out, token + "\n") << "one line on stdout";
  struct stat st;
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(run({"add-folder", "--data", data, "photos"}).code, 0);
  EXPECT_EQ(run({"grant", "--data", data, "alice", "photos", "manage"}).code, 0);
  EXPECT_EQ(run({"revoke", "--data", data, "alice", "photos"}).code, 0);
  // Granting again after the revoke must work, and alice and photos must exist for the refusals
  // below.
  EXPECT_EQ(run({"grant", "--data", data, "alice", "photos", "write"}).code, 0);

  struct Case {
    std::vector<std::string> args;
    int code;
    // A part of the expected stderr text, not the whole of it.
    std::string err;
  };
  // Code 2 marks arguments that are wrong in themselves, code 1 well-formed requests that the
  // stored data refuses. The bob and music rows each get one name wrong, so each shows its own
  // lookup failing.
  const std::vector<Case> cases = {
      {{"add-user", "--data", data, "alice"}, 1, "user alice already exists"},
      {{"add-folder", "--data", data, "photos"}, 1, "folder photos already exists"},
      {{"add-folder", "--data", data, "../etc"}, 2, "../etc is not a usable name"},
      {{"add-folder", "--data", data, ".."}, 2, ".. is not a usable name"},
      {{"add-user", "--data", data, "a/b"}, 2, "a/b is not a usable name"},
      {{"grant", "--data", data, "alice", "photos", "admin"}, 2, "admin is not an access level"},
      {{"grant", "--data", data, "bob", "photos", "read"}, 1, "there is no user bob"},
      {{"grant", "--data", data, "alice", "music", "read"}, 1, "there is no folder music"},
      {{"add-user", "alice"}, 2, "needs --data DIR"},
      {{"launch", "--data", data}, 2, "unknown command launch"},
      {{"serve", "--data", data}, 2, "needs --listen"},
      {{"serve", "--data", data, "--listen", "127.0.0.1"}, 2, "is not HOST:PORT"},
  };
  for (const Case& c : cases) {
    Ran got = run(c.args);
    EXPECT_EQ(got.code, c.code) << c.args[0] << ": " << got.err;
    EXPECT_NE(got.err.find(c.err), std::string::npos) << got.err;
    // Stdout stays empty on failure, so a caller that captures a token from it gets nothing rather
    // than an error text.
    EXPECT_EQ(got.out, "");
  }
}

// The data folder holds every folder's content and the token digests: what
// the server makes is private whatever the umask, and a folder others may
// read is refused with how to mend it.
TEST(Binary, TheDataIsPrivate) {
  TempDir dir;
  const std::string data = dir.path() + "/data";
  // A child inherits the umask, and 0 masks nothing, so any private mode found below was set by
  // the server itself. It is restored right after the run because it belongs to the whole test
  // process.
  const mode_t was = ::umask(0);
  Ran r = run({"add-user", "--data", data, "alice"});
  ::umask(was);
  ASSERT_EQ(r.code, 0) << r.err;
  struct stat st;
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"/server.sqlite", "/chunks"}) {
    ASSERT_EQ(::stat((data + f).c_str(), &st), 0) << f;
    // Looks at the group and other bits alone, so 0600 on a file and 0700 on a folder both pass.
    EXPECT_EQ(st.st_mode & 077, 0u) << f;
  }
  // 0755 lets others read the folder, which the next command must refuse even though it would
  // otherwise succeed.
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  r = run({"add-folder", "--data", data, "photos"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("chmod 700 " + data), std::string::npos) << r.err;
}

TEST(Binary, ServesAndStopsOnSigterm) {
  TempDir dir;
  const std::string data = dir.path() + "/data";
  const std::string token = e2e::trimmed(run({"add-user", "--data", data, "alice"}).out);
  ASSERT_EQ(run({"add-folder", "--data", data, "photos"}).code, 0);
  ASSERT_EQ(run({"grant", "--data", data, "alice", "photos", "write"}).code, 0);
  Served s(data);
  ASSERT_GT(s.port, 0) << s.line;
  EXPECT_EQ(s.line, "listening on http://127.0.0.1:" + std::to_string(s.port) + "\n");

  // A second server on the same data folder is refused.
  Ran second = run({"serve", "--data", data, "--listen", "127.0.0.1:0"});
  // The second server also asked for port 0, so a port clash cannot be what stops it.
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("already serving"), std::string::npos) << second.err;

  httplib::Client cli("127.0.0.1", s.port);
  cli.set_bearer_token_auth(token.c_str());
  // A long poll in flight does not hold the stop up.
  std::thread poll([&] { (void)cli.Get("/v1/ns/photos/changes?after=0&limit=0&wait=60"); });
  // Uses a client of its own because cli is busy in the poll thread.
  auto res = httplib::Client("127.0.0.1", s.port).Get("/v1/ns/photos/info", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Gives the poll time to reach the server before the signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.stop(SIGTERM), 0);
  // The poll asked to wait 60 seconds, so an end within 10 shows that the stop did not wait it
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  poll.join();
}

// Strangers trickling headers and a user trickling a body do not hold the
// stop up: the process ends within seconds and frees the data folder for the
// next server.
TEST(Binary, StopsWhileClientsTrickle) {
  TempDir dir;
  const std::string data = dir.path() + "/data";
  const std::string token = e2e::trimmed(run({"add-user", "--data", data, "alice"}).out);
  ASSERT_EQ(run({"add-folder", "--data", data, "photos"}).code, 0);
  ASSERT_EQ(run({"grant", "--data", data, "alice", "photos", "write"}).code, 0);
  std::optional<Served> s(std::in_place, data);
  ASSERT_GT(s->port, 0) << s->line;
  std::vector<RawConn> conns;
  for (int i = 0; i < 20; ++i) {
    conns.emplace_back(s->port);
    ASSERT_TRUE(conns.back().ok());
    // No blank line follows, so the server keeps waiting for the rest of the headers.
    conns.back().send("GET /v1/me HTTP/1.1\r\nX-Slow: ");
  }
  conns.emplace_back(s->port);
  // Promises 1,000,000 bytes and sends 3. At one byte every 100 ms the rest would take more than a
  // day, so the body cannot complete during the test.
  conns.back().send("POST /v1/ns/photos/chunks/upload HTTP/1.1\r\nAuthorization: Bearer " + token +
                    "\r\nContent-Length: 1000000\r\n\r\nabc");
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      // The result of send is ignored: once the server has closed a connection it returns false,
      // and the loop goes on with the others.
      for (RawConn& c : conns) c.send("z");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  // The checks up to the join are EXPECT, since a return with the thread still joinable would
  // terminate the whole test process.
  EXPECT_EQ(s->stop(SIGTERM), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  done = true;
  trickle.join();
  s.reset();
  // Getting a port shows that the first server's hold on the data folder ended with its process.
  Served again(data);
  EXPECT_GT(again.port, 0) << again.line;
}

// A data folder with the folder photos and the user bob, who may write it;
// bob's token, or "" when the admin commands failed.
std::string bob_writes_photos(const std::string& data) {
  const std::string token = e2e::trimmed(run({"add-user", "--data", data, "bob"}).out);
  // add-user needs no check here: when it fails it prints nothing on stdout, and the token
  // returned is then empty.
  if (run({"add-folder", "--data", data, "photos"}).code != 0 ||
      run({"grant", "--data", data, "bob", "photos", "write"}).code != 0)
    return {};
  return token;
}

// Commits and uploads stream in until the server is killed; after a restart
// every acknowledged commit and chunk is there, nothing else but whole
// commits that were sent, and the journal replays.
TEST(Binary, NothingAcknowledgedIsLostToSigkill) {
  TempDir dir;
  const std::string data = dir.path() + "/data";
  const std::string token = bob_writes_photos(data);
  ASSERT_FALSE(token.empty());

  // Guards the four records below while both client threads run; after the joins they are read
  // without it.
  std::mutex mu;
  std::map<OpId, CommitRequest> sent;        // every commit sent
  std::map<OpId, std::uint64_t> acked;       // and those answered
  std::vector<Hash> stored;                  // chunks acknowledged by uploads
  std::optional<CommitRequest> unanswered;   // the commit the kill cut off
  {
    Served s(data);
    ASSERT_GT(s.port, 0);
    std::atomic<bool> dead{false};
    auto committer = std::thread([&] {
      httplib::Client cli("127.0.0.1", s.port);
      cli.set_bearer_token_auth(token.c_str());
      ObjectId dir_id = ObjectId::random();
      bool made_dir = false;
      for (int i = 0; !dead; ++i) {
        // The random id makes each content new, so every round uploads a chunk and a manifest not
        // sent before.
        FileData f({"content " + std::to_string(i) + " " + ObjectId::random().to_string()});
        auto up = cli.Post("/v1/ns/photos/chunks/upload", f.frames(), "application/octet-stream");
        if (!up || up->status != 200) break;
        std::vector<Op> ops;
        // The first commit carries three ops and later ones two, so a commit cut in half would
        // show in the replay.
        if (!made_dir) ops.push_back(create(dir_id, kRootId, "d"));
        ops.push_back(create(ObjectId::random(), dir_id, "f" + std::to_string(i), f.content()));
        ops.push_back(create(ObjectId::random(), dir_id, "g" + std::to_string(i), f.content()));
        CommitRequest c = commit_of(ops);
        {
          std::lock_guard lock(mu);
          // Recorded before the request goes out: the server may journal the commit and die before
          // it answers, and the replay would then meet an op id missing from sent.
          sent[c.op_id] = c;
          unanswered = c;
        }
        auto res = cli.Post("/v1/ns/photos/commit", wire::to_json(c), "application/json");
        // Leaves unanswered set, which is how the commit in flight at the kill is kept for sending
        // again.
        if (!res) break;
        auto r = wire::read_commit_response(res->body);
        ASSERT_TRUE(r && std::holds_alternative<Committed>(r->value)) << res->body;
        std::lock_guard lock(mu);
        acked[c.op_id] = std::get<Committed>(r->value).seq;
        unanswered.reset();
        made_dir = true;
      }
    });
    auto uploader = std::thread([&] {
      httplib::Client cli("127.0.0.1", s.port);
      cli.set_bearer_token_auth(token.c_str());
      for (int i = 0; !dead; ++i) {
        std::vector<std::uint8_t> batch;
        std::vector<Hash> hashes;
        for (int k = 0; k < 4; ++k) {
          // 16 KiB of one letter plus a random id, so no two chunks share a hash.
          std::string body(16 << 10, static_cast<char>('a' + k));
          body += ObjectId::random().to_string();
          hashes.push_back(Hash::of(body));
          wire::write_frame(batch, hashes.back(), bytes_of(body));
        }
        auto res = cli.Post("/v1/ns/photos/chunks/upload",
                            std::string(batch.begin(), batch.end()), "application/octet-stream");
        if (!res || res->status != 200) break;
        std::lock_guard lock(mu);
        // Only a batch answered with 200 is recorded; the one the kill interrupts carries no
        // promise.
        stored.insert(stored.end(), hashes.begin(), hashes.end());
      }
    });
    // Kill once both streams are well under way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // On a timeout the loop just ends, and the size checks after the joins report the failure.
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mu);
        if (acked.size() >= 5 && stored.size() >= 3 * 4) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The kill comes before dead is set, so that it hits running streams; the other way round the
    // threads could finish their requests and stop first.
    EXPECT_EQ(s.stop(SIGKILL), -SIGKILL);
    dead = true;
    committer.join();
    uploader.join();
  }
  ASSERT_GE(acked.size(), 5u) << "the stream ran before the kill";
  ASSERT_GE(stored.size(), 12u);

  Served s(data);
  ASSERT_GT(s.port, 0) << s.line;
  httplib::Client cli("127.0.0.1", s.port);
  cli.set_bearer_token_auth(token.c_str());
  Tree tree;
  std::uint64_t expect_seq = 0;
  // Pages through the journal: each request asks for what follows the last sequence number seen,
  // until a page comes back empty.
  for (std::uint64_t after = 0;;) {
    auto res = cli.Get("/v1/ns/photos/changes?after=" + std::to_string(after));
    ASSERT_TRUE(res);
    auto page = wire::read_changes(res->body);
    ASSERT_TRUE(page) << res->body;
    if (page->changes.empty()) break;
    for (const Change& ch : page->changes) {
      // Numbers must run 1, 2, 3 without a gap, across page borders too.
      EXPECT_EQ(ch.seq, ++expect_seq);
      ASSERT_TRUE(sent.count(ch.op_id)) << "only commits that were sent";
      EXPECT_EQ(ch.ops, sent[ch.op_id].ops) << "whole commits only";
      // A commit may be in the journal without having been acknowledged, when the kill fell
      // between writing and answering; it has no number to compare.
      if (acked.count(ch.op_id)) {
        EXPECT_EQ(acked[ch.op_id], ch.seq);
      }
      for (const Op& op : ch.ops) ASSERT_FALSE(tree.apply(op)) << "the journal replays";
      after = ch.seq;
    }
  }
  std::size_t found = 0;
  // As the numbers have no gaps, one past the last is lost: if the journal ends at 7, a commit
  // acknowledged as 8 is not counted.
  for (auto& [id, seq] : acked) found += seq <= expect_seq;
  EXPECT_EQ(found, acked.size()) << "every acknowledged commit is there";

  HashList ask{stored};
  auto res = cli.Post("/v1/ns/photos/chunks/missing", wire::to_json(ask), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(wire::read_hash_list(res->body)->hashes.size(), 0u) << "every acknowledged chunk is there";
  // Every stored chunk file is whole.
  HashList some{{stored.front(), stored.back()}};
  res = cli.Post("/v1/ns/photos/chunks/download", wire::to_json(some), "application/json");
  ASSERT_TRUE(res);
  EXPECT_TRUE(wire::read_frames(std::string_view(res->body)));

  // The commit the kill cut off is taken once when sent again.
  if (unanswered) {
    // The server may or may not have journalled it before dying, so the first send can be new or a
    // repeat. The second is surely a repeat, and both must be answered as committed.
    for (int i = 0; i < 2; ++i) {
      res = cli.Post("/v1/ns/photos/commit", wire::to_json(*unanswered), "application/json");
      ASSERT_TRUE(res);
      auto r = wire::read_commit_response(res->body);
      ASSERT_TRUE(r && std::holds_alternative<Committed>(r->value)) << res->body;
    }
  }
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// Large uploads stream in until the server is killed, most likely while it
// writes a pack: after a restart every acknowledged chunk reads back whole,
// and every pack left in the folder is one the index names (the unfinished
// one is gone).
TEST(Binary, AKillMidPackLosesNoAcknowledgedChunk) {
  TempDir dir;
  const std::string data = dir.path() + "/data";
  const std::string token = bob_writes_photos(data);
  ASSERT_FALSE(token.empty());

  std::mutex mu;
  std::vector<Hash> stored;
  // The contents of up to 64 acknowledged chunks, kept for a byte comparison; the rest are checked
  // by hash alone, which keeps memory small.
  std::map<Hash, std::string> bodies;
  {
    Served s(data);
    ASSERT_GT(s.port, 0);
    std::atomic<bool> dead{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> uploaders;
    for (int t = 0; t < 2; ++t)
      uploaders.emplace_back([&] {
        httplib::Client cli("127.0.0.1", s.port);
        cli.set_bearer_token_auth(token.c_str());
        while (!dead) {
          std::vector<std::uint8_t> batch;
          std::vector<std::pair<Hash, std::string>> mine;
          // 96 chunks of 96 KiB make about 9 MiB per request, so the server spends much of its
          // time taking in and writing data.
          for (int k = 0; k < 96; ++k) {
            std::string body(96 << 10, static_cast<char>('a' + k % 26));
            body += ObjectId::random().to_string();
            mine.emplace_back(Hash::of(body), body);
            wire::write_frame(batch, mine.back().first, bytes_of(body));
          }
          auto res = cli.Post("/v1/ns/photos/chunks/upload",
                              std::string(batch.begin(), batch.end()), "application/octet-stream");
          if (!res || res->status != 200) break;
          std::lock_guard lock(mu);
          for (auto& [h, b] : mine) {
            stored.push_back(h);
            if (bodies.size() < 64) bodies.emplace(h, std::move(b));
          }
          // Raised after the hashes are stored, so three answers mean at least 3 * 96 = 288
          // hashes, the number asserted after the joins.
          ++answered;
        }
      });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answered < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(s.stop(SIGKILL), -SIGKILL);
    dead = true;
    for (auto& t : uploaders) t.join();
  }
  ASSERT_GE(stored.size(), 3u * 96);

  Served s(data);
  ASSERT_GT(s.port, 0) << s.line;
  httplib::Client cli("127.0.0.1", s.port);
  cli.set_bearer_token_auth(token.c_str());
  auto res = cli.Post("/v1/ns/photos/chunks/missing", wire::to_json(HashList{stored}),
                      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(wire::read_hash_list(res->body)->hashes.size(), 0u) << "every acknowledged chunk is there";
  HashList some;
  for (const auto& [h, b] : bodies) some.hashes.push_back(h);
  res = cli.Post("/v1/ns/photos/chunks/download", wire::to_json(some), "application/json");
  ASSERT_TRUE(res);
  auto frames = wire::read_frames(std::string_view(res->body));
  ASSERT_TRUE(frames);
  // Together with the lookup by hash below, this catches a chunk left out of the reply.
  ASSERT_EQ(frames->size(), some.hashes.size());
  for (const wire::Frame& f : *frames)
    EXPECT_EQ(std::string(f.body.begin(), f.body.end()), bodies[f.hash]);

  // Compared as whole sets: an extra file is a leftover of the kill, an extra row is a pack that
  // was lost.
  std::set<std::string> indexed, on_disk;
  {
    sqlite3* db = nullptr;
    // Opened read-only because the restarted server is still running on this database.
    ASSERT_EQ(sqlite3_open_v2((data + "/server.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT id FROM packs", -1, &st, nullptr), SQLITE_OK);
    // A row with id 12 stands for the file "12.pack".
    while (sqlite3_step(st) == SQLITE_ROW)
      indexed.insert(std::to_string(sqlite3_column_int64(st, 0)) + ".pack");
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  for (const auto& e : std::filesystem::directory_iterator(data + "/chunks/packs"))
    on_disk.insert(e.path().filename().string());
  EXPECT_EQ(on_disk, indexed);
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace tovik::server::testing
