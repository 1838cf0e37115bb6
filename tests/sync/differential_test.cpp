// Random histories of two roots on one server, each seed a history of its
// own: a small tree made on root A and synced to agreement, then rounds of
// random changes on A's disk and random commits from root B. After every
// sync of a root its ledger is checked against a fresh scan of the whole
// root (and the round checks what its finish stored), and after every round
// both roots must hold the same tree.
//
// The server keeps its stores in memory; the scans read a clock an hour
// ahead, so that nothing is racy and no read waits for a file to settle; and
// every sync takes its new objects' ids from a seed of its own, so that a
// seed replays the same history. A failing seed prints itself and its
// changes; `scripts/differential FIRST COUNT` runs any range of seeds (CI
// runs a few: TOVIK_DIFFERENTIAL_FIRST and TOVIK_DIFFERENTIAL_COUNT choose
// others), and a replay of one seed also shrinks its history to the
// changes it needs to fail.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/decide/rules.h"
#include "engine/decide/selection.h"
#include "engine/detect/scan.h"
#include "engine/detect/scope.h"
#include "engine/incr/compare.h"
#include "engine/incr/debug.h"
#include "engine/incr/ledger.h"
#include "engine/incr/rebuild_check.h"
#include "engine/incr/rebuild_found.h"
#include "engine/state/root.h"
#include "engine/state/state.h"
#include "engine/sync/journal.h"
#include "engine/sync/pass_source.h"
#include "engine/sync/sync.h"
#include "server/admin.h"
#include "server/http.h"
#include "server/memory_stores.h"
#include "server/service.h"
#include "sync/scenario.h"
#include "testutil/temp_dir.h"

namespace tovik::differential_test {
namespace {

namespace fs = std::filesystem;

// The seeds CI runs.
constexpr std::uint64_t kCiFirst = 1;
constexpr std::uint64_t kCiCount = 3;
// Rounds of changes after the first agreement, and the most syncs of the
// two roots it takes them to agree again.
constexpr int kRounds = 5;
constexpr int kSettleSyncs = 8;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

// splitmix64: the same numbers for a seed on every machine.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  bool percent(unsigned p) { return below(100) < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

 private:
  std::uint64_t s_;
};

// The wall clock an hour ahead: every change is long settled to the scan.
class LaterClock final : public scan::Clock {
 public:
  std::int64_t wall_ns() const override { return scan::Clock::wall_ns() + 3600ll * 1'000'000'000; }
};

// A tovik-server on loopback over stores in memory, with alice (manage)
// and bob (write) on the folder "photos".
class MemoryServer {
 public:
  MemoryServer() {
    (void)journal_.add_folder("photos");
    const auto folder = **journal_.folder("photos");
    for (const char* name : {"alice", "bob"}) {
      const std::string token = server::new_token();
      (void)journal_.add_user(name, server::token_digest(token));
      const auto user = **journal_.user_by_name(name);
      (void)journal_.set_access(user.id, folder.id, std::string(name) == "alice" ? Access::Manage : Access::Write);
      tokens_[name] = token;
    }
    service_ = std::make_unique<server::Service>(journal_, chunks_);
    auto bound = server::HttpServer::bind(*service_, server::Listen{"127.0.0.1", 0}, std::nullopt, 2);
    if (!bound.ok()) throw std::runtime_error(bound.error().to_string());
    http_ = std::move(bound).take();
    thread_ = std::thread([this] { (void)http_->run(); });
  }
  ~MemoryServer() {
    http_->stop();
    thread_.join();
  }
  MemoryServer(const MemoryServer&) = delete;
  MemoryServer& operator=(const MemoryServer&) = delete;

  root::InitSettings settings(const std::string& user, const std::string& device) const {
    root::InitSettings s;
    s.server = "http://127.0.0.1:" + std::to_string(http_->port());
    s.ns = "photos";
    s.token = tokens_.at(user);
    s.device_name = device;
    return s;
  }

