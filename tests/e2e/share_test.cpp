// `folders`, `access` and `web` as a user runs them, against a real
// tovik-server whose users, folders and grants its admin commands make.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "e2e_testutil.h"

namespace tovik::e2e {
namespace {

using Share = TovikTest;

// A loopback listener that only counts who connects: a server that must
// never be asked anything.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool asked() const {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(Share, FoldersFromATokenOrFromTheRoot) {
  const std::string thirty = "a-folder-named-thirty-long-xyz";
  ASSERT_EQ(thirty.size(), 30u);
  server_.add_folder(thirty);
  server_.grant("me", thirty, "read");
  server_.add_folder("photos");
  server_.grant("me", "photos", "write");

  // Outside any root: the token from the environment, the server given.
  Ran r = tovik({"folders", "--server", server_.url()}, {}, {{"TOVIK_TOKEN", server_.token()}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "user me on " + server_.url() + ":\n" + thirty + " read\nhome" + std::string(20, ' ') +
                       " manage\nphotos" + std::string(18, ' ') + " write\n");

  // In a root with nothing given: its server, token and plain-HTTP leave;
  // the same server written otherwise takes the root's token too.
  const std::string a = folder("a");
  ASSERT_EQ(tovik({"init", a, "--server", server_.url(), "--token-file", token_file_, "--folder", "home"}).code, 0);
  r = tovik({"folders"}, a);
  ASSERT_EQ(r.code, 0) << r.err;
  // The root offered its folder's name as this user's name for "home".
  EXPECT_NE(r.out.find("\nhome" + std::string(20, ' ') + " manage  your name for it: a\n"), std::string::npos)
      << r.out;
  const std::string port = server_.url().substr(server_.url().rfind(':'));
  r = tovik({"folders", "--server", "http://localhost" + port + "/"}, a);
  EXPECT_EQ(r.code, 0) << r.err;

  // Outside a root with no token: the token error, not a pause.
  r = tovik({"folders", "--server", server_.url()}, folder("elsewhere"));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("tovik: give --token-file, set TOVIK_TOKEN, or run this in a root: ")) << r.err;
  EXPECT_EQ(r.out, "");

  // A token that reaches no folder.
  const std::string lonely = server_.add_user("lonely");
  r = tovik({"folders", "--server", server_.url()}, {}, {{"TOVIK_TOKEN", lonely}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "user lonely has access to no folder on " + server_.url() +
                       " yet: one of its managers, or the server's administrator, gives it\n");
}

TEST_F(Share, ARootsTokenNeverGoesToAnotherServer) {
  const std::string a = folder("a");
  init(a, "laptop");
  Listener other;
  Ran r = tovik({"folders", "--server", other.url()}, a);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tovik: give --token-file, set TOVIK_TOKEN, or run this in a root: this root's token is for "
                   "its own server, " +
                       server_.url() + ", and is never sent to " + other.url() + "\n");
  EXPECT_FALSE(other.asked());
}

TEST_F(Share, AccessListGrantRevoke) {
  const std::string a = folder("a");
  init(a, "laptop");
  const std::string u2 = server_.add_user("u2");

  Ran r = tovik({"access", "grant", "u2", "write"}, a);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "user u2 may now read and write folder home\n");
  r = tovik({"access"}, a);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "me" + std::string(22, ' ') + " manage\nu2" + std::string(22, ' ') + " write\n");

  // A member without manage access may not change who has access.
  const std::string b = folder("b");
  const std::string u2_token = place_.path() + "/u2-token";
  std::ofstream(u2_token) << u2 << "\n";
  ASSERT_EQ(tovik({"init", b, "--server", server_.url(), "--token-file", u2_token, "--folder", "home"}).code, 0);
  r = tovik({"access", "grant", "u2", "manage"}, b);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("tovik: changing who has access: ")) << r.err;
  EXPECT_EQ(r.out, "");

  r = tovik({"access", "revoke", "u2"}, a);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "user u2 has no access to folder home any more\n");
  r = tovik({"access", "list"}, a);
  EXPECT_EQ(r.out, "me" + std::string(22, ' ') + " manage\n");
}

TEST_F(Share, WebPrintsOrFallsBackToPrintingTheAddress) {
  const std::string a = folder("a");
  init(a, "laptop");
  const std::string prefix = server_.url() + "/#/signin/";
  Ran r = tovik({"web", "--print"}, a);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(prefix)) << r.out;
  EXPECT_TRUE(r.out.ends_with("/f/home/root\n")) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  const std::string first = r.out;

  // No browser opens here (no desktop, or no opener at all): the address
  // goes to standard output for copying, the reason to standard error.
  r = tovik({"web"}, a, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"BROWSER", ""}});
  EXPECT_EQ(r.code, 0) << r.err;
  if (r.out.starts_with("opened folder ")) GTEST_SKIP() << "a browser opened here: " << r.out;
  EXPECT_TRUE(r.err.starts_with("tovik: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(": open this address within two minutes, which signs in once:\n")) << r.err;
  EXPECT_TRUE(r.out.starts_with(prefix)) << r.out;
  EXPECT_NE(r.out, first);  // every address is a ticket of its own
}

}  // namespace
}  // namespace tovik::e2e
