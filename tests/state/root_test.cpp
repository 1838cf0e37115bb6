// The sync root on real folders: making one against a tovik-server on
// loopback, opening it (marker, lock, state, configuration), its small files
// and the durable write under a SIGKILL.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "client/script_server.h"
#include "engine/client/client.h"
#include "engine/state/root.h"
#include "engine/state/sqlite.h"
#include "fs/fsops_testutil.h"
#include "protocol/local.h"
#include "protocol/utf8.h"
#include "server/server_testutil.h"
#include "testutil/closed_port.h"

namespace tovik::root {
namespace {

namespace fs = std::filesystem;
using testutil::closed_port;
using testutil::read_file;
using testutil::write_file;

// lstat does not follow links, so a dangling link counts as existing.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The low twelve bits: permissions with setuid, setgid and sticky, without the file type.
std::uint32_t mode_of(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Hooks whose sleep returns at once and whose notices go nowhere, so a case with an unreachable
// server costs no waiting time.
client::Hooks no_waits() {
  client::Hooks h;
  h.sleep = [](client::Clock::duration) {};
  h.notices = [](const std::string&) {};
  return h;
}

// Gives each test a populated live server and an empty folder named `root` that is not yet a sync
// root. Tests that need one call make_root() first, which talks to the server, so the server must
// still be running then.
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is populated before settings() asks it for a user's token. The umask is fixed
    // because the tests compare exact modes: under 022 a file created with 0666 would show 0644,
    // so a 0600 result must come from the code under test.
    server.populate();
    ::umask(022);
    folder = tmp / "root";
    fs::create_directory(folder);
  }

  InitSettings settings(const std::string& user = "alice") {
    InitSettings s;
    s.server = "http://127.0.0.1:" + std::to_string(server.port());
    s.ns = "photos";
    s.token = server.token(user);
    s.device_name = "laptop";
    return s;
  }

  void make_root() {
    auto r = init_root(folder, settings());
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }

  server::testing::LiveServer server;
  testutil::TempDir tmp;
  std::string folder;
};

TEST_F(RootTest, InitMakesARootThatOpens) {
  InitSettings s = settings();
  // Slashes at the end of the server address are dropped before it is stored; the configuration
  // read below has none.
  s.server += "///";
  auto made = init_root(folder, s);
  ASSERT_TRUE(made.ok()) << made.error().to_string();

  EXPECT_EQ(mode_of(folder + "/.tovik"), 0700u);
  EXPECT_EQ(mode_of(folder + "/.tovik/config.json"), 0600u);
  EXPECT_EQ(mode_of(folder + "/.tovik/root-id"), 0600u);
  // The name the new configuration is written under must be gone once the file is in place.
  EXPECT_FALSE(exists(folder + "/.tovik/config.json.new"));
  const std::string id = read_file(folder + "/.tovik/root-id");
  EXPECT_TRUE(local::check_root_id(id).ok()) << id;
  // The id is written in lower case and without a line end, so its bytes can be compared directly
  // with the copy in the state.
  EXPECT_EQ(id.find_first_of("ABCDEF\n"), std::string::npos);

  auto config = read_config(folder);
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  EXPECT_EQ(config->server, "http://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(config->ns, "photos");
  EXPECT_EQ(config->device_name, "laptop");
  EXPECT_EQ(config->filenames, Filenames::Faithful);
  // The stored bytes are exactly the pretty form of what was read, so reading and writing again
  // changes nothing.
  EXPECT_EQ(read_file(folder + "/.tovik/config.json"), *engine::config::to_pretty(*config));

  auto root_id = read_root_id(folder);
  ASSERT_TRUE(root_id.ok()) << root_id.error().to_string();
  EXPECT_EQ(*root_id, id);

  auto root = Root::open(folder, true);
  ASSERT_TRUE(root.ok()) << root.error().to_string();
  EXPECT_EQ(root->config(), *config);
  EXPECT_EQ(root->state_file(), folder + "/.tovik/state.sqlite");
  // The state keeps its own copy of the marker's id; opening compares the two to tell whether
  // folder and state belong together.
  EXPECT_EQ(*root->state().get("root_id"), std::optional<std::string>(id));
  EXPECT_EQ(mode_of(folder + "/.tovik/stage"), 0700u);
  EXPECT_EQ(mode_of(folder + "/.tovik/chunks"), 0700u);
  EXPECT_TRUE(exists(folder + "/.tovik/lock"));

  // A second init stops at the existing root.
  auto again = init_root(folder, settings());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), folder + " is already a sync root");
}