 private:
  server::testing::MemoryJournal journal_;
  server::testing::MemoryChunks chunks_;
  std::unique_ptr<server::Service> service_;
  std::unique_ptr<server::HttpServer> http_;
  std::thread thread_;
  std::map<std::string, std::string> tokens_;
};

// What one seed's run found wrong: the first failure ends it.
struct Failed {
  std::string what;
};

// An entry of a root, by its path inside it.
struct Entry {
  std::string path;
  char kind;  // f, d or l
  nlink_t links = 1;
};

// The entries of a root in path order (not the root's own state folder).
std::vector<Entry> entries_of(const std::string& root) {
  std::vector<Entry> out;
  for (const auto& [path, seen] : sync_test::picture_of(root))
    out.push_back(Entry{path, seen.kind, static_cast<nlink_t>(1 + seen.same_inode.size())});
  return out;
}

const std::vector<std::string> kNames = {"a", "b", "doc", "img", "notes", "x1", "Deep", "mix"};
const std::vector<std::string> kExtensions = {"", ".txt", ".jpg"};

// Which changes of a history are made: every change has its number, in
// the order drawn, and a generator of its own (from the seed and that
// number), so that leaving some out leaves the others drawn as they were.
struct Plan {
  std::uint64_t seed = 0;
  std::set<std::size_t> left_out;
  std::size_t next = 0;
};

// Random changes on one root's disk, each told as a line of the history.
class Changer {
 public:
  // Marks a folder changed (whole: with everything below it), as the
  // watcher does for each event.
  using Mark = std::function<void(const std::string& folder, bool whole)>;

  Changer(std::string root, Plan& plan, std::vector<std::string>& log, std::string who, Mark mark = {})
      : root_(std::move(root)), plan_(plan), log_(log), who_(std::move(who)), mark_(std::move(mark)) {}

  // The changes made since the last call, as told.
  std::vector<std::string> take_kinds() { return std::exchange(kinds_, {}); }

  // Lays a small tree: folders up to three deep, files, links of both
  // kinds, modes and extended attributes.
  void tree(std::size_t objects) {
    for (std::size_t n = 0; n < objects; ++n) {
      if (!begin()) continue;
      const std::size_t roll = rng_.below(10);
      if (roll < 3) make_folder();
      else if (roll < 8) make_file();
      else if (roll < 9) make_symlink();
      else add_hard_link();
    }
  }

  // One change of the kinds a user makes.
  void change() {
    if (!begin()) return;
    switch (rng_.below(14)) {
      case 0: edit_in_place(); break;
      case 1: rewrite(); break;
      case 2: touch(); break;
      case 3: chmod_one(); break;
      case 4: rename_one(); break;
      case 5: move_across(); break;
      case 6: remove_one(); break;
      case 7: make_file(); break;
      case 8: make_folder(); break;
      case 9: file_to_folder(); break;
      case 10: rng_.percent(50) ? add_hard_link() : remove_hard_link(); break;
      case 11: set_xattr(); break;
      case 12: make_symlink(); break;
      default: move_folder_holding_changes(); break;
    }
  }

 private:
  // The next change: its own generator; false when the plan leaves it out.
  bool begin() {
    number_ = plan_.next++;
    rng_ = Rng(plan_.seed * 0x100000001B3ull + number_);
    return !plan_.left_out.contains(number_);
  }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  // Tells the change and marks the folders of the paths it touched; a
  // folder made or moved is marked whole.
  void say(const std::string& line, std::initializer_list<std::string> touched = {}, bool whole = false) {
    log_.push_back("#" + std::to_string(number_) + " " + who_ + ": " + line);
    kinds_.push_back(who_ + ": " + line);
    if (!mark_) return;
    for (const std::string& rel : touched) {
      mark_(fs::path(rel).parent_path().string(), false);
      if (whole) mark_(rel, true);
    }
  }

  std::vector<std::string> of_kind(char kind) const {
    std::vector<std::string> out;
    for (const Entry& e : entries_of(root_))
      if (e.kind == kind) out.push_back(e.path);
    return out;
  }
  // A folder to put something in: the root ("") or a folder up to two deep.
  std::string some_folder() {
    std::vector<std::string> folders{""};
    for (const std::string& f : of_kind('d'))
      if (std::count(f.begin(), f.end(), '/') < 2) folders.push_back(f);
    return rng_.pick(folders);
  }
  std::string fresh_name(const std::string& folder, bool extension) {
    for (int tries = 0; tries < 20; ++tries) {
      std::string name = rng_.pick(kNames);
      if (tries > 4) name += std::to_string(rng_.below(100));
      if (extension) name += rng_.pick(kExtensions);
      const std::string rel = folder.empty() ? name : folder + "/" + name;
      struct stat st {};
      if (::lstat(at(rel).c_str(), &st) != 0) return rel;
    }
    return (folder.empty() ? "" : folder + "/") + "n" + std::to_string(rng_.next() % 100000);
  }
  std::string bytes(std::size_t most) {
    const std::size_t size = rng_.percent(10) ? 0 : rng_.percent(10) ? 70000 + rng_.below(30000) : rng_.below(most);
    std::string s(size, '\0');
    std::uint64_t x = rng_.next();
    for (char& c : s) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      c = static_cast<char>('a' + (x >> 59));
    }
    return s;
  }

