// `tovik` as a user runs it: making roots against a tovik-server on
// loopback, the refusals that leave a folder as it was, the grammar's
// refusals and the commands not yet in this build.
#include <sys/stat.h>

#include "e2e_testutil.h"

namespace tovik::e2e {
namespace {

namespace fs = std::filesystem;

using Tovik = TovikTest;

// Makes two roots with the options in different places, then looks at what init leaves on disk:
// the root's ID and settings, and the user's list of roots.
TEST_F(Tovik, InitTwoRootsWithATokenFile) {
  const std::string a = folder("a"), b = folder("b");
  // A folder need not be empty to become a root, and what is in it stays as it was.
  std::ofstream(a + "/already-here") << "kept";
  Ran r = tovik({"init", a, "--server", server_.url(), "--token-file", token_file_, "--device-name", "laptop"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, a + " is a sync root of the folder home; the server is at sequence 0\n");
  EXPECT_EQ(r.err, "");
  // The folder may also come from --root before the subcommand, and the server's address may end
  // in a slash.
  r = tovik({"--root", b, "init", "--server", server_.url() + "/", "--token-file", token_file_, "--folder", "home"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, b + " is a sync root of the folder home; the server is at sequence 0\n");

  for (const std::string& root : {a, b}) {
    EXPECT_TRUE(fs::exists(root + "/.tovik/root-id")) << root;
    const std::string config = slurp(root + "/.tovik/config.json");
    EXPECT_NE(config.find("\"" + server_.token() + "\""), std::string::npos) << "the token, trimmed";
    struct stat st;
    ASSERT_EQ(::stat((root + "/.tovik/config.json").c_str(), &st), 0);
    // The settings hold the token in plain text, so only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(slurp(a + "/already-here"), "kept");
  EXPECT_NE(slurp(a + "/.tovik/config.json").find("\"laptop\""), std::string::npos);

  const std::string roots = slurp(user_ + "/roots.json");
  EXPECT_NE(roots.find("\"path\": \"" + a + "\""), std::string::npos) << roots;
  EXPECT_NE(roots.find("\"path\": \"" + b + "\""), std::string::npos) << roots;
  EXPECT_NE(roots.find("\"server\": \"" + server_.url() + "\""), std::string::npos) << roots;

  // A second init of a root changes nothing in it.
  const std::string id = slurp(a + "/.tovik/root-id");
  r = tovik({"init", a, "--server", server_.url(), "--token-file", token_file_});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tovik: " + a + " is already a sync root\n");
  // The refusal must leave the ID alone, as it would otherwise become a different root under the
  // same path.
  EXPECT_EQ(slurp(a + "/.tovik/root-id"), id);
}

TEST_F(Tovik, InitInTheCurrentFolderWithTheEnvironmentsToken) {
  const std::string a = folder("here");
  // With neither a path nor --root, the working folder is used and the message calls it ".". The
  // token comes from the environment, as no token file is given.
  Ran r = tovik({"init", "--server", server_.url()}, a, {{"TOVIK_TOKEN", server_.token()}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, ". is a sync root of the folder home; the server is at sequence 0\n");
  EXPECT_TRUE(fs::exists(a + "/.tovik/root-id"));
}

// Each case must fail before anything is written, both in the folder and in the user's list of
// roots.
TEST_F(Tovik, InitRefusalsWriteNothing) {
  server_.add_folder("b");
  // With a second folder that the user can reach, even if only to read, init can no longer choose
  // by itself. One of the cases needs this; the others fail on something else.
  server_.grant("me", "b", "read");
  const std::string a = folder("a");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string url = server_.url();
  // Each case compares the entire error text. The first name has 65 bytes, one more than allowed,
  // and the list of folders in the fourth case is in alphabetical order.
  const std::vector<Case> cases = {
      {{"init", a, "--server", url, "--token-file", token_file_, "--device-name", std::string(65, 'd')},
       "tovik: a device name is at most 64 bytes, since it becomes part of conflict file names\n"},
      {{"init", a, "--server", url, "--token-file", token_file_, "--device-name", "a\tb"},
       "tovik: a device name cannot contain control characters, since it becomes part of conflict file names\n"},
      {{"init", a, "--server", url, "--token-file", token_file_, "--device-name", "a/b"},
       "tovik: a device name cannot contain `/`, since it becomes part of conflict file names\n"},
      {{"init", a, "--server", url, "--token-file", token_file_},
       "tovik: " + a +
           " was not made a sync root, and nothing in it changed: user me has access to 2 folders, so say which "
           "with --folder: b, home\n"},
      {{"init", a, "--server", url}, "tovik: give --token-file, or set TOVIK_TOKEN\n"},
      {{"--root", place_.path() + "/x", "init", a, "--server", url, "--token-file", token_file_},
       "tovik: two folders given, " + a + " and --root " + place_.path() + "/x: say which once\n"},
  };
  // All cases use the same folder. This works because each refusal leaves no .tovik behind, so the
  // next one starts from the same state.
  for (const Case& c : cases) {
    Ran r = tovik(c.args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(a + "/.tovik")) << c.err;
  }
  EXPECT_FALSE(fs::exists(user_ + "/roots.json"));

  // A server that does not answer: the folder is left as it was.
  server_.stop();
  // The folder is named here, so that the choice between two folders cannot be the reason for the
  // refusal and only the silent server remains.
  Ran r = tovik({"init", a, "--server", url, "--token-file", token_file_, "--folder", "home"});
  EXPECT_EQ(r.code, 1);
  // Notices of the retries come first; the error is the last line.
  EXPECT_NE(r.err.find("\ntovik: " + a + " was not made a sync root, and nothing in it changed: server info: "),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(a + "/.tovik"));
}

// A command line that cannot be parsed exits with 2, while the refusals in the tests above exit
// with 1.
TEST_F(Tovik, GrammarRefusalsExitTwo) {
  Ran r = tovik({"synk"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("unrecognized subcommand 'synk'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("a similar subcommand exists: 'sync'"), std::string::npos) << r.err;

  r = tovik({"init", "--server", "a", "--server", "b"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("'--server <SERVER>' cannot be used multiple times"), std::string::npos) << r.err;

  // The revision given is too short to be an ID, but the clash of the two options is reported
  // first, as the parser finds it before any value is looked at.
  r = tovik({"restore", "p", "--at", "3", "--revision", "0123"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("'--at <AT>' cannot be used with '--revision <REVISION>'"), std::string::npos) << r.err;

  // No arguments at all counts as an error: the help goes to standard error with code 2, whereas
  // the help asked for below goes to standard output with 0.
  r = tovik({});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("Sync a real filesystem with a Tovik server")) << r.err;
  r = tovik({"--version"});
  EXPECT_EQ(r.code, 0);
  // The version is written out here and again for the server, so both lines have to change with
  // each new version.
  EXPECT_EQ(r.out, "tovik 0.1.21\n");
  // The server is built from the same tree and says the same version.
  r = run(kServer, {"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "tovik-server 0.1.21\n");
  r = tovik({"sync", "--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("Sync once: scan, merge, apply, push, until both sides agree\n")) << r.out;
}

TEST_F(Tovik, SyncOfAnEmptyRootAndOutsideAnyRoot) {
  const std::string a = folder("a");
  Ran r = tovik({"init", a, "--server", server_.url(), "--token-file", token_file_});
  ASSERT_EQ(r.code, 0) << r.err;
  // Run from inside the root without a path: the sync finds its root from the working folder.
  r = tovik({"sync"}, a);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nsynced at sequence "), std::string::npos) << r.out;

  // Outside any root a sync is paused, and says why on standard output.
  r = tovik({"sync"}, folder("elsewhere"));
  // Code 2 is not only for the grammar: a paused sync uses it too, and the text on standard output
  // tells the two apart.
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_TRUE(r.out.starts_with("paused: ")) << r.out;
}

}  // namespace
}  // namespace tovik::e2e
