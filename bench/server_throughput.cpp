// tovik-server over loopback HTTP: commits (operations a second), paging
// through a journal of 100,000 entries, and uploading and downloading 64 MiB
// batches of chunks. Each figure stands beside its floor measured in the same
// run: a bare SQLite loop writing or reading the same rows with the same
// settings, and the same chunk bytes written durably (write, fsync, rename)
// or read back as plain files.
//
// The same figures again with 300 strangers trickling request headers at the
// server (ratio to the quiet run), and the server's peak memory above idle
// while connections without a token flood it with endless request lines,
// endless headers and bodies sent after their refusal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <httplib.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "server_bench_util.h"
#include "protocol/manifest.h"
#include "protocol/ops_json.h"
#include "protocol/wire_api.h"
#include "server/admin.h"
#include "server/http.h"
#include "server/service.h"

using namespace tovik;
using namespace tovik::server;

namespace {

// Object and revision ids are drawn at random on each call, so two creates never name the same
// object by design; only the file name and the modification time depend on i. A caller that needs
// distinct names under one parent must pass a distinct i each time.
Op file_create(const ObjectId& parent, int i, const Hash& manifest) {
  Op::Create c;
  c.object = ObjectId::random();
  c.revision = RevisionId::random();
  c.body.content = Content::file(0, manifest);  // the empty file
  c.body.metadata.mode = 0644;
  c.body.metadata.mtime = {1700000000 + i, 123456789};
  c.body.metadata.owner = Owner{501, 20, std::string("someone"), std::string("staff")};
  c.link = Link(parent, Name::trusted("file-" + std::to_string(i) + ".txt"));
  return Op(std::move(c));
}

// Ends the run on a failed request, with what the server said.
[[noreturn]] void die(const char* what, const httplib::Result& res) {
  // A false result means no response arrived at all, so only the client's own error can be
  // printed. Otherwise the status and the full body size are shown, with at most the first 200
  // bytes of the body.
  if (!res) {
    std::fprintf(stderr, "bench_server_throughput: %s: %s\n", what, httplib::to_string(res.error()).c_str());
  } else {
    std::fprintf(stderr, "bench_server_throughput: %s: status %d, %zu bytes: %.200s\n", what, res->status,
                 res->body.size(), res->body.c_str());
  }
  // Leaves at once, without running exit handlers or static destructors, because the server thread
  // and perhaps the trickling thread are still running when a request fails.
  std::_Exit(1);
}

// For statements whose rows nobody needs; sql may hold several statements separated by semicolons.
// The first failure ends the process, so callers need no error path.
void exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", msg ? msg : "?");
    std::exit(1);
  }
}

// The bare loop: the journal's own row shape in a table of its own database,
// with the server's settings.
sqlite3* bare_db(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // With a write-ahead log and synchronous=FULL, SQLite syncs the log at each commit, so each
  // transaction of the bare loop is paid for in full. The caller owns the returned handle and
  // closes it.
  exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
           "CREATE TABLE j(folder INTEGER, seq INTEGER, op_id BLOB, device BLOB, device_name TEXT,"
           " time INTEGER, user TEXT, ops TEXT, PRIMARY KEY(folder, seq))");
  return db;
}