  void make_folder() {
    const std::string rel = fresh_name(some_folder(), false);
    fs::create_directory(at(rel));
    if (rng_.percent(20)) ::chmod(at(rel).c_str(), 0700);
    say("make folder " + rel, {rel}, true);
  }
  void make_file() {
    const std::string rel = fresh_name(some_folder(), true);
    testutil::write_file(at(rel), bytes(3000));
    if (rng_.percent(25)) ::chmod(at(rel).c_str(), rng_.percent(50) ? 0600 : 0755);
    if (rng_.percent(15)) sync_test::set_xattr(at(rel), "user.tag", "t" + std::to_string(rng_.below(3)));
    say("make file " + rel, {rel});
  }
  void make_symlink() {
    const std::string rel = fresh_name(some_folder(), false);
    const std::string target = rng_.percent(50) ? rng_.pick(kNames) : "../" + rng_.pick(kNames) + ".txt";
    if (::symlink(target.c_str(), at(rel).c_str()) == 0) say("make symbolic link " + rel + " -> " + target, {rel});
  }
  void add_hard_link() {
    const auto files = of_kind('f');
    if (files.empty()) return make_file();
    const std::string from = rng_.pick(files);
    const std::string rel = fresh_name(some_folder(), true);
    if (::link(at(from).c_str(), at(rel).c_str()) == 0) say("hard link " + rel + " to " + from, {rel, from});
  }
  void remove_hard_link() {
    std::vector<std::string> linked;
    for (const Entry& e : entries_of(root_))
      if (e.kind == 'f' && e.links > 1) linked.push_back(e.path);
    if (linked.empty()) return add_hard_link();
    const std::string rel = rng_.pick(linked);
    ::unlink(at(rel).c_str());
    say("remove hard link " + rel, {rel});
  }
  void edit_in_place() {
    const auto files = of_kind('f');
    if (files.empty()) return make_file();
    const std::string rel = rng_.pick(files);
    const int fd = ::open(at(rel).c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string more = bytes(200);
    const off_t where = static_cast<off_t>(rng_.below(4000));
    const bool written = ::pwrite(fd, more.data(), more.size(), where) >= 0;
    ::close(fd);
    if (written) say("edit in place " + rel + " at " + std::to_string(where), {rel});
  }
  void rewrite() {
    const auto files = of_kind('f');
    if (files.empty()) return make_file();
    const std::string rel = rng_.pick(files);
    const std::string swap = at(rel) + ".swap~";
    testutil::write_file(swap, bytes(3000));
    fs::rename(swap, at(rel));
    say("rewrite " + rel, {rel});
  }
  void touch() {
    const auto all = entries_of(root_);
    if (all.empty()) return make_file();
    const Entry& e = rng_.pick(all);
    sync_test::set_mtime(at(e.path), 1'600'000'000 + static_cast<long long>(rng_.below(1000000)),
                         static_cast<long>(rng_.below(1000)) * 1000);
    say("touch " + e.path, {e.path});
  }
  void chmod_one() {
    const auto all = entries_of(root_);
    std::vector<Entry> modes;
    for (const Entry& e : all)
      if (e.kind != 'l') modes.push_back(e);
    if (modes.empty()) return make_file();
    const Entry& e = rng_.pick(modes);
    static const std::vector<unsigned> file_modes = {0644, 0600, 0755, 0640, 0444};
    static const std::vector<unsigned> folder_modes = {0755, 0700, 0750};
    const unsigned m = e.kind == 'd' ? rng_.pick(folder_modes) : rng_.pick(file_modes);
    ::chmod(at(e.path).c_str(), m);
    std::ostringstream s;
    s << std::oct << m;
    say("chmod " + s.str() + " " + e.path, {e.path});
  }
  void rename_one() {
    const auto all = entries_of(root_);
    if (all.empty()) return make_file();
    const Entry& e = rng_.pick(all);
    const std::string parent = fs::path(e.path).parent_path().string();
    const std::string to = fresh_name(parent, e.kind == 'f');
    if (::rename(at(e.path).c_str(), at(to).c_str()) == 0) say("rename " + e.path + " to " + to, {e.path, to}, e.kind == 'd');
  }
  void move_across() {
    const auto all = entries_of(root_);
    if (all.empty()) return make_file();
    const Entry& e = rng_.pick(all);
    const std::string folder = some_folder();
    if (folder == e.path || folder.starts_with(e.path + "/")) return;
    const std::string to = fresh_name(folder, e.kind == 'f');
    if (::rename(at(e.path).c_str(), at(to).c_str()) == 0) say("move " + e.path + " to " + to, {e.path, to}, e.kind == 'd');
  }
  void remove_one() {
    const auto all = entries_of(root_);
    if (all.empty()) return make_file();
    const Entry& e = rng_.pick(all);
    std::error_code ec;
    fs::remove_all(at(e.path), ec);
    say("delete " + e.path, {e.path});
  }
  void file_to_folder() {
    const auto files = of_kind('f');
    if (files.empty()) return make_folder();
    const std::string rel = rng_.pick(files);
    ::unlink(at(rel).c_str());
    fs::create_directory(at(rel));
    if (rng_.percent(50)) testutil::write_file(at(rel) + "/inside.txt", bytes(500));
    say("replace file " + rel + " by a folder", {rel}, true);
  }
  void set_xattr() {
    const auto all = entries_of(root_);
    std::vector<std::string> targets;
    for (const Entry& e : all)
      if (e.kind != 'l') targets.push_back(e.path);
    if (targets.empty()) return make_file();
    const std::string rel = rng_.pick(targets);
    if (rng_.percent(30)) {
      ::lremovexattr(at(rel).c_str(), "user.tag");
      say("remove extended attribute of " + rel, {rel});
    } else {
      sync_test::set_xattr(at(rel), "user.tag", "v" + std::to_string(rng_.below(5)));
      say("set extended attribute of " + rel, {rel});
    }
  }
  void move_folder_holding_changes() {
    const auto folders = of_kind('d');
    if (folders.empty()) return make_folder();
    const std::string folder = rng_.pick(folders);
    const std::string inside = fresh_name(folder, true);
    testutil::write_file(at(inside), bytes(800));
    for (const Entry& e : entries_of(at(folder)))
      if (e.kind == 'f' && rng_.percent(50)) {
        testutil::write_file(at(folder + "/" + e.path), bytes(800));
        break;
      }
    say("change inside " + folder + " (" + inside + ")", {inside, folder + "/x"}, false);
    const std::string parent = some_folder();
    if (parent == folder || parent.starts_with(folder + "/")) return;
    const std::string to = fresh_name(parent, false);
    if (::rename(at(folder).c_str(), at(to).c_str()) == 0) say("move folder " + folder + " to " + to, {folder, to}, true);
  }

  std::string root_;
  Plan& plan_;
  Rng rng_{0};
  std::size_t number_ = 0;
  std::vector<std::string>& log_;
  std::string who_;
  Mark mark_;
  std::vector<std::string> kinds_;
};

// How the syncs of a run went, and how A decided each round.
struct Tally {
  std::uint64_t syncs = 0;
  std::uint64_t paused = 0;
  std::uint64_t partial = 0;
  std::uint64_t rounds = 0;
  // Syncs of A's rounds that the fast path ended (no pass decided), rounds
  // decided without the whole tree, and why the others took it.
  std::uint64_t fast = 0;
  std::uint64_t decided = 0;
  std::map<std::string, std::uint64_t> whole_tree_because;
  std::map<std::string, std::uint64_t> rebuilt_because;
  // Rounds whose first pass was compared with a decide-only run.
  std::uint64_t compared = 0;
};

// How A's watcher marks what changed: not at all (every round looks at the
// whole root), exactly, or exactly with events dropped now and then.
enum class Marking { None, Exact, Dropping };

// One seed: its server, its two roots and its history.
class History {
 public:
  History(std::uint64_t seed, Tally& tally, std::set<std::size_t> left_out = {})
      : seed_(seed), rng_(seed), tally_(tally), plan_{seed, std::move(left_out), 0} {
    a_ = tmp_.path() + "/a";
    b_ = tmp_.path() + "/b";
    fs::create_directory(a_);
    fs::create_directory(b_);
    const std::size_t roll = rng_.below(100);
    marking_ = roll < 40 ? Marking::None : roll < 85 ? Marking::Exact : Marking::Dropping;
    if (marking_ != Marking::None) {
      marks_ = std::make_shared<scope::Marks>();
      scope_ = std::make_shared<scope::Source>(marks_, marks_->all_since());
    }
  }

