/*
 * Checks the sign-in link and the percent-encoding of the parts placed in it. The link tests
 * compare whole addresses, and the last test runs the encoder over every byte value.
 */
#include "protocol/web.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovik::web {
namespace {

TEST(WebSignInUrl, Examples) {
  struct Case {
    std::string server;
    std::string ticket;
    std::optional<std::string> folder;
    std::string url;
  };
  // All slashes at the end of the server are dropped, so a server of "/" leaves nothing before
  // "/#". An empty folder gives the same link as no folder. A slash inside a folder name becomes
  // %2F and so does not start a new segment.
  const std::vector<Case> cases = {
      {"https://s.example", "T1", std::nullopt, "https://s.example/#/signin/T1"},
      {"https://s.example//", "T1", std::nullopt, "https://s.example/#/signin/T1"},
      {"https://s.example/base/", "T1", std::nullopt, "https://s.example/base/#/signin/T1"},
      {"https://s.example", "T1", "", "https://s.example/#/signin/T1"},
      {"https://s.example", "T1", "a b/c", "https://s.example/#/signin/T1/f/a%20b%2Fc/root"},
      {"https://s.example", "T1", "\xc3\xa9", "https://s.example/#/signin/T1/f/%C3%A9/root"},
      {"https://s.example", "T1", "Az09-._~", "https://s.example/#/signin/T1/f/Az09-._~/root"},
      {"/", "T", std::nullopt, "/#/signin/T"},
      // A well-formed ticket passes unchanged.
      {"https://s", "aZ9-_.~x", std::nullopt, "https://s/#/signin/aZ9-_.~x"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> folder;
    // The view points into the table's own string, which outlives the call.
    if (c.folder) folder = *c.folder;
    EXPECT_EQ(sign_in_url(c.server, c.ticket, folder), c.url) << c.server << " " << c.ticket;
  }
}

// The ticket comes from the server: whatever it holds stays inside one
// segment of the link and cannot add a path, a query or a second fragment.
TEST(WebSignInUrl, HostileTicketStaysOneSegment) {
  // Dots stay as they are, but each slash becomes %2F, so "../" cannot climb out of the segment.
  const std::string url =
      sign_in_url("https://s", "../../x?y=1#z/f/evil/root%", std::string_view("dir"));
  EXPECT_EQ(url,
            "https://s/#/signin/..%2F..%2Fx%3Fy%3D1%23z%2Ff%2Fevil%2Froot%25/f/dir/root");
  // The length is given because the text holds a zero byte, where a plain C string would end.
  EXPECT_EQ(sign_in_url("https://s", std::string("a\0b\n", 4), std::nullopt),
            "https://s/#/signin/a%00b%0A");
}

TEST(WebPercentEncode, EveryByteOutsideTheUnreservedSet) {
  // The counter is an int, since an 8-bit one could never reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '_' || b == '~';
    const std::string got = percent_encode(one);
    if (keep) {
      EXPECT_EQ(got, one);
    } else {
      // Room for the percent sign, two upper-case hex digits and the closing zero; byte 10 gives
      // %0A.
      char want[4];
      std::snprintf(want, sizeof want, "%%%02X", b);
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace tovik::web
