// `tovik log` of a journal of 100,000 changes served by tovik-server on
// loopback, beside `git log --oneline` of 100,000 commits made with `git
// fast-import`, in the same run; then `tovik restore --at` of a folder of
// 1,000 and of 10,000 entries deleted since, which should grow linearly.
// Both commands are the real `tovik` binary, its output thrown away; each
// figure is the best of three runs. Last, the deleted-items index built
// from a journal of 1,000,000 operations (half of them deleting) served by
// tovik-server, beside reading the same pages without applying them.
//
// The server's data and the roots live in /dev/shm when there is one, so
// that the journal's writes while it is filled do not set the pace.
//
//   bench_history_log [CHANGES]   (default 100000)
//
// With "export" first it measures `tovik export --at` instead: a tree of
// small files (0 to 8 KiB, 10,000 by default, 100,000 with FILES) and four
// 64 MiB files synced to tovik-server on loopback, exported into tmpfs
// beside `cp -a` of the root there, and onto the local disk (TMPDIR, else
// /var/tmp) beside `cp -a` followed by `sync -f`.
//
//   bench_history_log export [FILES]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "bench_util.h"
#include "engine/client/client.h"
#include "engine/history/deleted.h"
#include "engine/sync/journal.h"
#include "protocol/ops_json.h"
#include "server/admin.h"
#include "server/http.h"
#include "server/service.h"

using namespace tovik;

namespace {

using bench::die;
using bench::must;
using bench::must_ok;

// Runs a program with its output thrown away (or written to `out`); the
// wall-clock seconds, or -1 when it failed.
double timed(const std::vector<std::string>& args, const std::string& cwd = {}, const std::string& in = {}) {
  // The clock starts before the fork, so the figure includes starting the program and waiting for
  // its exit.
  const auto start = bench::Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // 126 for a failed chdir and 127 for a failed exec both reach the parent as a non-zero status,
    // hence -1. _exit leaves without running the parent's exit handlers or flushing its copied
    // stdio buffers a second time.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    // Standard error is left alone, so a failing command can still say why on the terminal.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    // A given `in` becomes the child's standard input; git fast-import gets its stream this way.
    if (!in.empty()) {
      const int fd = ::open(in.c_str(), O_RDONLY);
      ::dup2(fd, 0);
    }
    // execvp wants an array of pointers ended by a null one. The pointers borrow from args, which
    // must stay unchanged until the exec.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal counts as failed too, since WIFEXITED is false for it.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return bench::seconds_since(start);
}

// One failed run makes the whole result -1 rather than a best of fewer runs. Inside the loop -1
// means no time yet: 3.1, 2.9 and 3.0 s give 2.9.
double best_of_three(const std::vector<std::string>& args, const std::string& cwd = {}) {
  double best = -1;
  for (int i = 0; i < 3; ++i) {
    const double t = timed(args, cwd);
    if (t < 0) return -1;
    if (best < 0 || t < best) best = t;
  }
  return best;
}

std::string place() {
  const char* tmp = std::getenv("TMPDIR");
  // The conditions group to the right: /dev/shm when it is a folder, else a non-empty TMPDIR, else
  // /tmp.
  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : tmp && *tmp ? tmp : "/tmp";
  std::string dir = base + "/tovik-bench-history-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) die("cannot make a folder in " + base);
  return dir;
}

// Two steps up from the running program: <build>/bench/<program> leads to <build>/tovik. This is
// worked out before main starts, through Linux's /proc, and canonical throws when the link cannot
// be resolved.
const std::string kTovik = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tovik";

// A server inside this process, with one folder "home" and one user "me", answering on its own
// thread while the tovik commands run as children. Members are destroyed in reverse order, so
// http_ goes before service_, and service_ before the store it was built on.
class Served {
 public:
  explicit Served(const std::string& data) {
    store_ = must(server::open_data(data), "open the server's data");
    // Folder and user must both exist before set_access, which takes their ids.
    must_ok(store_.journal->add_folder("home"), "add the folder");
    folder_ = must(store_.journal->folder("home"), "find the folder")->id;
    // The journal is given the token's digest; the token itself stays in token_ for the client's
    // side, which make_root writes to a file.
    token_ = server::new_token();
    must_ok(store_.journal->add_user("me", server::token_digest(token_)), "add the user");
    auto user = must(store_.journal->user_by_name("me"), "find the user");
    must_ok(store_.journal->set_access(user->id, folder_, Access::Manage), "grant");
    service_ = std::make_unique<server::Service>(*store_.journal, *store_.chunks);
    // Port 0 lets the kernel pick a free port, so several servers in one run do not collide; url()
    // asks http_ for the number chosen.
    http_ = must(server::HttpServer::bind(*service_, server::Listen{"127.0.0.1", 0}, std::nullopt, 16), "listen");
    thread_ = std::thread([this] { (void)http_->run(); });
  }
  ~Served() {
    // run() has to return before join can, so the stop comes first. Without the join, destroying a
    // running std::thread would end the program.
    http_->stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(http_->port()); }
  const std::string& token() const { return token_; }
  // Appends one change of these operations straight to the journal.
  void append(const std::vector<Op>& ops, std::uint64_t seq) {
    server::StoredChange c;
    c.seq = seq;
    c.op_id = OpId::random();
    c.device = DeviceId::random();
    c.device_name = "bench";
    // Changes lie one second apart, from 1700000001 for seq 1, the same times the git commits get
    // in main.
    c.time = 1700000000 + static_cast<std::int64_t>(seq);
    c.user = "me";
    // The operations are joined by hand into a JSON array: two of them give "[a,b]", none gives
    // "[]".
    c.ops = "[";
    for (std::size_t i = 0; i < ops.size(); ++i) c.ops += (i ? "," : "") + ops::to_json(ops[i]);
    c.ops += "]";
    must_ok(store_.journal->append(folder_, c, {}), "append a change");
  }
  std::uint64_t head() { return must(store_.journal->head(folder_), "head"); }