  // The whole history; the first failure ends it.
  std::optional<Failed> run() {
    if (auto f = init(a_, "alice", "laptop")) return f;
    Changer::Mark mark;
    if (marks_)
      mark = [this](const std::string& folder, bool whole) { marks_->mark(path_of(folder), whole); };
    Changer on_a(a_, plan_, log_, "A", mark);
    on_a.tree(8 + rng_.below(25));
    if (auto f = sync_checked(a_)) return f;
    if (auto f = init(b_, "bob", "desktop")) return f;
    if (auto f = settle()) return f;
    Changer on_b(b_, plan_, log_, "B");
    for (int round = 1; round <= kRounds; ++round) {
      log_.push_back("round " + std::to_string(round));
      const std::size_t changes = 1 + rng_.below(4);
      for (std::size_t n = 0; n < changes; ++n) on_a.change();
      const std::vector<std::string> made = on_a.take_kinds();
      if (marking_ == Marking::Dropping && rng_.percent(30)) {
        marks_->mark_event(Path{}, scope::kUserDropped);
        log_.push_back("A: the watcher dropped events");
      }
      bool theirs = false;
      if (rng_.percent(50)) {
        theirs = true;
        const std::size_t count = 1 + rng_.below(3);
        for (std::size_t n = 0; n < count; ++n) on_b.change();
        if (auto f = sync_checked(b_)) return f;
      }
      // One file edited in a quiet tree is what the ledger is for.
      const bool one_edit = !theirs && made.size() == 1 && made.front().starts_with("A: edit in place");
      if (auto f = round_of_a(one_edit)) return f;
      if (auto f = settle()) return f;
    }
    return std::nullopt;
  }

