// tovik-server's memory for one large folder and the time of a small commit
// to it: a folder of N objects (100 files a folder, 100 folders a level) is
// built through commits of 1,000 creations, then a fresh server process
// loads it with its first commit, and the resident memory that load adds is
// divided by N. The small commits that follow (one file's new revision and
// one rename each, then one refused halfway after a creation) stand beside
// a bare SQLite loop writing one durable journal row a commit with the
// server's settings, and the load beside the same loop reading every row of
// the journal. The journal's file size per object is printed beside the
// memory.
//
//   bench_server_folder_tree [N...]   (default 30000 300000)
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "server_bench_util.h"
#include "protocol/manifest.h"
#include "protocol/ops_json.h"
#include "protocol/wire_api.h"
#include "server/admin.h"
#include "server/service.h"

using namespace tovik;
using namespace tovik::server;

namespace {

constexpr int kPerFolder = 100;
constexpr int kOpsPerCommit = 1000;
constexpr int kSmallCommits = 50;

// Ids made from numbers, so that the measuring process knows every object
// and revision the building one made.
ObjectId object_id(std::uint64_t n) { return bench::numbered_id(n + 1); }
RevisionId first_rev(std::uint64_t n) { return RevisionId(object_id(n).bytes()); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_server_folder_tree: %s\n", what.c_str());
  std::_Exit(1);
}

struct Server {
  DataFolder data;
  std::unique_ptr<Service> service;
  std::string token;

  explicit Server(const std::string& dir) {
    auto d = open_data(dir);
    if (!d) die(d.error().to_string());
    data = std::move(*d);
    service = std::make_unique<Service>(*data.journal, *data.chunks);
  }

  Response call(const std::string& method, const std::string& path, std::string body) {
    Request r;
    r.method = method;
    r.path = path;
    r.authorization = "Bearer " + token;
    r.body = std::move(body);
    return service->handle(r);
  }

