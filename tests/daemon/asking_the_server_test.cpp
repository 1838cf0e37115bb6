// The daemon's answers that ask the server: "sign_in_link" and
// "conflicts", from a real root against a real tovik-server on loopback.
#include <gtest/gtest.h>

#include "e2e/e2e_testutil.h"
#include "engine/daemon/request_handler.h"

namespace tovik::daemon {
namespace {

struct Quiet : Channel {
  void changed(std::chrono::steady_clock::time_point) override {}
  void wake() override {}
};

class AskingTheServer : public e2e::TovikTest {};

TEST_F(AskingTheServer, SignInLinkAndConflicts) {
  const std::string root = folder("root");
  init(root, "laptop");
  const control::Handler handle = handler({root, std::make_shared<Quiet>(), std::make_shared<Pause>(), {}, {}});
  const Reply reply = handle(Request::of(Request::Op::SignInLink));
  const auto* link = std::get_if<Reply::SignInLink>(&reply.value);
  ASSERT_TRUE(link) << local::write_reply(reply);
  EXPECT_EQ(link->url.rfind(server_.url() + "/", 0), 0u) << link->url;
  EXPECT_NE(link->url.find("home"), std::string::npos) << link->url;

  // Each answer is a new one-time address.
  const Reply again = handle(Request::of(Request::Op::SignInLink));
  ASSERT_TRUE(std::holds_alternative<Reply::SignInLink>(again.value));
  EXPECT_NE(std::get<Reply::SignInLink>(again.value).url, link->url);

  // A root without conflicts.
  EXPECT_EQ(handle(Request::of(Request::Op::Conflicts)), Reply{Reply::Conflicts{}});
}

}  // namespace
}  // namespace tovik::daemon