  const std::vector<std::string>& log() const { return log_; }
  // How many changes the history drew, made or left out.
  std::size_t changes() const { return plan_.next; }

 private:
  static Path path_of(const std::string& rel) {
    Path out;
    for (const auto& part : fs::path(rel))
      if (!part.empty()) out.push_back(Name::trusted(part.string()));
    return out;
  }

  std::optional<Failed> init(const std::string& path, const std::string& user, const std::string& device) {
    auto made = root::init_root(path, server_.settings(user, device));
    if (!made.ok()) return Failed{"making " + path + " a root: " + made.error().to_string()};
    return std::nullopt;
  }

  // The options of one sync: the clock, and a seed of its own for its new
  // objects' ids.
  sync::SyncOptions options_of_sync() {
    sync::SyncOptions options;
    options.clock = &clock_;
    options.check_finalized = true;
    std::array<std::uint8_t, 16> seed{};
    const std::uint64_t salt[2] = {seed_, ++syncs_};
    std::memcpy(seed.data(), salt, sizeof salt);
    options.id_seed = seed;
    return options;
  }

  // A's round: first a decide-only run, which must change nothing; then
  // the sync itself, whose first pass must decide what the decide-only
  // run decided on the same disk, state and server.
  //
  // When the guard against mass deletions stops the sync, it must stop the
  // decide-only run alike; the user then lets the deletions through from
  // the command line (no watcher's marks), and that sync is compared.
  std::optional<Failed> round_of_a(bool one_edit) {
    tally_.rounds += 1;
    for (const bool allow : {false, true}) {
      auto f = round_of_a(one_edit, allow);
      if (!f || f->what != kPaused) return f;
    }
    return Failed{"A's round paused though its deletions were let through"};
  }