  // The commit's answer; ends the run unless it is `want` ("committed" or
  // "rejected").
  void commit(std::vector<Op> ops, const char* want = "committed") {
    static const DeviceId device = DeviceId::random();
    CommitRequest req{OpId::random(), device, "laptop", std::move(ops)};
    Response res = call("POST", "/v1/ns/big/commit", wire::to_json(req));
    if (res.status != 200 || res.body.find(want) == std::string::npos)
      die("commit: " + std::to_string(res.status) + " " + res.body.substr(0, 300));
  }
};

Op file_op(std::uint64_t n, const ObjectId& parent, const Hash& manifest) {
  Op::Create c;
  c.object = object_id(n);
  c.revision = first_rev(n);
  c.body.content = Content::file(0, manifest);
  c.body.metadata.mode = 0644;
  c.body.metadata.mtime = {1700000000 + static_cast<std::int64_t>(n), 123456789};
  c.body.metadata.owner = Owner{501, 20, std::string("someone"), std::string("staff")};
  c.link = Link(parent, Name::trusted("file-" + std::to_string(n) + ".txt"));
  return Op(std::move(c));
}

Op dir_op(std::uint64_t n, const ObjectId& parent, const std::string& name) {
  Op::Create c;
  c.object = object_id(n);
  c.revision = first_rev(n);
  c.body.content = Content::dir();
  c.body.metadata.mode = 0755;
  c.body.metadata.mtime = {1700000000, 0};
  c.link = Link(parent, Name::trusted(name));
  return Op(std::move(c));
}

// The folder's layout: which numbers are files, under which parent.
struct Layout {
  std::vector<std::uint64_t> files;  // numbers of the files
  std::vector<ObjectId> parent_of;   // by number
};

Layout layout(std::uint64_t objects) {
  Layout l;
  l.parent_of.resize(objects);
  std::uint64_t n = 0, top = 0, leaf = 0, in_leaf = kPerFolder, leaves_in_top = kPerFolder;
  ObjectId top_id, leaf_id;
  while (n < objects) {
    if (in_leaf == kPerFolder) {
      if (leaves_in_top == kPerFolder) {
        top_id = object_id(n);
        l.parent_of[n++] = kRootId;
        ++top;
        leaves_in_top = 0;
        continue;
      }
      leaf_id = object_id(n);
      l.parent_of[n++] = top_id;
      ++leaf;
      ++leaves_in_top;
      in_leaf = 0;
      continue;
    }
    l.files.push_back(n);
    l.parent_of[n++] = leaf_id;
    ++in_leaf;
  }
  return l;
}

std::string empty_manifest_frames(const Hash& manifest) {
  const std::string text = Manifest{}.encode();
  std::vector<std::uint8_t> f;
  wire::write_frame(f, manifest, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return std::string(f.begin(), f.end());
}

// Builds the folder through commits, in a process of its own.
bool build(const std::string& dir, std::uint64_t objects, std::string& token) {
  Server s(dir);
  token = new_token();
  if (!s.data.journal->add_user("bob", token_digest(token)) || !s.data.journal->add_folder("big") ||
      !s.data.journal->set_access(1, 1, Access::Write))
    return false;
  s.token = token;
  const Hash manifest = Manifest{}.hash();
  if (s.call("POST", "/v1/ns/big/chunks/upload", empty_manifest_frames(manifest)).status != 200) return false;
  const Layout l = layout(objects);
  std::vector<Op> ops;
  std::vector<bool> is_file(objects, false);
  for (std::uint64_t f : l.files) is_file[f] = true;
  std::uint64_t top = 0, leaf = 0;
  for (std::uint64_t n = 0; n < objects; ++n) {
    if (is_file[n]) ops.push_back(file_op(n, l.parent_of[n], manifest));
    else if (l.parent_of[n] == kRootId) ops.push_back(dir_op(n, kRootId, "d" + std::to_string(top++)));
    else ops.push_back(dir_op(n, l.parent_of[n], "e" + std::to_string(leaf++)));
    if (ops.size() == kOpsPerCommit) {
      s.commit(std::move(ops));
      ops.clear();
    }
  }
  if (!ops.empty()) s.commit(std::move(ops));
  return true;
}

struct Figures {
  double load_s = 0, small_s = 0, refused_s = 0;
  double rss_before = 0, rss_after = 0, peak = 0;
};

Figures measure(const std::string& dir, std::uint64_t objects, const char* token) {
  Figures f;
  Server s(dir);
  s.token = token;
  const Layout l = layout(objects);
  const Hash manifest = Manifest{}.hash();
  // The first use of the folder (its head, its chunk set) before the load.
  if (s.call("GET", "/v1/ns/big/info", "").status != 200) die("info");
  f.rss_before = double(bench::memory("VmRSS:"));
  bench::reset_peak();
  // The first commit loads the folder.
  const auto t0 = bench::Clock::now();
  {
    const std::uint64_t n = l.files.front();
    Op::Update u{object_id(n), first_rev(n), RevisionId::random(), {}, std::nullopt};
    u.body.content = Content::file(0, manifest);
    s.commit({Op(std::move(u))});
  }
  f.load_s = bench::seconds_since(t0);
  f.rss_after = double(bench::memory("VmRSS:"));
  f.peak = double(bench::memory("VmHWM:"));

  // Small commits: a new revision of one file and a rename of another.
  std::vector<std::vector<Op>> smalls;
  for (int i = 1; i <= kSmallCommits; ++i) {
    const std::uint64_t a = l.files[l.files.size() * static_cast<std::size_t>(i) / (kSmallCommits + 1)];
    const std::uint64_t b = l.files[l.files.size() * static_cast<std::size_t>(i) / (kSmallCommits + 1) + 1];
    Op::Update u{object_id(a), first_rev(a), RevisionId::random(), {}, std::nullopt};
    u.body.content = Content::file(0, manifest);
    Op::Move m{object_id(b), Link(l.parent_of[b], Name::trusted("file-" + std::to_string(b) + ".txt")),
               Link(l.parent_of[b], Name::trusted("renamed-" + std::to_string(b) + ".txt"))};
    smalls.push_back({Op(std::move(u)), Op(std::move(m))});
  }
  const auto t1 = bench::Clock::now();
  for (auto& ops : smalls) s.commit(std::move(ops));
  f.small_s = bench::seconds_since(t1) / kSmallCommits;

  // Refused commits: a creation, then an update of a stale base; the
  // server puts its tree back as it was.
  std::vector<std::vector<Op>> refused;
  for (int i = 0; i < kSmallCommits; ++i) {
    Op::Create c;
    c.object = ObjectId::random();
    c.revision = RevisionId::random();
    c.body.content = Content::file(0, manifest);
    c.link = Link(kRootId, Name::trusted("new-" + std::to_string(i)));
    const std::uint64_t a = l.files[static_cast<std::size_t>(i) + 1];
    Op::Update u{object_id(a), RevisionId::random(), RevisionId::random(), {}, std::nullopt};
    u.body.content = Content::file(0, manifest);
    refused.push_back({Op(std::move(c)), Op(std::move(u))});
  }
  const auto t2 = bench::Clock::now();
  for (auto& ops : refused) s.commit(std::move(ops), "rejected");
  f.refused_s = bench::seconds_since(t2) / kSmallCommits;
  return f;
}

void exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) die(std::string("sqlite: ") + (msg ? msg : "?"));
}

