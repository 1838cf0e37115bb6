// `tovik status`, `pause`, `resume` and `ask` as a user and a script run
// them: the real binary, real daemons (`tovik daemon --no-watch --no-feed`)
// and a tovik-server on loopback.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "e2e/e2e_testutil.h"

namespace tovik::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the command line's status, pause, resume and ask requests as separate processes and
// compares exit codes, output text and JSON. The fixture starts a daemon and waits until its local
// API answers before a test uses it; the daemon lives exactly as long as its object, so the block
// a test puts it in decides when the process ends. Roots come either from a real init against the
// test server or as a bare folder holding just a marker. Steps within a test build on each other:
// a pause, a sync or an exclusion sets up what the next command must report.
bool begins(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Every object of a compact JSON text has its keys in ascending order: a
// small scanner of the keys at each depth (strings here hold no escaped
// quotes).
bool keys_sorted(const std::string& json) {
  // Both stacks grow and shrink together, one entry for each open bracket, so the brackets of the
  // text must balance. For {"b":[1],"a":2} the outer entry collects b, then a, and the closing
  // brace finds them out of order.
  std::vector<std::vector<std::string>> stack;
  std::vector<bool> is_object;
  bool expect_key = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '{' || c == '[') {
      stack.emplace_back();
      is_object.push_back(c == '{');
      expect_key = c == '{';
    } else if (c == '}' || c == ']') {
      const auto& keys = stack.back();
      // Keys are compared when their bracket closes. An array's list stays empty and passes, and
      // so do two equal neighbouring keys.
      if (!std::is_sorted(keys.begin(), keys.end())) return false;
      stack.pop_back();
      is_object.pop_back();
      expect_key = false;
    } else if (c == ',') {
      // A comma announces a key just when the innermost bracket is an object: in ["x","y"] the
      // string y is a value and is not collected.
      expect_key = !is_object.empty() && is_object.back();
    } else if (c == '"') {
      const std::size_t end = json.find('"', i + 1);
      if (expect_key) stack.back().push_back(json.substr(i + 1, end - i - 1));
      // The string after a key is its value, so it must not be collected; the next comma in the
      // object sets the flag again.
      expect_key = false;
      // Jumping to the closing quote keeps braces and commas inside a string from being read as
      // structure; the loop's own increment then steps past the quote.
      i = end;
    }
  }
  return true;
}

// A `tovik daemon` of a root, stopped and reaped at the end.
class Daemon {
 public:
  Daemon(const std::string& root, const std::string& cwd, const std::string& user) {
    pid_ = spawn(kTovik, {"--root", root, "daemon", "--no-watch", "--no-feed"}, cwd,
                 {{"TOVIK_USER_DIR", user}, {"TOVIK_TOKEN", ""}}, &out_, &err_);
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  // The wait blocks until the process has ended, so no daemon outlives its object. The descriptors
  // are closed after that, which leaves the daemon somewhere to write while it shuts down.
  ~Daemon() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
    ::close(err_);
  }
  // Takes what the daemon has written so far without waiting for more: the descriptors are
  // non-blocking, so a read with nothing to give returns -1 and ends its loop. Earlier text is
  // kept across calls. Output is drained before errors, so the order between the two streams is
  // not preserved.
  const std::string& log() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) log_.append(buf, static_cast<std::size_t>(n));
    while ((n = ::read(err_, buf, sizeof buf)) > 0) log_.append(buf, static_cast<std::size_t>(n));
    return log_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string log_;
};

