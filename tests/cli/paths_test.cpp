// Root finding, path arguments, tokens and the device-name check.
#include "cli/paths.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/commands.h"
#include "engine/state/config.h"
#include "testutil/temp_dir.h"

namespace tovik::cli {
namespace {

namespace fs = std::filesystem;

using testutil::TempDir;

// Changes the working directory of the whole process for a scope. The destructor puts it back even
// when an ASSERT leaves the test early, so later tests do not start elsewhere. Declared after the
// TempDir, it is destroyed first, and the process has left the directory by then.
struct InDir {
  explicit InDir(const std::string& dir) : before(fs::current_path()) { fs::current_path(dir); }
  ~InDir() { fs::current_path(before); }
  fs::path before;
};

TEST(FindRoot, OptionUpwardOrHere) {
  TempDir t;
  fs::create_directories(t.path() + "/r/.tovik");
  // The file root-id inside .tovik marks a root. Finding the root does not read a valid id from
  // it, so one letter will do.
  std::ofstream(t.path() + "/r/.tovik/root-id") << "x";
  fs::create_directories(t.path() + "/r/a/b");
  fs::create_directories(t.path() + "/elsewhere");

  // A root given by option is returned as written: it is not made absolute, and it need not exist.
  EXPECT_EQ(find_root(std::string("rel/x")).take(), "rel/x");
  {
    InDir in(t.path() + "/r/a/b");
    // The search goes from r/a/b up through r/a to r, the first directory with the marker.
    EXPECT_EQ(find_root(std::nullopt).take(), t.path() + "/r");
  }
  {
    InDir in(t.path() + "/r");
    EXPECT_EQ(find_root(std::nullopt).take(), t.path() + "/r");
  }
  {
    InDir in(t.path() + "/elsewhere");
    // With no root above, the answer is the current directory and not an error. Callers that need
    // a real root find out when they open it, as open_root does next.
    EXPECT_EQ(find_root(std::nullopt).take(), t.path() + "/elsewhere");
    auto opened = open_root(std::nullopt);
    ASSERT_FALSE(opened);
    // Opening what is not a root carries the Paused kind; server_access, tested below, must not
    // pass that kind on.
    EXPECT_TRUE(opened.error().has(ErrorKind::Paused));
    auto id = root_id_for_daemon(t.path() + "/elsewhere");
    ASSERT_FALSE(id);
    EXPECT_NE(id.error().to_string().find(t.path() + "/elsewhere is not a sync root"), std::string::npos);
  }
}

TEST(RelativeNames, PlainPathsOnly) {
  // A leading "./", a doubled slash and a trailing slash add no names: "./a//b/" is just a and b.
  auto names = relative_names("./a//b/");
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ((*names)[0].bytes(), "a");
  EXPECT_EQ((*names)[1].bytes(), "b");
  // Both "." and the empty text stand for the root itself, so an empty list is a valid answer and
  // not a failure.
  EXPECT_TRUE(relative_names(".")->empty());
  EXPECT_TRUE(relative_names("")->empty());
  // A ".." is refused wherever it stands, even in "a/../b", which would not leave the root.
  for (const char* bad : {"/abs/path", "../x", "a/../b"}) {
    auto r = relative_names(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), std::string(bad) + " must be a plain path relative to the root");
  }
  // One byte past the limit of 1024 for a single name. This refusal keeps its own reason instead
  // of the general one about plain paths.
  auto long_name = relative_names(std::string(1025, 'x'));
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().to_string(), "name longer than 1024 bytes");
}

TEST(Tokens, FileThenEnvironment) {
  TempDir t;
  const std::string file = t.path() + "/token";
  std::ofstream(file) << "  secret\n";
  ::setenv("TOVIK_TOKEN", "from-env", 1);
  // The file wins although the variable is set too, and the spaces and newline around its text are
  // cut off.
  EXPECT_EQ(init_token(file).take(), "secret");
  EXPECT_EQ(init_token(std::nullopt).take(), "from-env");
  ::unsetenv("TOVIK_TOKEN");
  // The variable is unset again by now, so neither source is left and the error names both.
  auto none = init_token(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "give --token-file, or set TOVIK_TOKEN");
  auto missing = init_token(t.path() + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("read " + t.path() + "/nope: ")) << missing.error().to_string();
}