// The first four cases fail on the path itself and name it alone. The last three fail at the
// server and add that nothing in the folder changed. Both kinds must leave the disk as it was.
TEST_F(RootTest, InitRefusalsLeaveNothingOnDisk) {
  write_file(tmp / "file", "x");
  fs::create_directory_symlink(folder, tmp / "link");
  fs::create_directory(tmp / "held");
  // An empty `.tovik` is enough to count as a sync root; no marker or configuration has to be
  // inside.
  fs::create_directory(tmp / "held/.tovik");

  testing::ScriptServer other;
  // A server that answers correctly but speaks protocol 2, so the refusal comes from the version
  // and not from a failed request.
  other.script({}, testing::Reply::ok(R"({"protocol":2,"server_version":"t","head":5,"max_batch_bytes":1})"));

  struct Case {
    std::string what;
    std::string path;
    std::string server;  // empty: the live server
    std::string token;   // empty: alice's
    std::string text;    // the whole error, or its start when `prefix`
    bool prefix = false;
  };
  const std::string missing = tmp / "missing";
  const std::vector<Case> cases = {
      {"not a folder", tmp / "file", "", "", tmp / "file" + " is not a directory"},
      {"link to a folder", tmp / "link", "", "", tmp / "link" + " is not a directory"},
      {"no such path", missing, "", "", missing + ": No such file or directory (os error 2)"},
      {"already a root", tmp / "held", "", "", tmp / "held" + " is already a sync root"},
      {"unreachable server", folder, "http://127.0.0.1:" + std::to_string(closed_port()), "",
       folder + " was not made a sync root, and nothing in it changed: server info: ", true},
      {"other protocol", folder, other.url(), "",
       folder + " was not made a sync root, and nothing in it changed: the server speaks protocol 2, "
                "this client 1: upgrade whichever is older"},
      {"refused token", folder, "", "not-a-token",
       folder + " was not made a sync root, and nothing in it changed: server info: the server "
                "refused the access token"},
  };
  // Shared by all cases; it matters most for the closed port, where the client may wait between
  // tries.
  const client::Hooks hooks = no_waits();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InitSettings s = settings();
    if (!c.server.empty()) s.server = c.server;
    if (!c.token.empty()) s.token = c.token;
    auto r = init_root(c.path, s, &hooks);
    ASSERT_FALSE(r.ok());
    if (c.prefix)
      EXPECT_EQ(r.error().to_string().rfind(c.text, 0), 0u) << r.error().to_string();
    else
      EXPECT_EQ(r.error().to_string(), c.text);
  }
  // Three cases ran against this same folder, so anything one of them left behind shows up here.
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(fs::is_empty(tmp / "held/.tovik"));
}