class StatusTest : public TovikTest {
 protected:
  // The daemon of the root, once it answers on its local API.
  std::unique_ptr<Daemon> daemon(const std::string& root) {
    auto d = std::make_unique<Daemon>(root, place_.path(), user_);
    // Polling a real request shows that the daemon is ready to reply, which a started process
    // alone does not. If it never answers, the failure is recorded with the daemon's log and the
    // test still goes on.
    const bool answers = eventually([&] { return tovik({"--root", root, "ask", "status"}).code == 0; });
    EXPECT_TRUE(answers) << d->log();
    return d;
  }
  // Makes a root by writing its marker alone, with no init and so no server settings. Each one
  // gets the same ID, so two of them in one test would not be distinct.
  std::string hand_made_root(const std::string& name) {
    const std::string root = folder(name);
    write(root + "/.tovik/root-id", "0123456789abcdef0123456789abcdef\n");
    return root;
  }
  // Directory iteration has no fixed order, hence the sort. Dot names are included and subfolders
  // are not entered, so an empty result also rules out a .tovik folder.
  static std::vector<std::string> entries_of(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(StatusTest, RefusalsOnAFreshUserDirectoryAndAPlainFolder) {
  const std::string plain = folder("plain");
  struct Case {
    std::vector<std::string> args;
    int code;
    // Standard output is compared whole, standard error by its beginning. An empty err_begins
    // matches whatever was written, so those cases leave standard error unchecked.
    std::string out, err_begins;
  };
  const std::vector<Case> cases = {
      {{"status", "--all"}, 0, "no roots listed for this user: `tovik init` and a starting daemon list theirs\n", ""},
      {{"status", "--all", "--json"}, 0, "[]\n", ""},
      {{"--root", plain, "pause"}, 1, "", "tovik: " + plain + " is not a sync root: "},
      {{"--root", plain, "resume"}, 1, "", "tovik: " + plain + " is not a sync root: "},
      {{"--root", plain, "status"}, 1, "", "tovik: " + plain + " is not a sync root: "},
      {{"--root", plain, "ask", "bogus"},
       1,
       "",
       "tovik: bogus is not a request: status, subscribe, sync_now, pause, resume, conflicts, deleted, update_now "
       "or sign_in_link, or one as JSON"},
      {{"--root", plain, "ask", "undelete"}, 1, "", "tovik: undelete is not a request: status, subscribe,"},
      {{"--root", plain, "ask", R"( {"op":"undelete"})"},
       1,
       "",
       R"(tovik:  {"op":"undelete"} is not a request: missing field `ids`)"},
  };
  for (const Case& c : cases) {
    const Ran r = tovik(c.args);
    const std::string what = c.args.back();
    EXPECT_EQ(r.code, c.code) << what << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_TRUE(begins(r.err, c.err_begins)) << what << ": " << r.err;
  }
  // None of the refused commands may turn the plain folder into something that looks like a root.
  EXPECT_TRUE(entries_of(plain).empty());
}

TEST_F(StatusTest, PauseAndResumeReachTheDaemonAndAskPrintsItsReplies) {
  const std::string root = hand_made_root("hand");
  const Ran lone = tovik({"--root", root, "pause"});
  EXPECT_EQ(lone.code, 1);
  EXPECT_TRUE(begins(lone.err, "tovik: no daemon answers for " + root)) << lone.err;
  // The refused pause must not leave a paused marker behind, or a daemon started later would find
  // the root paused.
  EXPECT_EQ(entries_of(root + "/.tovik"), std::vector<std::string>{"root-id"}) << "nothing is written";

  auto d = daemon(root);
  const std::string paused_line =
      "paused: the daemon starts no sync until `tovik resume`; changes wait, and none is lost\n";
  // The second round pauses a root that is already paused, and must succeed with the same words.
  for (int i = 0; i < 2; ++i) {
    const Ran r = tovik({"--root", root, "pause"});
    EXPECT_EQ(r.code, 0) << r.err << d->log();
    EXPECT_EQ(r.out, paused_line);
  }
  const std::string marker = trimmed(slurp(root + "/.tovik/paused"));
  // Needed beside the digit check below, because an empty marker would pass that one too.
  EXPECT_FALSE(marker.empty());
  EXPECT_EQ(marker.find_first_not_of("0123456789"), std::string::npos) << marker;

  const Ran status = tovik({"--root", root, "ask", "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_TRUE(begins(status.out, R"({"reply":"status","pid":)")) << status.out;
  EXPECT_EQ(std::count(status.out.begin(), status.out.end(), '\n'), 1) << status.out;

  // A word with "-" is the request with "_"; a paused daemon refuses to
  // sync with an error reply, printed as it came, and exit 1.
  const Ran now = tovik({"--root", root, "ask", "sync-now"});
  EXPECT_EQ(now.code, 1) << now.err;
  EXPECT_TRUE(begins(now.out, R"({"reply":"error","text":)")) << now.out;

  // A subscription prints each status the daemon publishes until its
  // reader goes away.
  const std::string out = place_.path() + "/subscribed";
  // head leaves after two lines, which takes the subscription's reader away and lets the pipeline
  // end.
  const std::string command = "'" + kTovik + "' --root '" + root + "' ask subscribe | head -2 > '" + out + "'";
  int so = -1, se = -1;
  const pid_t sub = spawn("/bin/sh", {"-c", command}, place_.path(), {{"TOVIK_USER_DIR", user_}}, &so, &se);
  int ended = -1;
  // The root is paused at this point, so the even counts resume and the odd ones pause: starting
  // at 0, each call changes the state instead of repeating it.
  int toggles = 0;
  ASSERT_TRUE(eventually([&] {
    // WNOHANG makes this return 0 while the shell still runs, so the toggling below goes on until
    // the shell is reaped here.
    if (::waitpid(sub, &ended, WNOHANG) == sub) return true;
    // Each pause or resume publishes another line.
    (void)tovik({"--root", root, (toggles++ % 2) == 0 ? "resume" : "pause"});
    return false;
  })) << slurp(out);
  ::close(so);
  ::close(se);
  const std::string lines = slurp(out);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  EXPECT_TRUE(begins(lines, R"({"reply":"status",)")) << lines;

  // The toggling may have stopped after either request, so this resume has to give the same answer
  // whether or not the root is still paused.
  const Ran resumed = tovik({"--root", root, "resume"});
  EXPECT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "resumed: the daemon syncs what changed meanwhile\n");
  EXPECT_FALSE(fs::exists(root + "/.tovik/paused"));
}

TEST_F(StatusTest, StatusShowsTheDaemonAndTheDryRunOrThatASyncIsRunning) {
  const auto roots = root_folders({"a", "b"});
  init(roots[0], "a");
  init(roots[1], "b");
  write(roots[1] + "/from-b", "waits on the server\n");
  // Pushing from the second root leaves a download waiting for the first; the file written next
  // adds an upload, so one dry run has both directions to show.
  ASSERT_EQ(sync(roots[1]).code, 0);
  write(roots[0] + "/new-here", "not yet synced\n");
  const auto before = tree_of(roots[0]);

  const Ran quiet = tovik({"--root", roots[0], "status"});
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_TRUE(begins(quiet.out, "daemon: not running\n")) << quiet.out;
  EXPECT_NE(quiet.out.find("new-here"), std::string::npos) << quiet.out;
  EXPECT_NE(quiet.out.find("from-b"), std::string::npos) << quiet.out;

  const Ran json = tovik({"--root", roots[0], "status", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  // Sorted keys are what make a fixed beginning comparable: busy and daemon come first, then the
  // two lists, empty here because nothing is excluded or left out.
  EXPECT_TRUE(begins(json.out, R"({"busy":false,"daemon":null,"excluded_here":[],"not_synced_here":[],"planned":[)"))
      << json.out;
  EXPECT_TRUE(keys_sorted(json.out)) << json.out;
  EXPECT_EQ(tree_of(roots[0]), before) << "status changes nothing outside .tovik";
  // Had either status call pushed new-here, this sync would bring it down to the second root.
  ASSERT_EQ(sync(roots[1]).code, 0);
  EXPECT_FALSE(fs::exists(roots[1] + "/new-here")) << "status sends nothing to the server";

  {
    // A sync running now holds the root's lock.
    const int lock = ::open((roots[0] + "/.tovik/lock").c_str(), O_RDWR | O_CLOEXEC);
    // The test takes the lock in its own process in place of a sync. LOCK_NB makes a lock already
    // held fail at once instead of hanging, and close-on-exec keeps the commands started below
    // from inheriting the descriptor and the lock with it.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const Ran busy = tovik({"--root", roots[0], "status"});
    EXPECT_EQ(busy.code, 0) << busy.err;
    EXPECT_EQ(busy.out, "daemon: not running\na sync is running now, so what the next one would do is not known yet\n");
    const Ran busy_json = tovik({"--root", roots[0], "status", "--json"});
    EXPECT_EQ(busy_json.code, 0) << busy_json.err;
    // With the lock held the lists are null, meaning not known, where the idle root above gave
    // empty arrays, meaning none.
    EXPECT_TRUE(begins(busy_json.out, R"({"busy":true,"daemon":null,"excluded_here":null,"not_synced_here":null,)"
                                      R"("planned":null,"present":true,"root":{"added":)"))
        << busy_json.out;
    ::close(lock);
  }

  {
    // The enclosing block stops this daemon before the sync and the exclusion that follow.
    auto d = daemon(roots[1]);
    const Ran with = tovik({"--root", roots[1], "status"});
    EXPECT_TRUE(with.code == 0 || with.code == 3) << with.err;
    EXPECT_TRUE(begins(with.out, "daemon: ")) << with.out;
    EXPECT_EQ(with.out.find("daemon: not running"), std::string::npos) << with.out;
    const Ran with_json = tovik({"--root", roots[1], "status", "--json"});
    EXPECT_NE(with_json.out.find(R"("daemon":{)"), std::string::npos) << with_json.out;
    EXPECT_TRUE(keys_sorted(with_json.out)) << with_json.out;
  }

  // Folders excluded with `tovik exclude` are listed with the copies left
  // here, after the dry run's lines and before its report; the JSON keeps
  // its keys.
  write(roots[1] + "/docs/x.txt", "x\n");
  // The folder must be synced before it is excluded, so that a copy is left here for status to
  // mention.
  ASSERT_EQ(sync(roots[1]).code, 0);
  ASSERT_EQ(tovik({"--root", roots[1], "exclude", "docs"}).code, 0);
  const Ran excluded = tovik({"--root", roots[1], "status"});
  EXPECT_EQ(excluded.code, 0) << excluded.err;
  // Both lines are searched for as one text, so they must be adjacent, and the leading newline
  // ties the first to the start of a line.
  const std::size_t folder_line = excluded.out.find("\nexcluded with `tovik exclude`: docs\n"
                                                    "left here when it was excluded: docs; delete it, or "
                                                    "`tovik include --merge docs`\n");
  EXPECT_NE(folder_line, std::string::npos) << excluded.out;
  EXPECT_LT(folder_line, excluded.out.rfind("\nsynced at sequence ")) << excluded.out;
  const Ran excluded_json = tovik({"--root", roots[1], "status", "--json"});
  EXPECT_TRUE(begins(excluded_json.out, R"({"busy":false,"daemon":)")) << excluded_json.out;
  // The excluded folder adds no planned step, although its copy is still on disk.
  EXPECT_NE(excluded_json.out.find(R"(,"not_synced_here":[],"planned":[],"present":true,"root":{)"),
            std::string::npos)
      << excluded_json.out;
  EXPECT_EQ(excluded_json.out.find("tovik exclude"), std::string::npos) << excluded_json.out;

  // A marker copied from another root pauses the sync it would run.
  fs::copy_file(roots[1] + "/.tovik/root-id", roots[0] + "/.tovik/root-id", fs::copy_options::overwrite_existing);
  const Ran paused = tovik({"--root", roots[0], "status"});
  // Exit code 2 sets a pause apart from a failure, and the reason comes last on standard output.
  EXPECT_EQ(paused.code, 2) << paused.out << paused.err;
  EXPECT_TRUE(begins(last_line(paused.out), "paused: ")) << paused.out;

}

TEST_F(StatusTest, StatusAllShowsEachListedRootAndTheGoneOnes) {
  const auto roots = root_folders({"kept", "gone"});
  init(roots[0], "kept");
  init(roots[1], "gone");
  // The ID has to be read before the folder is removed, since the expected message names it.
  const std::string gone_id = trimmed(slurp(roots[1] + "/.tovik/root-id"));
  fs::remove_all(roots[1]);

  const Ran all = tovik({"status", "--all"});
  EXPECT_EQ(all.code, 0) << all.err;
  const std::string head = roots[0] + " (server " + server_.url() + ")\ndaemon: not running\n\n";
  EXPECT_TRUE(begins(all.out, head)) << all.out;
  // substr throws when its start lies past the end, so the start is capped at the output's length;
  // short output then fails the comparison and gets printed.
  const std::string gone = roots[1] + ": gone: no root with ID " + gone_id + " is there now; listed since ";
  EXPECT_TRUE(begins(all.out.substr(std::min(head.size(), all.out.size())), gone)) << all.out;
  EXPECT_EQ(last_line(all.out).back(), 'Z') << all.out;

  const Ran json = tovik({"status", "--all", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_TRUE(begins(json.out, R"([{"root":{"path":")" + roots[0] + R"(","root_id":")")) << json.out;
  // The closing bracket in the searched text pins the removed root as the last element, in the
  // order the roots were initialised.
  EXPECT_NE(json.out.find(R"(,"present":false,"daemon":null}])"), std::string::npos) << json.out;

  // A root moved after it was listed is present where it is now.
  const std::string moved = place_.path() + "/moved";
  fs::rename(roots[0], moved);
  const Ran here = tovik({"--root", moved, "status", "--json"});
  EXPECT_EQ(here.code, 0) << here.err;
  EXPECT_NE(here.out.find(R"("present":true,"root":{"added":)"), std::string::npos) << here.out;
  EXPECT_NE(here.out.find(R"("path":")" + moved + "\""), std::string::npos) << here.out;
}

}  // namespace
}  // namespace tovik::e2e