  static constexpr std::string_view kPaused = "paused";

  std::optional<Failed> round_of_a(bool one_edit, bool allow_mass_delete) {
    sync::SyncOptions options = options_of_sync();
    options.allow_mass_delete = allow_mass_delete;
    std::optional<incr::Decisions> alone;
    {
      sync::SyncOptions dry = options;
      dry.dry_run = true;
      dry.skip_fast = true;
      dry.on_decided = [&alone](const incr::Decisions& d) {
        if (!alone) alone = d;
      };
      const sync_test::Picture before = sync_test::picture_of(a_);
      const auto generation = generation_of(a_);
      auto got = sync::sync(a_, dry);
      if (!got.ok()) return Failed{"the decide-only run of A failed: " + got.error().to_string()};
      // A dry run decides over the whole tree, never from the ledger.
      if (!got->whole_tree_because || got->looked)
        return Failed{"the decide-only run of A did not take the whole tree"};
      std::string changed;
      for (const std::string& d : sync_test::differences(before, sync_test::picture_of(a_))) changed += "\n  " + d;
      if (!changed.empty()) return Failed{"the decide-only run of A changed the disk:" + changed};
      if (generation_of(a_) != generation) return Failed{"the decide-only run of A wrote to the state"};
    }
    // What the comparison reads besides the two records: the rows stored
    // before the sync and the server's tree as the journal leaves it.
    std::map<ObjectId, Row> stored;
    Tree server;
    {
      auto opened = root::Root::open(a_, false);
      if (!opened.ok()) return Failed{"opening A: " + opened.error().to_string()};
      root::Root root = std::move(opened).take();
      auto loaded = root.state().load_base_and_rows();
      if (!loaded.ok()) return Failed{"loading A's base and rows: " + loaded.error().to_string()};
      server = std::move(loaded->first);
      stored = std::move(loaded->second);
      auto caught = sync::catch_up(root, server);
      if (!caught.ok()) return Failed{"reading the server's journal for A: " + caught.error().to_string()};
    }
    std::optional<incr::Decisions> first;
    options.on_decided = [&first](const incr::Decisions& d) {
      if (!first) first = d;
    };
    if (!allow_mass_delete) options.scope = scope_;
    sync::SyncReport report;
    if (auto f = sync_checked(a_, options, &report, !allow_mass_delete)) return f;
    if (report.outcome.is_paused()) {
      auto told = [](const std::optional<incr::Decisions>& d) -> std::string {
        if (!d) return "(no pass decided)";
        return d->mass_delete ? d->mass_delete->message : "(the guard let it go on)";
      };
      if (!alone || !first || alone->mass_delete != first->mass_delete)
        return Failed{"the guard stopped A's first pass and the decide-only run differently:\n  first pass: " +
                      told(first) + "\n  decide-only run: " + told(alone)};
      return Failed{std::string(kPaused)};
    }
    // A round that found its ledger wrong, or its pass from the ledger
    // deciding otherwise than the whole tree, took the whole tree after all:
    // the sync is right, the shortcut was not.
    if (report.ledger_check == sync::LedgerCheck::Defects)
      return Failed{"A's round found its ledger wrong and took the whole tree: " +
                    report.whole_tree_because.value_or("(no reason given)")};
    // Reasons by their first line: some go on with what they found.
    auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
    if (report.ledger_rebuilt_because) tally_.rebuilt_because[first_line(*report.ledger_rebuilt_because)] += 1;
    const bool whole = report.whole_tree_because.has_value();
    if (whole) tally_.whole_tree_because[first_line(*report.whole_tree_because)] += 1;
    else if (!first) tally_.fast += 1;
    else tally_.decided += 1;
    if (one_edit && whole)
      return Failed{"one file edited in a quiet tree took the whole tree: " + *report.whole_tree_because};
    if (alone && first) {
      tally_.compared += 1;
      // The objects the first pass decided about: an incremental pass's
      // record holds only what it loaded.
      std::set<ObjectId> set;
      for (const auto& [id, n] : first->identified) set.insert(id);
      for (const auto& [id, n] : first->shared) set.insert(id);
      for (const auto& [id, n] : first->rows) set.insert(id);
      for (const auto& [id, n] : first->target) set.insert(id);
      if (auto differ = incr::compare(*first, *alone, set, stored, server))
        return Failed{"A's first pass (incremental) and the decide-only run (full) decide differently:\n" + *differ};
    }
    return std::nullopt;
  }