 private:
  server::DataFolder store_;
  std::int64_t folder_ = 0;
  std::string token_;
  std::unique_ptr<server::Service> service_;
  std::unique_ptr<server::HttpServer> http_;
  std::thread thread_;
};

// The link's target is part of the operation itself, so a journal of these can be filled without
// storing any file contents.
Op symlink_at(const ObjectId& id, const ObjectId& parent, const std::string& name) {
  RevisionBody body{Content::symlink("target-" + name), {}};
  body.metadata.mode = 0777;
  return Op::Create{id, RevisionId::random(), std::move(body), Link(parent, Name::trusted(name)), std::nullopt};
}

std::string make_root(const std::string& base, const std::string& name, const Served& served) {
  const std::string root = base + "/" + name;
  std::filesystem::create_directories(root);
  // The stream is a temporary that closes at the end of this statement, so the token is on file
  // before tovik init reads it. A later call with the same base overwrites it with its own
  // server's token.
  std::ofstream(base + "/token") << served.token() << "\n";
  if (timed({kTovik, "init", root, "--server", served.url(), "--token-file", base + "/token", "--folder", "home",
             "--device-name", "bench"}) < 0)
    die("tovik init failed");
  return root;
}

}  // namespace

int export_bench(std::uint64_t files) {
  const std::string shm = place();
  const char* tmp = std::getenv("TMPDIR");
  std::string disk = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/tovik-bench-export-XXXXXX";
  // This second folder is for the disk figures; the server's data and the root stay in the first.
  if (::mkdtemp(disk.data()) == nullptr) die("cannot make a folder in " + disk);
  ::setenv("TOVIK_USER_DIR", (shm + "/user").c_str(), 1);
  Served served(shm + "/data");
  const std::string root = make_root(shm, "root", served);
  // A fixed seed gives the same sizes and bytes on each run, so figures can be compared. The
  // multiplication wraps modulo 2^64, as unsigned arithmetic does.
  std::uint64_t seed = 7;
  auto next = [&seed] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull; };
  for (std::uint64_t i = 0; i < files; ++i) {
    // A thousand files to a folder: file 2500 goes into d2, which was made when i was 2000.
    const std::string dir = root + "/d" + std::to_string(i / 1000);
    if (i % 1000 == 0) std::filesystem::create_directories(dir);
    // The remainder by 8193 gives sizes from 0 to 8192, both included.
    std::string bytes(next() % 8193, '\0');
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    for (char& c : bytes) c = static_cast<char>(next() >> 56);
    std::ofstream(dir + "/f" + std::to_string(i), std::ios::binary) << bytes;
  }
  for (int b = 0; b < 4; ++b) {
    std::string bytes(std::size_t{64} << 20, '\0');
    // 64 MiB is a multiple of 8, so the last memcpy ends exactly at the end of the string.
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      const std::uint64_t v = next();
      std::memcpy(&bytes[i], &v, 8);
    }
    std::ofstream(root + "/big" + std::to_string(b), std::ios::binary) << bytes;
  }
  if (timed({kTovik, "--root", root, "sync"}) < 0) die("tovik sync failed");
  // Read after the sync, so that this sequence number covers the files just sent.
  const std::string at = std::to_string(served.head());
  // Both lambdas count with this, so no destination is used twice: export-0, copy-1, export-2,
  // copy-3. A fresh name matters to cp -a, which would put the copy inside a folder that already
  // exists.
  int run = 0;
  auto export_into = [&](const std::string& where) {
    const std::string dest = where + "/export-" + std::to_string(run++);
    return timed({kTovik, "--root", root, "export", dest, "--at", at});
  };
  auto copy_into = [&](const std::string& where, bool flush) {
    const std::string dest = where + "/copy-" + std::to_string(run++);
    const double t = timed({"cp", "-a", root, dest});
    // A failed copy passes on its -1 here, before a sync time could be added to it.
    if (t < 0 || !flush) return t;
    const double s = timed({"sync", "-f", dest});
    return s < 0 ? -1 : t + s;
  };
  const double shm_export = export_into(shm), shm_copy = copy_into(shm, false);
  const double disk_export = export_into(disk), disk_copy = copy_into(disk, true);
  const unsigned long long n = files;
  std::printf("tovik export of %llu small files and four 64 MiB files into tmpfs: %.3f s\n", n, shm_export);
  std::printf("cp -a of the root into tmpfs: %.3f s\n", shm_copy);
  // A ratio is printed only when both times are real; a failed command leaves its -1.000 in the
  // lines above.
  if (shm_export > 0 && shm_copy > 0) std::printf("ratio export/cp (tmpfs): %.2fx (target <= 3x)\n", shm_export / shm_copy);
  std::printf("tovik export onto the local disk: %.3f s\n", disk_export);
  std::printf("cp -a and sync -f onto the local disk: %.3f s\n", disk_copy);
  if (disk_export > 0 && disk_copy > 0) std::printf("ratio export/(cp + sync) (disk): %.2fx\n", disk_export / disk_copy);
  std::filesystem::remove_all(shm);
  std::filesystem::remove_all(disk);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "export")
    return export_bench(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000);
  const std::uint64_t changes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::string base = place();
  ::setenv("TOVIK_USER_DIR", (base + "/user").c_str(), 1);

  // tovik log.
  double tovik_log = -1;
  {
    // The block ends this server before git is timed, so the two do not share the machine.
    Served served(base + "/log-data");
    for (std::uint64_t s = 1; s <= changes; ++s)
      served.append({symlink_at(bench::numbered_id(s), kRootId, "l" + std::to_string(s))}, s);
    const std::string root = make_root(base, "log-root", served);
    tovik_log = best_of_three({kTovik, "--root", root, "log"});
  }

  // git log --oneline of as many commits.
  double git_log = -1;
  {
    const std::string repo = base + "/repo";
    const std::string stream = base + "/import";
    {
      // The inner block closes the stream, which flushes it, before git reads the file.
      std::ofstream out(stream);
      for (std::uint64_t s = 1; s <= changes; ++s) {
        // Used as commit message and as the contents of log.txt, with its size in bytes ahead of
        // it both times: "change 42" and its newline make 10.
        const std::string msg = "change " + std::to_string(s) + "\n";
        // No parent is named: fast-import then takes the branch's current tip, so the commits form
        // one straight line.
        out << "commit refs/heads/main\ncommitter bench <b@example.org> " << 1700000000 + s
            << " +0000\ndata " << msg.size() << "\n"
            << msg << "M 644 inline log.txt\ndata " << msg.size() << "\n"
            << msg << "\n";
      }
    }
    // The import runs only if the init worked; if either fails, git_log keeps its -1.
    if (timed({"git", "init", "-q", "-b", "main", repo}) >= 0 && timed({"git", "fast-import", "--quiet"}, repo, stream) >= 0)
      git_log = best_of_three({"git", "--no-pager", "log", "--oneline", "main"}, repo);
  }

  std::printf("tovik log of %llu changes: %.3f s\n", static_cast<unsigned long long>(changes), tovik_log);
  std::printf("git log --oneline of %llu commits (git fast-import): %.3f s\n", static_cast<unsigned long long>(changes),
              git_log);
  if (tovik_log > 0 && git_log > 0) std::printf("ratio tovik/git: %.2fx (target <= 3x)\n", tovik_log / git_log);

  // restore --at of a folder of N entries deleted since.
  double per_entry[2] = {-1, -1};
  int k = 0;
  for (int n : {1000, 10000}) {
    Served served(base + "/restore-data-" + std::to_string(n));
    // Far above the ids 1 to 10,000 given to the entries, so the folder cannot clash with one of
    // them.
    const ObjectId folder = bench::numbered_id(1u << 30);
    RevisionBody dir{Content::dir(), {}};
    dir.metadata.mode = 0755;
    // The folder's own create comes first, since the entries that follow name it as their parent.
    std::vector<Op> made = {Op::Create{folder, RevisionId::random(), dir, Link(kRootId, Name::trusted("f")), {}}};
    std::vector<Op> gone;
    for (int i = 0; i < n; ++i) {
      const std::string name = "e" + std::to_string(i);
      made.push_back(symlink_at(bench::numbered_id(static_cast<std::uint64_t>(i) + 1), folder, name));
      gone.push_back(Op::Unlink{bench::numbered_id(static_cast<std::uint64_t>(i) + 1), Link(folder, Name::trusted(name)),
                                std::nullopt});
    }
    // Change 1 makes the folder and its entries, change 2 unlinks the entries but not the folder.
    // Restoring at 1 therefore has n entries to bring back.
    served.append(made, 1);
    served.append(gone, 2);
    const std::string root = make_root(base, "restore-root-" + std::to_string(n), served);
    const double t = timed({kTovik, "--root", root, "restore", "f", "--at", "1", "--no-sync"});
    // 0.05 s for 1,000 entries is 50 us an entry. Equal values at both sizes mean linear growth.
    if (t > 0) per_entry[k] = t / n;
    std::printf("tovik restore --at of a folder of %d entries: %.3f s (%.1f us an entry)\n", n, t,
                t > 0 ? t / n * 1e6 : -1.0);
    ++k;
  }
  if (per_entry[0] > 0 && per_entry[1] > 0)
    std::printf("restore: time an entry at 10,000 over at 1,000: %.2fx (linear: about 1x)\n", per_entry[1] / per_entry[0]);

  // The deleted-items index over 1,000,000 operations: 500 changes of
  // 1,000 creates, then 500 of 1,000 unlinks.
  {
    constexpr std::uint64_t kChanges = 500, kPer = 1000;
    Served served(base + "/deleted-data");
    // Numbers run from 1 to 500,000, hence one slot more than there are objects. The ids are
    // random, so they reach the index in no sorted order.
    std::vector<ObjectId> ids(kChanges * kPer + 1);
    for (ObjectId& id : ids) id = ObjectId::random();
    for (std::uint64_t c = 0; c < 2 * kChanges; ++c) {
      std::vector<Op> ops;
      for (std::uint64_t i = 0; i < kPer; ++i) {
        // The remainder makes the second half repeat the numbers of the first: changes c = 0 and c
        // = 500 both cover 1 to 1,000, so each unlink finds the object created 500 changes
        // earlier.
        const std::uint64_t n = (c % kChanges) * kPer + i + 1;
        const std::string name = "s" + std::to_string(n);
        if (c < kChanges)
          ops.push_back(symlink_at(ids[n], kRootId, name));
        else
          ops.push_back(Op::Unlink{ids[n], Link(kRootId, Name::trusted(name)), std::nullopt});
      }
      served.append(ops, c + 1);
    }
    const client::Client client = must(
        client::Client::create(client::Settings{served.url(), "home", served.token(), false}, client::RetryMode::Never),
        "connect");
    double read = -1, built = -1;
    for (int i = 0; i < 3; ++i) {
      auto start = bench::Clock::now();
      std::uint64_t seen = 0;
      // Starts at 0 and asks for more after each page, so the whole journal is fetched with
      // nothing done but counting.
      must_ok(sync::read_pages(client, 0, [&](ChangesResponse& page) -> Result<sync::NextPage> {
                seen += page.changes.size();
                return sync::NextPage::More;
              }),
              "read the journal");
      const double r = bench::seconds_since(start);
      if (read < 0 || r < read) read = r;
      start = bench::Clock::now();
      // A new index for each run, so that a build starts from nothing instead of continuing after
      // the last one.
      deleted::Index index;
      must_ok(index.update(client), "build the index");
      const double b = bench::seconds_since(start);
      if (built < 0 || b < built) built = b;
      // Checked outside both timed spans: 1,000 changes read and 500,000 deleted items listed, or
      // the program ends without printing the figures.
      if (seen != 2 * kChanges || index.list(0).size() != kChanges * kPer) die("the index does not add up");
    }
    std::printf("deleted index of %llu operations: %.3f s\n", static_cast<unsigned long long>(2 * kChanges * kPer), built);
    std::printf("reading the same pages without applying them: %.3f s\n", read);
    std::printf("ratio index/read: %.2fx (target <= 1.3x)\n", built / read);
  }

  std::filesystem::remove_all(base);
  return 0;
}
