// The real binaries as a user runs them: `tovik` in a chosen folder with a
// chosen environment, and a `tovik-server` on a loopback port with its own
// data folder, a user and a folder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/process.h"
#include "testutil/temp_dir.h"

namespace tovik::e2e {

inline const std::string kTovik = TOVIK_BINARY_DIR "/tovik";
inline const std::string kServer = TOVIK_BINARY_DIR "/tools/server/tovik-server";

using tovik::testutil::TempDir;

using tovik::testutil::drain;
using tovik::testutil::Ran;
using tovik::testutil::run;
using tovik::testutil::spawn;

// Waits, polling, until `done` holds or `limit` has passed; whether it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A served data folder with the user "me" (manage) on the folder "home".
class Server {
 public:
  Server() {
    data_ = dir_.path() + "/data";
    token_ = add_user("me");
    add_folder("home");
    grant("me", "home", "manage");
    start();
  }
  ~Server() { stop(); }

  std::string add_user(const std::string& name) {
    Ran r = run(kServer, {"add-user", "--data", data_, name});
    EXPECT_EQ(r.code, 0) << r.err;
    return trimmed(r.out);
  }
  void add_folder(const std::string& name) {
    Ran r = run(kServer, {"add-folder", "--data", data_, name});
    EXPECT_EQ(r.code, 0) << r.err;
  }
  void grant(const std::string& user, const std::string& folder, const std::string& level) {
    Ran r = run(kServer, {"grant", "--data", data_, user, folder, level});
    EXPECT_EQ(r.code, 0) << r.err;
  }

  // Serves on a port of its own; started again, on the port it had, so
  // that clients configured for it find it back.
  void start() {
    int err = -1;
    const std::string port = url_.empty() ? "0" : url_.substr(url_.rfind(':') + 1);
    pid_ = spawn(kServer, {"serve", "--data", data_, "--listen", "127.0.0.1:" + port}, {}, {}, &out_, &err);
    ::close(err);
    std::string line;
    const std::string before = url_;
    url_ = testutil::listening_url(out_, line);
    ASSERT_FALSE(url_.empty()) << "the server did not start: " << line;
    ASSERT_TRUE(before.empty() || before == url_) << "started again elsewhere: " << line;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
    pid_ = -1;
  }

  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  const std::string& data() const { return data_; }

 private:
  TempDir dir_;
  std::string data_, token_, url_;
  pid_t pid_ = -1;
  int out_ = -1;
};

// Writes a file whole, making the folders above it.
inline void write(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A case's words as the name of a parameterized test: letters and digits
// kept, anything else an underscore.
inline std::string test_case_name(std::string words) {
  for (char& ch : words)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return words;
}

// The last line of a command's output, without its line feed.
inline std::string last_line(const std::string& out) {
  std::string s = trimmed(out);
  const std::size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

// What a person would compare of two roots: every entry but `.tovik`, by its
// path, as its kind, permission bits, and its bytes or link target (files
// also their modification time).
inline std::map<std::string, std::string> tree_of(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (rel == ".tovik") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::ostringstream d;
    d << std::oct << (st.st_mode & 07777) << std::dec << ' ';
    if (S_ISLNK(st.st_mode))
      d << "link " << fs::read_symlink(it->path()).string();
    else if (S_ISDIR(st.st_mode))
      d << "dir";
    else if (S_ISREG(st.st_mode))
      d << "file " << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' ' << slurp(it->path());
    else
      d << "other";
    out.emplace(rel, d.str());
  }
  return out;
}

// A test's own tovik-server (user "me", folder "home"), a place for its
// folders, a user directory and a token file; `tovik` runs there with
// TOVIK_USER_DIR set and TOVIK_TOKEN unset unless a test gives it.
class TovikTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = place_.path() + "/user";
    token_file_ = place_.path() + "/token";
    std::ofstream(token_file_) << server_.token() << "\n";
  }
  Ran tovik(const std::vector<std::string>& args, const std::string& cwd = {},
            std::map<std::string, std::string> env = {}) {
    env.emplace("TOVIK_USER_DIR", user_);
    env.emplace("TOVIK_TOKEN", "");
    return run(kTovik, args, cwd.empty() ? place_.path() : cwd, env);
  }
  std::string folder(const std::string& name) {
    const std::string p = place_.path() + "/" + name;
    std::filesystem::create_directories(p);
    return p;
  }

  // Fresh folders of the place, for roots.
  std::vector<std::string> root_folders(const std::vector<std::string>& names) {
    std::vector<std::string> paths;
    for (const std::string& n : names) paths.push_back(folder(n));
    return paths;
  }

  // `tovik init` of a folder as a root of "home" with the token file.
  void init(const std::string& root, const std::string& device) {
    Ran r = tovik({"init", root, "--server", server_.url(), "--token-file", token_file_, "--device-name", device});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  Ran sync(const std::string& root, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"--root", root, "sync"};
    args.insert(args.end(), more.begin(), more.end());
    return tovik(args);
  }

  // Syncs the root; the sequence it ended at.
  std::uint64_t synced(const std::string& root) {
    Ran r = sync(root);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string line = last_line(r.out);
    const std::string prefix = "synced at sequence ";
    EXPECT_TRUE(line.starts_with(prefix)) << r.out;
    return line.starts_with(prefix) ? std::stoull(line.substr(prefix.size())) : 0;
  }
  // `tovik --root ROOT` with these arguments.
  Ran at_root(const std::string& root, std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root});
    return tovik(args);
  }

  // Syncs the roots in turn until a whole turn has each of them synced with
  // nothing to do: every sync must end synced (exit 0).
  void sync_until_quiet(const std::vector<std::string>& roots) {
    for (int turn = 0; turn < 4; ++turn) {
      bool quiet = true;
      for (const std::string& root : roots) {
        Ran r = sync(root);
        ASSERT_EQ(r.code, 0) << root << ":\n" << r.out << r.err;
        quiet = quiet && last_line(r.out).find(": 0 steps applied here, 0 commits pushed,") != std::string::npos;
      }
      if (quiet) return;
    }
    FAIL() << "the roots did not settle";
  }

  Server server_;
  TempDir place_;
  std::string user_, token_file_;
};

}  // namespace tovik::e2e