TEST(Tokens, ARootsTokenGoesOnlyToItsOwnServer) {
  TempDir t;
  fs::create_directories(t.path() + "/r/.tovik");
  std::ofstream(t.path() + "/r/.tovik/root-id") << "0123456789abcdef0123456789abcdef";
  Config c;
  c.server = "http://127.0.0.1:9";
  c.ns = "home";
  c.token = "tok";
  c.device = DeviceId::random();
  c.device_name = "d";
  // Stored as true, so that the checks below can tell the stored setting from the false passed as
  // an argument.
  c.allow_http = true;
  std::ofstream(t.path() + "/r/.tovik/config.json") << engine::config::to_pretty(c).take();
  ::unsetenv("TOVIK_TOKEN");
  const std::optional<std::string> root = t.path() + "/r";

  // With no server named, the address, the token and the permission for plain HTTP all come from
  // the root's config.
  auto own = server_access(root, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(own) << own.error().to_string();
  EXPECT_EQ(own->server, "http://127.0.0.1:9");
  EXPECT_EQ(own->token, "tok");
  EXPECT_TRUE(own->allow_http);

  // Naming the root's own server still gives its token, and a trailing slash makes no difference.
  // The permission for plain HTTP now comes from the argument, so the stored true is not carried
  // over.
  auto same = server_access(root, std::string("http://127.0.0.1:9/"), std::nullopt, false);
  ASSERT_TRUE(same) << same.error().to_string();
  EXPECT_EQ(same->token, "tok");
  EXPECT_FALSE(same->allow_http);

  // The same server by scheme, host and port, however written.
  for (const std::string& spelled : {"http://localhost:9", "http://127.0.0.1:9/v1", "HTTP://127.0.0.1:9"}) {
    auto also = server_access(root, spelled, std::nullopt, false);
    ASSERT_TRUE(also) << spelled << ": " << also.error().to_string();
    EXPECT_EQ(also->token, "tok");
    EXPECT_EQ(also->server, spelled);
  }

  // Only the port differs, and that already makes it another server, so the root's token is
  // withheld.
  auto other = server_access(root, std::string("http://127.0.0.1:10"), std::nullopt, false);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(),
            "give --token-file, set TOVIK_TOKEN, or run this in a root: this root's token is for its own server, "
            "http://127.0.0.1:9, and is never sent to http://127.0.0.1:10");
  EXPECT_EQ(other.error().to_string().find("tok\""), std::string::npos);

  ::setenv("TOVIK_TOKEN", "mine", 1);
  // A token from the environment is not tied to the root, so it may go to the server that was just
  // refused.
  auto given = server_access(root, std::string("http://127.0.0.1:10"), std::nullopt, false);
  ::unsetenv("TOVIK_TOKEN");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->token, "mine");

  auto outside = server_access(t.path() + "/nothing", std::nullopt, std::nullopt, false);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().to_string().starts_with("give --token-file, set TOVIK_TOKEN, or run this in a root: "));
  // A missing root is the reason the token is missing, not a paused sync.
  EXPECT_FALSE(outside.error().has(ErrorKind::Paused));
  // With the token given by file, the server is what is missing, so the error asks for that
  // instead.
  std::ofstream(t.path() + "/tokfile") << "given\n";
  auto no_server = server_access(t.path() + "/nothing", std::nullopt, std::string(t.path() + "/tokfile"), false);
  ASSERT_FALSE(no_server);
  EXPECT_TRUE(no_server.error().to_string().starts_with("give --server, or run this in a root: "))
      << no_server.error().to_string();
  EXPECT_FALSE(no_server.error().has(ErrorKind::Paused));
}

TEST(DeviceName, RefusedLikeAConflictNameCannotHoldIt) {
  // An empty name is accepted, and so is one of exactly 64 bytes. Letters outside ASCII are
  // allowed.
  EXPECT_TRUE(engine::config::ensure_clean_name(""));
  EXPECT_TRUE(engine::config::ensure_clean_name(std::string(64, 'a')));
  EXPECT_TRUE(engine::config::ensure_clean_name("laptop é"));
  struct Case {
    std::string name, says;
  };
  // Length is checked before content: 64 slashes and a letter are refused as too long, not for the
  // slash. The name with a zero byte is built with its length of 3, as it would otherwise end
  // after "a". The byte 0x7F counts as a control character.
  for (const Case& c : std::vector<Case>{
           {std::string(65, 'a'), "a device name is at most 64 bytes"},
           {std::string(64, '/') + "a", "a device name is at most 64 bytes"},
           {"a/b", "a device name cannot contain `/`"},
           {"a\nb", "a device name cannot contain control characters"},
           {std::string("a\0b", 3), "a device name cannot contain control characters"},
           {"a\x7f", "a device name cannot contain control characters"},
       }) {
    auto r = engine::config::ensure_clean_name(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().to_string().starts_with(c.says)) << r.error().to_string();
    EXPECT_TRUE(r.error().to_string().ends_with(", since it becomes part of conflict file names"));
  }
}

TEST(FolderLabel, UsersOwnName) {
  // The user's own name is added in parentheses only when there is one and it differs from the
  // folder's name.
  EXPECT_EQ(folder_label(FolderAccess{"a", Access::Read, std::nullopt}), "a");
  EXPECT_EQ(folder_label(FolderAccess{"b", Access::Read, std::string("bee")}), "b (bee)");
  EXPECT_EQ(folder_label(FolderAccess{"b", Access::Read, std::string("b")}), "b");
}

}  // namespace
}  // namespace tovik::cli