TEST_F(RootTest, OpenChecksTheMarkerBeforeTheLock) {
  make_root();
  const std::string id = read_file(folder + "/.tovik/root-id");

  // A trailing line end still matches.
  write_file(folder + "/.tovik/root-id", id + "\n");
  // The opened root is a temporary and ends with this statement, which frees the lock for the next
  // open.
  EXPECT_TRUE(Root::open(folder, false).ok());

  // No marker: paused, and not even a lock file appears.
  fs::remove(folder + "/.tovik/root-id");
  // Removed so that its absence below proves the marker is checked before the lock file is
  // created.
  fs::remove(folder + "/.tovik/lock");
  auto r = Root::open(folder, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Paused);
  EXPECT_EQ(r.error().to_string(),
            folder + " has no .tovik marker: either it was never set up with `tovik init`, or the "
                     "filesystem that holds it is not mounted. Sync is paused and nothing was changed.");
  EXPECT_FALSE(exists(folder + "/.tovik/lock"));
  // open_config() insists on the marker as Root::open does, while read_config() reads the file
  // without looking at it.
  EXPECT_EQ(open_config(folder).error().kind(), ErrorKind::Paused);
  EXPECT_TRUE(read_config(folder).ok());

  // Another root's marker, or a state without its copy: not this state's
  // folder.
  const std::string mismatch = "the root marker in " + folder +
                               " does not match its state: this is not the folder that state "
                               "belongs to. Sync is paused and nothing was changed.";
  // Replaces the id with 32 letters `a`, which differs from the copy in the state.
  write_file(folder + "/.tovik/root-id", std::string(32, 'a'));
  r = Root::open(folder, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Paused);
  EXPECT_EQ(r.error().to_string(), mismatch);

  // The right marker goes back first, so the missing copy in the state is the only thing left to
  // refuse. The inner block closes the database before the root is opened again.
  write_file(folder + "/.tovik/root-id", id);
  {
    auto s = state::State::open(folder + "/.tovik/state.sqlite");
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->db().exec("DELETE FROM kv WHERE key = 'root_id'").ok());
  }
  r = Root::open(folder, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), mismatch);
}

TEST_F(RootTest, SecondOpenIsBusyAndOtherLockFailuresAreThemselves) {
  make_root();
  {
    auto first = Root::open(folder, false);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    // Both opens happen in one process, so the lock has to hold between two handles and not just
    // between two processes.
    auto second = Root::open(folder, false);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), ErrorKind::Busy);
    EXPECT_EQ(second.error().to_string(), "another tovik is already working on " + folder);
  }
  // Dropped: the lock is free again.
  EXPECT_TRUE(Root::open(folder, false).ok());

  // A link planted at the lock's name is neither followed nor reported as
  // another tovik.
  fs::remove(folder + "/.tovik/lock");
  // The target does not exist. An open that followed the link and created the file would make
  // `elsewhere`, which the last check rules out; refusing to follow gives ELOOP instead.
  fs::create_symlink(tmp / "elsewhere", folder + "/.tovik/lock");
  auto r = Root::open(folder, false);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().kind(), ErrorKind::Busy);
  EXPECT_TRUE(r.error().has_code(ELOOP)) << r.error().to_string();
  EXPECT_FALSE(exists(tmp / "elsewhere"));
}

TEST_F(RootTest, OpenRefusesALinkedRootAndAStateFolderOccupied) {
  make_root();
  // The link leads to a valid root, so the refusal can only come from the link itself.
  fs::create_directory_symlink(folder, tmp / "link");
  auto r = Root::open(tmp / "link", false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().has_code(ELOOP));
  EXPECT_EQ(r.error().frames().back().text, "open sync root " + tmp / "link");

  fs::remove_all(folder + "/.tovik/chunks");
  // A plain file where a folder belongs gives ENOTDIR; it is not replaced.
  write_file(folder + "/.tovik/chunks", "");
  r = Root::open(folder, false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().has_code(ENOTDIR)) << r.error().to_string();

  // The stray file goes away first, so the configuration is the only thing left to fail on. Its
  // text is valid JSON with a number where the server's address belongs.
  fs::remove(folder + "/.tovik/chunks");
  write_file(folder + "/.tovik/config.json", "{\"server\":1}");
  r = Root::open(folder, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().frames().back().text, "read the configuration");
}