  static std::optional<std::uint64_t> generation_of(const std::string& path) {
    auto opened = root::Root::open(path, false);
    if (!opened.ok()) return std::nullopt;
    auto g = opened->state().generation();
    return g.ok() ? *g : std::nullopt;
  }

  std::optional<Failed> sync_checked(const std::string& root) { return sync_checked(root, options_of_sync(), nullptr); }

  // A sync of the root, then the check of its ledger against a fresh scan.
  // When the guard against mass deletions pauses it, the user lets them
  // through, unless the caller takes the pause itself.
  std::optional<Failed> sync_checked(const std::string& root, sync::SyncOptions options, sync::SyncReport* out,
                                     bool may_pause = false) {
    const std::string which = root == a_ ? "A" : "B";
    auto got = sync::sync(root, options);
    tally_.syncs += 1;
    if (got.ok() && got->outcome.is_paused()) {
      tally_.paused += 1;
      log_.push_back(which + " paused: " + got->outcome.reason);
      if (!may_pause) {
        options.allow_mass_delete = true;
        got = sync::sync(root, options);
      }
    }
    if (!got.ok()) return Failed{"the sync of " + which + " failed: " + got.error().to_string()};
    const bool paused = got->outcome.is_paused();
    if (paused && !may_pause) return Failed{"the sync of " + which + " paused: " + got->outcome.reason};
    if (!got->outcome.is_synced() && !paused) tally_.partial += 1;
    // A paused sync took up nothing: its ledger still tells the last sync.
    if (auto wrong = paused ? std::nullopt : ledger_defects(root))
      return Failed{"the ledger of " + which + " after its sync: " + *wrong};
    if (out) *out = std::move(got).take();
    return std::nullopt;
  }

  // Syncs B and A in turn until the two roots hold the same tree.
  std::optional<Failed> settle() {
    std::vector<std::string> differ;
    for (int n = 0; n < kSettleSyncs; ++n) {
      if (auto f = sync_checked(n % 2 == 0 ? b_ : a_)) return f;
      differ = sync_test::differences(sync_test::picture_of(a_), sync_test::picture_of(b_));
      if (differ.empty() && n % 2 == 1) return std::nullopt;
    }
    std::string text = "the roots still differ after " + std::to_string(kSettleSyncs) + " syncs:";
    for (const std::string& d : differ) text += "\n  " + d;
    return Failed{text};
  }

  // The stored ledger against what a whole scan of the root finds, every
  // object the next round looks at again aside; none when they agree.
  std::optional<std::string> ledger_defects(const std::string& path) {
    auto opened = root::Root::open(path, false);
    if (!opened.ok()) return "opening the root: " + opened.error().to_string();
    root::Root root = std::move(opened).take();
    state::State& st = root.state();
    auto loaded = incr::Ledger::load(st);
    if (!loaded.ok()) return "loading the ledger: " + loaded.error().to_string();
    if (!*loaded) return std::string("no ledger was stored");
    auto excluded = selection::Excluded::read(st);
    auto rules = rules::Rules::load(root.state_dir());
    if (!excluded.ok() || !rules.ok()) return std::string("reading the selection");
    const selection::Selection sel(std::move(excluded).take(), std::move(rules).take());
    auto dirty = st.dirty();
    auto glances = st.glance_rows();
    if (!dirty.ok() || !glances.ok()) return std::string("reading the rows");
    const rebuild::Glanced glanced(std::move(glances).take(), {});

    scan::Options options;
    options.temp_prefix = root.temp_prefix();
    const engine::metadata::OwnerNames names = engine::metadata::owner_names();
    options.policy = &names;
    options.known = &glanced;
    options.clock = &clock_;
    options.excluded = [&sel](const Path& p, const fsops::Stat& s) { return sel.leaves_out_roughly(p, s); };
    auto whole = scan::scan(root.dir(), options);
    if (!whole.ok()) return "scanning: " + whole.error().to_string();
    std::vector<scan::Scanned> entries;
    std::vector<std::optional<ObjectId>> ids;
    for (const auto& e : whole->entries) {
      if (!e) continue;
      entries.push_back(*e);
      ids.push_back(glanced.provisional(*e));
    }
    const rebuild::Places places(std::move(entries), std::move(ids));
    const std::set<ObjectId> open = std::move(dirty).take();
    const rebuild::Taken taken = [&open](const ObjectId& id) { return id == ObjectId{} || open.contains(id); };
    auto defects = rebuild::check(st, **loaded, sel, places, taken);
    if (!defects.ok()) return "checking: " + defects.error().to_string();
    if (defects->empty()) return std::nullopt;
    // Each defect with what the state holds of its object.
    auto rows = st.load_rows();
    auto base = st.load_base();
    std::string text;
    for (const rebuild::Defect& d : *defects) {
      text += "\n  " + d.object.to_string() + ": " + d.why;
      if (rows.ok())
        if (const auto r = rows->find(d.object); r != rows->end()) text += "\n    row " + incr::debug(r->second);
      if (base.ok())
        if (const Node* n = base->find(d.object)) text += "\n    base " + incr::debug(*n);
    }
    return text;
  }