// The bare loop's commit: one durable row of the journal's shape a
// transaction, with the server's settings.
double bare_commit_s(const std::string& path, const std::string& ops) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
           "CREATE TABLE j(folder INTEGER, seq INTEGER, op_id BLOB, device BLOB, device_name TEXT,"
           " time INTEGER, user TEXT, ops TEXT, PRIMARY KEY(folder, seq))");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO j(folder, seq, op_id, device, device_name, time, user, ops) "
                     "VALUES(1, ?, ?, ?, 'laptop', 1700000000, 'bob', ?)",
                     -1, &st, nullptr);
  const DeviceId dev = DeviceId::random();
  const auto t = bench::Clock::now();
  for (int seq = 1; seq <= kSmallCommits; ++seq) {
    const OpId id = OpId::random();
    exec(db, "BEGIN IMMEDIATE");
    sqlite3_bind_int64(st, 1, seq);
    sqlite3_bind_blob(st, 2, id.bytes().data(), 16, SQLITE_STATIC);
    sqlite3_bind_blob(st, 3, dev.bytes().data(), 16, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, ops.data(), static_cast<int>(ops.size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) die(std::string("sqlite: ") + sqlite3_errmsg(db));
    sqlite3_reset(st);
    exec(db, "COMMIT");
  }
  const double s = bench::seconds_since(t) / kSmallCommits;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return s;
}

// The bare loop's read: every row of the server's journal, in pages of
// 1,000 as the load reads them.
double bare_read_s(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const auto t = bench::Clock::now();
  const bench::JournalRead read = bench::read_journal(db, 1);
  const double s = bench::seconds_since(t);
  sqlite3_close(db);
  return read.bytes ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::uint64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {30000, 300000};
  const std::string root =
      (std::filesystem::temp_directory_path() / ("tovik-bench-folder-tree-" + std::to_string(::getpid()))).string();
  std::printf("tovik-server with one folder of N objects (files 100 a folder), loaded by a fresh process:\n");
  for (const std::uint64_t n : sizes) {
    if (n < 2 * kPerFolder + 4 * kSmallCommits) die("too few objects: " + std::to_string(n));
    const std::string dir = root + "/" + std::to_string(n);
    std::filesystem::create_directories(dir);
    struct Token {
      char text[80];
    };
    const auto t = bench::Clock::now();
    auto built = bench::in_child<Token>([&] {
      Token tok{};
      std::string token;
      if (!build(dir + "/data", n, token)) die("build the folder");
      std::snprintf(tok.text, sizeof tok.text, "%s", token.c_str());
      return tok;
    });
    if (!built.ok) die("build the folder");
    const double build_s = bench::seconds_since(t);
    const double journal_bytes = double(std::filesystem::file_size(dir + "/data/server.sqlite"));
    auto m = bench::in_child<Figures>([&] { return measure(dir + "/data", n, built.figures.text); });
    if (!m.ok) die("measure");
    const Figures& f = m.figures;
    const double bare_commit = bare_commit_s(dir + "/bare.sqlite", "[{\"move\":{}},{\"update\":{}}]");
    const double bare_read = bare_read_s(dir + "/data/server.sqlite");
    const double per = (f.rss_after - f.rss_before) / double(n);
    std::printf("N=%llu: built through commits of %d in %.1f s\n", static_cast<unsigned long long>(n),
                kOpsPerCommit, build_s);
    std::printf("  memory the loaded folder holds: %.0f bytes an object (%.1f MiB; process %.1f MiB, peak %.1f MiB)\n",
                per, (f.rss_after - f.rss_before) / (1 << 20), f.rss_after / (1 << 20), f.peak / (1 << 20));
    std::printf("  the SQLite journal on disk: %.0f bytes an object (%.1f MiB); memory / journal %.2f\n",
                journal_bytes / double(n), journal_bytes / (1 << 20),
                (f.rss_after - f.rss_before) / journal_bytes);
    std::printf("  load by the first commit: %.2f s; bare SQLite loop reading every row: %.3f s; ratio %.1f\n",
                f.load_s, bare_read, f.load_s / bare_read);
    std::printf("  small commit (an update and a rename): %.2f ms; bare SQLite loop, one durable row: %.2f ms; ratio %.2f\n",
                f.small_s * 1e3, bare_commit * 1e3, f.small_s / bare_commit);
    std::printf("  refused commit (a creation, then a stale update): %.2f ms; ratio to the bare row %.2f\n",
                f.refused_s * 1e3, f.refused_s / bare_commit);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