TEST_F(RootTest, FullCheckedAndTheFolderName) {
  make_root();
  auto root = Root::open(folder, false);
  ASSERT_TRUE(root.ok());
  const std::string file = folder + "/.tovik/full-checked";

  // No file yet, which gives the same answer as a file that holds no usable number.
  EXPECT_EQ(root->full_checked(), std::nullopt);
  // White space around the number and one sign are accepted. Trailing letters, a second sign and
  // 2^63, one past the largest int64, give nothing, while -2^63 still fits.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"", std::nullopt},
      {"17a", std::nullopt},
      {"1700000000\n", 1700000000},
      {" +42 ", 42},
      {"-5", -5},
      {"+-5", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, want] : cases) {
    write_file(file, text);
    EXPECT_EQ(root->full_checked(), want) << text;
  }
  ASSERT_TRUE(root->set_full_checked(1700000123).ok());
  EXPECT_EQ(read_file(file), "1700000123");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(root->full_checked(), 1700000123);

  // The new name must reach both the configuration in memory and the file on disk.
  ASSERT_TRUE(root->take_up_folder_name("holiday photos").ok());
  EXPECT_EQ(root->config().ns, "holiday photos");
  EXPECT_EQ(read_config(folder)->ns, "holiday photos");

  // A name with a line break is refused before either copy changes, so the two stay in step.
  auto bad = root->take_up_folder_name("a\nb");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(root->config().ns, "holiday photos");
  EXPECT_EQ(read_config(folder)->ns, "holiday photos");
}

// The root's own work names carry this device's id; a temporary name is 60
// bytes and an aside name never grows past 143, its own part cut on a
// character boundary.
TEST_F(RootTest, WorkNames) {
  make_root();
  auto root = Root::open(folder, false);
  ASSERT_TRUE(root.ok()) << root.error().to_string();
  const std::string prefix = ".tovik-tmp-" + root->config().device.to_string() + "-";
  EXPECT_EQ(root->temp_prefix(), prefix);

  const std::string t1 = root->temp_name(), t2 = root->temp_name();
  // The prefix is 44 bytes: 11 for `.tovik-tmp-`, 32 for the device id and 1 for the dash. Sixteen
  // random hex digits bring it to 60.
  EXPECT_EQ(t1.size(), 60u);
  EXPECT_TRUE(t1.starts_with(prefix));
  EXPECT_EQ(t1.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << t1;
  EXPECT_NE(t1, t2);

  // 67 bytes come before the entry's own name, which leaves 76 for it.
  const std::string head = prefix + "aside-";
  // Two bytes in UTF-8, so a cut at a fixed byte count can fall inside it.
  const std::string e_acute = "\xc3\xa9";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* what;
    std::string name;
    std::string kept;
  };
  // Every long name is 200 bytes and 76 of them fit. After 74 `n` the first é ends exactly at byte
  // 76 and stays. After 75 it would end at 77, so it is dropped whole and 75 bytes remain. A name
  // that is not UTF-8 has no characters to respect and keeps all 76.
  const std::vector<Case> cases = {
      {"ascii", std::string(200, 'n'), std::string(76, 'n')},
      {"cut between characters", std::string(74, 'n') + repeat(e_acute, 63),
       std::string(74, 'n') + e_acute},
      {"cut inside a character", std::string(75, 'n') + repeat(e_acute, 62) + "n",
       std::string(75, 'n')},
      {"not UTF-8: cut at the byte", std::string(75, 'n') + repeat("\xe9", 125),
       std::string(75, 'n') + "\xe9"},
      {"short", "notes.txt", "notes.txt"},
  };
  for (const auto& c : cases) {
    const std::string aside = root->aside_name(c.name);
    ASSERT_TRUE(aside.starts_with(head)) << c.what;
    // Exactly 16 hex digits follow the head: the first character that is not one is the dash at
    // head.size() + 16, and the entry's own name starts right after it.
    EXPECT_EQ(aside.find_first_not_of("0123456789abcdef", head.size()), head.size() + 16) << c.what;
    EXPECT_EQ(aside[head.size() + 16], '-') << c.what;
    EXPECT_EQ(aside.substr(head.size() + 17), c.kept) << c.what;
    EXPECT_LE(aside.size(), 143u) << c.what;
  }
  EXPECT_EQ(root->aside_name(std::string(200, 'n')).size(), 143u);
  EXPECT_EQ(root->aside_name(std::string(74, 'n') + repeat(e_acute, 63)).size(), 143u);
  EXPECT_TRUE(utf8::is_valid(root->aside_name(std::string(75, 'n') + repeat(e_acute, 62) + "n")));
  // The random digits differ on each call, so setting aside the same name twice gives two names.
  EXPECT_NE(root->aside_name("a"), root->aside_name("a"));
}