// Writes the sequence numbers from up to from + count - 1, all with the same ops text. It opens no
// transaction of its own: without a BEGIN and COMMIT around the call, each row would be a commit
// by itself. The table name is spliced into the text because SQL parameters cannot stand for
// names, and the table must have the eight columns listed.
void insert_rows(sqlite3* db, const char* table, std::int64_t folder, std::int64_t from,
                 std::int64_t count, const std::string& ops) {
  sqlite3_stmt* st = nullptr;
  const std::string sql = std::string("INSERT INTO ") + table +
                          "(folder, seq, op_id, device, device_name, time, user, ops) "
                          "VALUES(?, ?, ?, ?, 'laptop', 1700000000, 'bob', ?)";
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  const OpId op = OpId::random();
  const DeviceId dev = DeviceId::random();
  for (std::int64_t seq = from; seq < from + count; ++seq) {
    OpId id = op;
    // The first eight bytes of the id are overwritten with the sequence number and the rest stays
    // random, so each row gets its own op_id without drawing new random bytes.
    std::memcpy(id.bytes().data(), &seq, sizeof seq);
    sqlite3_bind_int64(st, 1, folder);
    sqlite3_bind_int64(st, 2, seq);
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying. That holds here because id
    // lives until the end of this pass, after the step, and dev and ops outlive the loop.
    sqlite3_bind_blob(st, 3, id.bytes().data(), 16, SQLITE_STATIC);
    sqlite3_bind_blob(st, 4, dev.bytes().data(), 16, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, ops.data(), static_cast<int>(ops.size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) {
      std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    // A statement that has been stepped must be reset before new values can be bound to it for the
    // next row.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

// Fills the chunks from one xorshift generator whose state runs on from chunk to chunk, so they
// differ from each other, while the same seed gives the same bytes again. Bytes are written eight
// at a time; a size that is not a multiple of 8 would end in zeros.
std::vector<std::string> random_chunks(int n, std::size_t size, std::uint64_t seed) {
  std::vector<std::string> out;
  // Xorshift never leaves the state zero, so the lowest bit is set to rule it out. The seeds of
  // rounds 0 and 1 still differ after this: they end in hex 15 and 17.
  std::uint64_t x = seed | 1;
  for (int i = 0; i < n; ++i) {
    std::string c(size, '\0');
    for (std::size_t k = 0; k + 8 <= size; k += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(c.data() + k, &x, 8);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Counts in units of 10^6 bytes, while the batches are sized in MiB: 64 MiB is 67.1 MB, so half a
// second gives about 134 MB/s.
double mb_per_s(double bytes, double secs) { return bytes / 1e6 / secs; }

// A loopback connection that only sends.
int connect_to(int port) {
  // The caller owns the descriptor returned and must close it; -1 means the connection was not
  // made.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns true once all of s has been handed to the kernel, and false at the first failed send,
// which is how the callers notice that the server has cut them off.
bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // A send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns
    // a write to a closed connection into an error; otherwise SIGPIPE would end the whole
    // benchmark.
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Strangers that keep `count` connections open, each sending a byte of its
// request header every second (a new connection for each one cut).
class Tricklers {
 public:
  // All connections are opened before the thread starts. From then until the destructor has joined
  // it, only that thread touches fds_, so the vector needs no lock.
  Tricklers(int port, int count) : port_(port) {
    for (int i = 0; i < count; ++i) fds_.push_back(open_one());
    thread_ = std::thread([this] {
      while (!done_) {
        // Taken by reference, so that a replacement descriptor goes back into the vector. A
        // connection that could not be opened is stored as -1 and tried again on the next pass.
        for (int& fd : fds_)
          if (fd < 0 || !send_all(fd, "X")) {
            if (fd >= 0) ::close(fd);
            fd = open_one();
          }
        // The second between passes is split into ten naps, so the destructor does not have to sit
        // out a whole second once done_ is set.
        for (int i = 0; i < 10 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~Tricklers() {
    // The flag comes first, then the join, and only then are the descriptors closed; closing them
    // earlier would let the thread send on them or open new ones in their place.
    done_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }

 private:
  int open_one() {
    const int fd = connect_to(port_);
    // The header line is left without its line end, so each later X only lengthens the value of
    // X-Slow and the request never becomes complete.
    if (fd >= 0) send_all(fd, "GET /v1/me HTTP/1.1\r\nX-Slow: ");
    return fd;
  }
  int port_;
  std::vector<int> fds_;
  // Atomic because the destructor sets it on one thread while the loop reads it on another.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Connections without a token sending what they like as fast as the server
// takes it: endless request lines, endless header lines, bodies after their
// refusal, and every connection the server allows holding a header just
// under its cap.
void flood(int port) {
  const std::string block(1 << 20, 'a');
  // Whole header lines of 8012 bytes each, added until the text reaches 1 MiB: 131 lines, or
  // 1,049,572 bytes. Sending it repeatedly therefore always continues at a line boundary.
  std::string lines;
  while (lines.size() < (1u << 20)) lines += "X-Filler: " + std::string(8000, 'y') + "\r\n";
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The threads borrow block and lines by reference, which is sound because all of them are
    // joined before this function returns.
    threads.emplace_back([&, port] {  // a request line of 512 MiB
      const int fd = connect_to(port);
      send_all(fd, "GET /");
      // Stops early when a send fails, so 512 MiB is the ceiling and not what must be taken.
      for (int k = 0; k < 512 && send_all(fd, block); ++k) {}
      ::close(fd);
    });
    threads.emplace_back([&, port] {  // header lines without end
      const int fd = connect_to(port);
      send_all(fd, "GET /v1/me HTTP/1.1\r\n");
      for (int k = 0; k < 512 && send_all(fd, lines); ++k) {}
      ::close(fd);
    });
    threads.emplace_back([&, port] {  // 200 MiB sent after a 401
      const int fd = connect_to(port);
      // The declared length is exactly the 200 blocks of 1 MiB sent below: 200 * 1,048,576 =
      // 209,715,200.
      send_all(fd, "POST /v1/ns/photos/chunks/upload HTTP/1.1\r\nContent-Length: 209715200\r\n\r\n");
      for (int k = 0; k < 200 && send_all(fd, block); ++k) {}
      ::close(fd);
    });
  }
  std::vector<int> held;
  // A request line of 21 bytes and 60,000 bytes of header: seven whole lines and part of an
  // eighth. No blank line follows, so the header stays unfinished and the server has to go on
  // holding it.
  const std::string near_cap = "GET /v1/me HTTP/1.1\r\n" + lines.substr(0, 60000);
  for (int i = 0; i < 512; ++i) {
    const int fd = connect_to(port);
    if (fd >= 0 && send_all(fd, near_cap)) held.push_back(fd);
  }
  // The held connections are still open while the flooding threads finish, so both loads weigh on
  // the server together. They are closed only after another half second.
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int fd : held) ::close(fd);
}

// What one call of measure found: seconds for the four timed parts, the JSON bytes of all commits,
// and the entries and response bytes seen while paging.
struct Figures {
  double commit_s = 0, page_s = 0, up_s = 0, down_s = 0;
  std::size_t op_bytes = 0, paged = 0, page_bytes = 0;
};

constexpr int kCommits = 100, kOps = 100;
constexpr int kChunks = 32;
constexpr std::size_t kChunk = 2 << 20;

// Commits (100 of 100 file creations each), paging through the big folder's
// journal, and one 64 MiB batch (32 chunks of 2 MiB, other bytes for each
// `round`) uploaded and downloaded.
Figures measure(httplib::Client& cli, const Hash& manifest, int round) {
  Figures f;
  // The requests are built and encoded before the clock starts, so the commit time holds only the
  // exchange with the server.
  std::vector<std::string> bodies;
  for (int c = 0; c < kCommits; ++c) {
    CommitRequest req{OpId::random(), DeviceId::random(), "laptop", {}};
    // The index runs on over commits and rounds, which keeps the names under the root apart: round
    // 0 makes file-0 to file-9999, and round 1 starts at (1 * 100 + 0) * 100 = 10000.
    for (int i = 0; i < kOps; ++i)
      req.ops.push_back(file_create(kRootId, (round * kCommits + c) * kOps + i, manifest));
    bodies.push_back(wire::to_json(req));
    f.op_bytes += bodies.back().size();
  }
  auto t = bench::Clock::now();
  for (const std::string& b : bodies) {
    auto res = cli.Post("/v1/ns/photos/commit", b, "application/json");
    // Success is judged by the word in the body and not by the status alone.
    if (!res || res->body.find("committed") == std::string::npos) die("commit", res);
  }
  f.commit_s = bench::seconds_since(t);

  t = bench::Clock::now();
  // Each request asks for what follows the last sequence number received, and only an empty page
  // ends the loop. With full pages, 100,000 entries take 100 requests and one more that finds
  // nothing. Decoding each page is part of the time, since the next request depends on it.
  for (std::uint64_t after = 0;;) {
    auto res = cli.Get("/v1/ns/big/changes?after=" + std::to_string(after) + "&limit=1000");
    if (!res || res->status != 200) die("read a page of the journal", res);
    f.page_bytes += res->body.size();
    auto page = wire::read_changes(res->body);
    if (!page) die("decode a page of the journal", res);
    if (page->changes.empty()) break;
    f.paged += page->changes.size();
    after = page->changes.back().seq;
  }
  f.page_s = bench::seconds_since(t);

  // The round goes into the seed, so the busy run uploads chunks with other hashes than the quiet
  // run did.
  auto chunks = random_chunks(kChunks, kChunk, 0x9e3779b97f4a7c15ull + round);
  std::vector<std::uint8_t> batch;
  HashList hashes;
  for (const auto& c : chunks) {
    hashes.hashes.push_back(Hash::of(c));
    wire::write_frame(batch, hashes.hashes.back(),
                      {reinterpret_cast<const std::uint8_t*>(c.data()), c.size()});
  }
  const std::string body(batch.begin(), batch.end());
  t = bench::Clock::now();
  auto res = cli.Post("/v1/ns/photos/chunks/upload", body, "application/octet-stream");
  // The time is taken before the result is checked, and likewise for the download below.
  f.up_s = bench::seconds_since(t);
  if (!res || res->status != 200) die("upload", res);
  t = bench::Clock::now();
  res = cli.Post("/v1/ns/photos/chunks/download", wire::to_json(hashes), "application/json");
  f.down_s = bench::seconds_since(t);
  // The download is expected to come back in the same frames as the upload, so its length must
  // match; the contents are not compared.
  if (!res || res->status != 200 || res->body.size() != body.size()) die("download", res);
  return f;
}

}  // namespace

int main() {
  // Line buffering puts each finished line out at once, even into a pipe, so earlier figures are
  // not lost when die leaves without flushing.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string root =
      (std::filesystem::temp_directory_path() / ("tovik-bench-server-" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(root);
  // Has to come before the direct inserts below, which need the server's database and its journal
  // table to exist.
  auto data = open_data(root + "/data");
  if (!data) {
    std::fprintf(stderr, "%s\n", data.error().to_string().c_str());
    return 1;
  }
  // The server's records get only the digest; the token itself stays here for the client to
  // present.
  const std::string token = new_token();
  (void)data->journal->add_user("bob", token_digest(token));
  (void)data->journal->add_folder("photos");
  (void)data->journal->add_folder("big");
  (void)data->journal->set_access(1, 1, Access::Write);
  (void)data->journal->set_access(1, 2, Access::Write);

  // A journal of 100,000 entries, written straight into the database.
  constexpr int kEntries = 100000;
  const Hash manifest = Manifest{}.hash();
  const std::string one_op = "[" + ops::to_json(file_create(kRootId, 1, manifest)) + "]";
  {
    sqlite3* db = nullptr;
    sqlite3_open((root + "/data/server.sqlite").c_str(), &db);
    // One transaction for all 100,000 rows, so they share a single commit instead of paying for
    // one each.
    exec(db, "BEGIN");
    // Folder 2 must be "big", the second folder added above, because that is the one measure pages
    // through.
    insert_rows(db, "journal", 2, 1, kEntries, one_op);
    exec(db, "COMMIT");
    sqlite3_close(db);
  }

  Service service(*data->journal, *data->chunks);
  // Port 0 lets the kernel choose a free port, which is why the number is read back from the
  // server below.
  auto http = HttpServer::bind(service, Listen{"127.0.0.1", 0}, std::nullopt, 8);
  if (!http) return 1;
  std::thread serving([&] { (void)(*http)->run(); });
  const int port = (*http)->port();

  // Memory under the floods, above the server's idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The server and the flooding threads share this process, so the growth measured also contains
  // the senders' own buffers.
  const std::size_t idle_rss = bench::memory("VmRSS:");
  bench::reset_peak();
  auto tf = bench::Clock::now();
  flood(port);
  const double flood_s = bench::seconds_since(tf);
  // Read before the client and measure come into play, because their request bodies and 64 MiB
  // batches would raise the peak themselves.
  const std::size_t peak_rss = bench::memory("VmHWM:");
  httplib::Client cli("127.0.0.1", (*http)->port());
  cli.set_bearer_token_auth(token);
  cli.set_read_timeout(120);
  cli.set_write_timeout(120);
  // Requests reuse one connection while it stays open, and without Nagle's delay, so connection
  // setup and waiting for small packets do not blur the commit times.
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);

  // The empty file's manifest, so that every create names a stored one.
  {
    const std::string text = Manifest{}.encode();
    std::vector<std::uint8_t> f;
    wire::write_frame(f, manifest, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    cli.Post("/v1/ns/photos/chunks/upload", std::string(f.begin(), f.end()), "application/octet-stream");
  }

  const Figures quiet = measure(cli, manifest, 0);
  Figures busy;
  {
    // The block ends the strangers' lifetime right after the busy run, so the bare loops below run
    // without them.
    Tricklers strangers(port, 300);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    busy = measure(cli, manifest, 1);
  }

  sqlite3* bare = bare_db(root + "/bare.sqlite");
  std::vector<std::string> bodies;
  for (int c = 0; c < kCommits; ++c) {
    CommitRequest req{OpId::random(), DeviceId::random(), "laptop", {}};
    for (int i = 0; i < kOps; ++i) req.ops.push_back(file_create(kRootId, c * kOps + i, manifest));
    bodies.push_back(wire::to_json(req));
  }
  auto t = bench::Clock::now();
  for (int c = 0; c < kCommits; ++c) {
    exec(bare, "BEGIN IMMEDIATE");
    // One row holds the JSON of a whole commit, so the bare loop writes 100 rows in 100
    // transactions.
    insert_rows(bare, "j", 1, c + 1, 1, bodies[static_cast<std::size_t>(c)]);
    exec(bare, "COMMIT");
  }
  const double bare_commit_s = bench::seconds_since(t);
  const double ops_total = double(kCommits) * kOps;
  std::printf("commits: %d of %d file creations (%.1f MB of JSON): %.0f ops/s, %.2f ms a commit\n",
              kCommits, kOps, quiet.op_bytes / 1e6, ops_total / quiet.commit_s,
              quiet.commit_s * 1e3 / kCommits);
  // The ratio is bare time over server time: 1 means as fast as the floor. With 0.2 s bare and 0.5
  // s through the server it is 0.40, at 20,000 ops/s and 5 ms a commit.
  std::printf("  bare SQLite loop, one durable transaction a commit: %.0f ops/s; ratio %.2f\n",
              ops_total / bare_commit_s, bare_commit_s / quiet.commit_s);

  sqlite3* jdb = nullptr;
  sqlite3_open((root + "/data/server.sqlite").c_str(), &jdb);
  t = bench::Clock::now();
  const bench::JournalRead bare_read = bench::read_journal(jdb, 2);
  const double bare_page_s = bench::seconds_since(t);
  const std::size_t bare_rows = bare_read.rows;
  sqlite3_close(jdb);
  std::printf("paging: %zu entries (%.1f MB of JSON), pages of 1000 read by the client: %.0f entries/s, %.0f MB/s\n",
              quiet.paged, quiet.page_bytes / 1e6, quiet.paged / quiet.page_s,
              mb_per_s(double(quiet.page_bytes), quiet.page_s));
  std::printf("  bare SQLite loop reading the same %zu rows: %.0f entries/s; ratio %.2f\n", bare_rows,
              bare_rows / bare_page_s, bare_page_s / quiet.page_s);

  // The floors of the chunk figures: the same bytes written durably and
  // read back as files.
  double write_s = 0, read_s = 0;
  std::filesystem::create_directories(root + "/plain");
  {
    // The seed of round 0, so these are the very chunks the quiet run uploaded.
    auto chunks = random_chunks(kChunks, kChunk, 0x9e3779b97f4a7c15ull);
    t = bench::Clock::now();
    for (int i = 0; i < kChunks; ++i) {
      const std::string tmp = root + "/plain/" + std::to_string(i);
      // O_EXCL refuses a file that already exists. The data is written and flushed under the
      // temporary name and renamed only then, so the final name never stands for a partly written
      // chunk.
      const int fd = ::open((tmp + ".tmp").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0 || ::write(fd, chunks[i].data(), kChunk) != static_cast<ssize_t>(kChunk)) return 1;
      ::fsync(fd);
      ::close(fd);
      std::rename((tmp + ".tmp").c_str(), tmp.c_str());
    }
    // The renames live in the directory, which needs a flush of its own; one after the loop covers
    // all 32.
    const int dfd = ::open((root + "/plain").c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(dfd);
    ::close(dfd);
    write_s = bench::seconds_since(t);
    t = bench::Clock::now();
    std::string back(kChunk, '\0');
    for (int i = 0; i < kChunks; ++i) {
      const int fd = ::open((root + "/plain/" + std::to_string(i)).c_str(), O_RDONLY);
      if (fd < 0 || ::read(fd, back.data(), kChunk) != static_cast<ssize_t>(kChunk)) return 1;
      ::close(fd);
    }
    read_s = bench::seconds_since(t);
  }
  const double total = double(kChunks) * kChunk;
  std::printf("upload of 64 MiB batches (32 chunks of 2 MiB, each flushed): %.0f MB/s\n",
              mb_per_s(total, quiet.up_s));
  std::printf("  the same chunks written as files with fsync and rename: %.0f MB/s; ratio %.2f\n",
              mb_per_s(total, write_s), write_s / quiet.up_s);
  std::printf("download of 64 MiB batches: %.0f MB/s\n", mb_per_s(total, quiet.down_s));
  std::printf("  the same chunks read back as files: %.0f MB/s; ratio %.2f\n",
              mb_per_s(total, read_s), read_s / quiet.down_s);

  std::printf("with 300 strangers trickling headers (ratio to the quiet figures, 1 is as fast):\n");
  // Here the quiet time is divided by the busy time, so 0.5 means half as fast under the
  // strangers.
  std::printf("  commits %.0f ops/s, ratio %.2f\n", ops_total / busy.commit_s, quiet.commit_s / busy.commit_s);
  std::printf("  paging %.0f entries/s, ratio %.2f\n", busy.paged / busy.page_s, quiet.page_s / busy.page_s);
  std::printf("  upload %.0f MB/s, ratio %.2f\n", mb_per_s(total, busy.up_s), quiet.up_s / busy.up_s);
  std::printf("  download %.0f MB/s, ratio %.2f\n", mb_per_s(total, busy.down_s), quiet.down_s / busy.down_s);
  // The sizes are unsigned, so they are converted to double before subtracting; a peak below the
  // idle figure then shows as negative instead of wrapping round.
  std::printf("floods without a token (512 MiB request lines, endless headers, 200 MiB bodies after a 401,\n"
              "  every allowed connection holding a header near its cap) for %.1f s: peak %.1f MiB above\n"
              "  the idle %.1f MiB (the bar: 64 MiB)\n",
              flood_s, (double(peak_rss) - double(idle_rss)) / (1 << 20), double(idle_rss) / (1 << 20));

  (*http)->stop();
  // The serving thread sits in run, so the stop must come before this join.
  serving.join();
  sqlite3_close(bare);
  // With an error code given, a failed removal does not throw, and the run still ends as a
  // success.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