  std::uint64_t seed_;
  Rng rng_;
  Tally& tally_;
  LaterClock clock_;
  MemoryServer server_;
  testutil::TempDir tmp_;
  std::string a_, b_;
  std::vector<std::string> log_;
  std::uint64_t syncs_ = 0;
  Plan plan_;
  Marking marking_ = Marking::None;
  std::shared_ptr<scope::Marks> marks_;
  std::shared_ptr<scope::Source> scope_;
};

TEST(Differential, RandomHistoriesKeepTheLedgerTrueAndTheRootsEqual) {
  const std::uint64_t first = env_or("TOVIK_DIFFERENTIAL_FIRST", kCiFirst);
  const std::uint64_t count = env_or("TOVIK_DIFFERENTIAL_COUNT", kCiCount);
  Tally tally;
  std::uint64_t failed = 0;
  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    History history(seed, tally);
    const std::optional<Failed> f = history.run();
    if (!f) continue;
    failed += 1;
    auto told = [](const History& h) {
      std::string out;
      for (const std::string& line : h.log()) out += "\n  " + line;
      return out;
    };
    ADD_FAILURE() << "seed " << seed << ": " << f->what << "\nthe history:" << told(history)
                  << "\nreplay: scripts/differential " << seed << " 1";
    if (count != 1) continue;
    // A replay of one seed shrinks its history: each change in turn is left
    // out for good when the history still fails without it.
    std::set<std::size_t> left_out;
    std::optional<Failed> last = f;
    std::string last_told = told(history);
    Tally scratch;
    // A shorter history may reach changes the first one never drew.
    std::size_t drawn = history.changes();
    for (std::size_t k = 0; k < drawn; ++k) {
      std::set<std::size_t> trial = left_out;
      trial.insert(k);
      History shorter(seed, scratch, trial);
      auto still = shorter.run();
      drawn = std::max(drawn, shorter.changes());
      if (still) {
        left_out = std::move(trial);
        last = std::move(still);
        last_told = told(shorter);
      }
    }
    std::printf("seed %llu without %zu of the %zu changes drawn: %s\nthe history:%s\n",
                static_cast<unsigned long long>(seed), left_out.size(), drawn, last->what.c_str(),
                last_told.c_str());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  std::printf("differential: seeds %llu to %llu, %llu failed, %.3f s per seed, %llu syncs (%llu paused, %llu not "
              "fully synced)\n",
              n(first), n(first + count - 1), n(failed), count ? seconds / static_cast<double>(count) : 0.0,
              n(tally.syncs), n(tally.paused), n(tally.partial));
  std::printf("  rounds of A: %llu, %llu ended by the fast path, %llu decided without the whole tree, %llu compared "
              "with a decide-only run\n",
              n(tally.rounds), n(tally.fast), n(tally.decided), n(tally.compared));
  for (const auto& [why, times] : tally.whole_tree_because)
    std::printf("  whole tree %llu times: %s\n", n(times), why.c_str());
  for (const auto& [why, times] : tally.rebuilt_because)
    std::printf("  ledger rebuilt %llu times: %s\n", n(times), why.c_str());
}

}  // namespace
}  // namespace tovik::differential_test