TEST_F(RootTest, RootIdIsChecked) {
  make_root();
  const std::string id = read_file(folder + "/.tovik/root-id");
  // read_root_id() trims white space and checks the form, while read_marker() hands back the bytes
  // as they stand.
  write_file(folder + "/.tovik/root-id", "  " + id + "\n");
  EXPECT_EQ(*read_root_id(folder), id);
  EXPECT_EQ(*read_marker(folder), "  " + id + "\n");
  // Text shaped like a path is not an id and is refused, as is a missing marker.
  write_file(folder + "/.tovik/root-id", "../../etc");
  EXPECT_FALSE(read_root_id(folder).ok());
  fs::remove(folder + "/.tovik/root-id");
  EXPECT_FALSE(read_root_id(folder).ok());
}

TEST(RootName, LastComponent) {
  // A trailing slash or `/.` is skipped to find the name. No name is offered for the bare root,
  // `..`, a leading space, a control character, bytes that are not UTF-8, or 65 characters where
  // 64 still pass.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/home/me/Photos", "Photos"},
      {"/home/me/Photos/", "Photos"},
      {"/home/me/Photos/.", "Photos"},
      {"Photos", "Photos"},
      {"/", std::nullopt},
      {"/home/..", std::nullopt},
      {"/home/ lead", std::nullopt},
      {"/home/a\tb", std::nullopt},
      {"/home/\xff", std::nullopt},
      {"/home/" + std::string(65, 'x'), std::nullopt},
      {"/home/" + std::string(64, 'x'), std::string(64, 'x')},
      {"/home/Café", "Café"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(root_name(path), want) << path;
}

TEST_F(RootTest, OfferRootName) {
  make_root();
  // With the server up there is nothing to tell. Once it is stopped the failed offer becomes a
  // notice, not an error, and the name in it is the folder's last component, `root`.
  EXPECT_EQ(offer_root_name(folder), std::nullopt);
  server.stop();
  auto notice = offer_root_name(folder);
  ASSERT_TRUE(notice.has_value());
  const std::string start = "offering this root's name, root, as its user's name for the folder: ";
  EXPECT_EQ(notice->rfind(start, 0), 0u) << *notice;
  EXPECT_NE(notice->find("; offered again at the next start"), std::string::npos);
}

// A child writing the file over and over is killed at random moments: the
// file always holds one whole version, and the next write still succeeds.
TEST(RootDurable, SigkillLeavesOldOrNew) {
  testutil::TempDir dir;
  // Each version is one repeated letter, so a short file or a mix of the two equals neither.
  const std::string a(300000, 'a'), b(300000, 'b');
  // Written before the first fork, so a child killed before it finishes a write still leaves a
  // whole version.
  ASSERT_TRUE(write_durably(dir.path(), "file", a).ok());
  for (int round = 0; round < 12; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child never leaves this block: it writes until it is killed, or exits with 3 if a write
    // fails, which the parent sees as not ended by a signal. _exit skips the parent's cleanup,
    // which would otherwise run in the child too.
    if (pid == 0) {
      for (int i = 0;; ++i) {
        if (!write_durably(dir.path(), "file", i % 2 ? a : b).ok()) ::_exit(3);
      }
    }
    // The delay grows from 2 ms in the first round to 35 ms in the last, so the kills fall at
    // different points of the writing.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + 3000 * round));
    ::kill(pid, SIGKILL);
    // Waiting for the child's end also makes sure nobody is still writing when the file is read.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    const std::string now = read_file(dir / "file");
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
  // A killed child may have left its unfinished `file.new`; this write must get past it and leave
  // none behind.
  ASSERT_TRUE(write_durably(dir.path(), "file", "done").ok());
  EXPECT_EQ(read_file(dir / "file"), "done");
  EXPECT_FALSE(exists(dir / "file.new"));
}

}  // namespace
}  // namespace tovik::root
