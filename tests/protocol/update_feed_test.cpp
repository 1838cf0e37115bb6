/*
 * Checks the steps an update passes before it is installed: the signatures over the release text,
 * the choice of the file for a program and platform, the address it is fetched from, and the size
 * and digest of what arrived. The signature tests share a publisher whose key is trusted and a
 * stranger whose key is not. Several refusals are compared by their full message, so a change of
 * wording has to be made here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/update.h"
#include "update_signer.h"

namespace tovik::protocol::update {
namespace {

using tovik::testing::base64;
using tovik::testing::Signer;

// The signature covers this text byte for byte. The tests of signatures do not look inside it, so
// the size and the digest "00" need not belong to a real file.
const char kRelease[] =
    R"({"version":"1.4.0","protocol":3,"published":1700000000,"notes":"fixes",)"
    R"("files":[{"program":"tovik","platform":"linux-x86_64","form":"binary",)"
    R"("url":"tovik-1.4.0","size":10,"sha256":"00"}]})";

// n is the number of signatures in the document, whatever was wrong with them, and not the number
// made with a trusted key.
std::string not_signed(std::size_t n) {
  return "the release is not signed by a key this build trusts (" + std::to_string(n) +
         " signature(s), none good): nothing was installed";
}

class Signatures : public ::testing::Test {
 protected:
  // publisher must be declared before trusted: members are initialized in this order, and trusted
  // asks publisher for its key.
  Signer publisher, stranger;
  std::vector<std::string> trusted{publisher.public_key()};
};

TEST_F(Signatures, GoodSignatureIsAccepted) {
  Signed doc{kRelease, {publisher.sign(kRelease)}};
  EXPECT_TRUE(check_signatures(doc, trusted).ok());
  // In base64, 44 characters with one "=" are 32 bytes, and 88 with two are 64 bytes.
  EXPECT_EQ(publisher.public_key().size(), 44u);
  EXPECT_EQ(doc.signatures[0].signature.size(), 88u);
}

TEST_F(Signatures, RefusalsCountEverySignature) {
  const std::string changed = std::string(kRelease).replace(22, 1, "4");  // protocol 3 -> 4
  ASSERT_NE(changed, kRelease);

  // A signature by another key that claims the trusted key's name.
  Signature forged = stranger.sign(kRelease);
  forged.key = publisher.public_key();

  // A signature over the bare release, without the domain in front.
  Signature undomained{publisher.public_key(), base64(publisher.sign_bytes(kRelease))};

  // A signature cut short, and one that is not base64.
  Signature short_sig = publisher.sign(kRelease);
  // Signed over the right message, so the missing last byte is all that is wrong with it.
  short_sig.signature = base64(publisher.sign_bytes(signed_message(kRelease)).substr(0, 63));
  Signature garbage{publisher.public_key(), "not base64!"};

  // count is the number the refusal has to report.
  struct Case {
    const char* what;
    Signed doc;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"zero signatures", {kRelease, {}}, 0},
      {"wrong key", {kRelease, {forged}}, 1},
      {"changed byte", {changed, {publisher.sign(kRelease)}}, 1},
      {"untrusted only",
       {kRelease, {stranger.sign(kRelease), stranger.sign(kRelease), Signer().sign(kRelease)}},
       3},
      {"no domain", {kRelease, {undomained}}, 1},
      {"short signature", {kRelease, {short_sig}}, 1},
      {"signature not base64", {kRelease, {garbage}}, 1},
  };
  for (const Case& c : cases) {
    auto r = check_signatures(c.doc, trusted);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().to_string(), not_signed(c.count)) << c.what;
  }

  // With no trusted key nothing is accepted, not even a good signature.
  auto none = check_signatures(Signed{kRelease, {publisher.sign(kRelease)}}, {});
  ASSERT_FALSE(none.ok());
  // The signature is still counted although there was no key to check it with.
  EXPECT_EQ(none.error().to_string(), not_signed(1));
}

// A key is compared as text, and that text must also be the one proper base64 form of its bytes.
// Both rules are needed: the first refuses another spelling of a trusted key, the second refuses a
// loose spelling that got into the trusted list.
TEST_F(Signatures, KeysAreTrustedByTheirExactText) {
  const std::string padded = publisher.public_key();
  ASSERT_EQ(padded.back(), '=');
  const std::string unpadded = padded.substr(0, padded.size() - 1);
  Signature sig = publisher.sign(kRelease);
  sig.key = unpadded;

  // Unpadded key text against the padded trusted text: not the same key.
  EXPECT_FALSE(check_signatures(Signed{kRelease, {sig}}, trusted).ok());
  // Trusted in its unpadded spelling, it still does not decode.
  EXPECT_FALSE(check_signatures(Signed{kRelease, {sig}}, std::vector{unpadded}).ok());

  // Unused bits set in the last character: another text for the same bytes,
  // refused even when that text is the trusted one.
  std::string loose = padded;
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A reference, so the next line changes loose in place. It is the character before the "=".
  char& last = loose[loose.size() - 2];
  // The last group of a 32-byte key holds 2 bytes, 16 bits, in three characters of 6 bits each,
  // which leaves the 2 low bits of the third unused. The XOR flips the lowest: "A", index 0,
  // becomes "B", index 1.
  last = alphabet[alphabet.find(last) ^ 1];  // flips an unused bit only
  sig.key = loose;
  EXPECT_FALSE(check_signatures(Signed{kRelease, {sig}}, std::vector{loose}).ok());

  // The order of the trusted list does not matter.
  std::vector<std::string> both{stranger.public_key(), padded};
  EXPECT_TRUE(check_signatures(Signed{kRelease, {publisher.sign(kRelease)}}, both).ok());
}

// One good signature by a trusted key is enough. The bad one carries the trusted key but covers
// another text, and it must not end the search before the good one is reached.
TEST_F(Signatures, ABadTrustedSignatureBeforeAGoodOne) {
  Signature bad = publisher.sign("something else");
  Signed doc{kRelease, {stranger.sign(kRelease), bad, publisher.sign(kRelease)}};
  EXPECT_TRUE(check_signatures(doc, trusted).ok());
}

// Size and digest stay at their defaults; tests that need them set them afterwards.
ReleaseFile file(std::string program, std::string platform, std::string url = "u") {
  ReleaseFile f;
  f.program = std::move(program);
  f.platform = std::move(platform);
  f.url = std::move(url);
  return f;
}

TEST(ReleaseFiles, MatchByProgramAndPlatform) {
  Release r;
  // The order matters: the universal file stands before the one for macos-x86_64, and the first
  // match is returned.
  r.files = {file("tovik-tray", "linux-x86_64", "tray"), file("tovik", "macos-universal", "uni"),
             file("tovik", "macos-x86_64", "mac"), file("tovik", "linux-aarch64", "arm"),
             file("tovik", "linux-x86_64", "x86")};
  // Gives "-" when no file fits, so that a miss compares like any other result.
  auto url = [&](std::string_view program, std::string_view platform) -> std::string {
    const ReleaseFile* f = find_file(r, program, platform);
    return f ? f->url : "-";
  };
  EXPECT_EQ(url("tovik", "macos-x86_64"), "uni");  // the earlier entry wins
  EXPECT_EQ(url("tovik", "macos-aarch64"), "uni");
  EXPECT_EQ(url("tovik", "linux-x86_64"), "x86");  // no universal form off macOS
  EXPECT_EQ(url("tovik", "linux-aarch64"), "arm");
  EXPECT_EQ(url("tovik-tray", "linux-x86_64"), "tray");
  EXPECT_EQ(url("tovik-tray", "linux-aarch64"), "-");
  EXPECT_EQ(url("tovik", "linux-riscv64"), "-");

  Release universal_only;
  universal_only.files = {file("tovik", "macos-universal")};
  // The build platform is one of the two Linux names checked below, and a universal file does not
  // serve those.
  EXPECT_EQ(find_file(universal_only, "tovik", build_platform()), nullptr);

  const std::string_view p = build_platform();
  EXPECT_TRUE(p == "linux-x86_64" || p == "linux-aarch64") << p;
}

// A relative address replaces what follows the last separator of the feed's address, slash or
// backslash; a full URL or an absolute path is taken as it is. A feed that ends in a slash is kept
// whole, and one without a separator leaves just the file's name.
TEST(ReleaseFiles, ResolveUrl) {
  struct Case {
    const char* feed;
    const char* url;
    const char* resolved;
  };
  const std::vector<Case> cases = {
      {"/srv/feed/latest.json", "tovik-1.4", "/srv/feed/tovik-1.4"},
      {"https://example.com/feed/latest.json", "tovik-1.4",
       "https://example.com/feed/tovik-1.4"},
      {"https://example.com/feed/latest.json", "/opt/tovik", "/opt/tovik"},
      {"/srv/latest.json", "https://cdn.example.com/t", "https://cdn.example.com/t"},
      {"C:\\feeds\\latest.json", "tovik.exe", "C:\\feeds\\tovik.exe"},
      {"latest.json", "tovik", "tovik"},
      {"https://example.com/feed/", "sub/tovik", "https://example.com/feed/sub/tovik"},
      {"file:///srv/latest.json", "tovik", "file:///srv/tovik"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_url(c.feed, c.url), c.resolved) << c.url;
}

TEST(ReleaseFiles, Locate) {
  using K = Location::Kind;
  struct Case {
    const char* address;
    K kind;
    const char* where;
  };
  const std::vector<Case> cases = {
      {"https://example.com/x", K::Http, "https://example.com/x"},
      {"http://127.0.0.1:8080/x", K::Http, "http://127.0.0.1:8080/x"},
      {"HTTPS://example.com/x", K::Http, "HTTPS://example.com/x"},
      {"file:///srv/latest.json", K::Local, "/srv/latest.json"},
      {"/srv/latest.json", K::Local, "/srv/latest.json"},
      {"latest.json", K::Local, "latest.json"},
  };
  for (const Case& c : cases) {
    Location l = locate(c.address);
    EXPECT_EQ(l.kind, c.kind) << c.address;
    EXPECT_EQ(l.where, c.where) << c.address;
  }
}

TEST(ReleaseFiles, SizeLimit) {
  ReleaseFile f = file("tovik", "linux-x86_64", "https://example.com/t");
  // 2 * 1024^3 bytes, exactly 2 GiB, is still allowed; one byte more is refused.
  f.size = 2147483648ULL;
  EXPECT_TRUE(check_size_limit(f).ok());
  f.size = 2147483649ULL;
  auto r = check_size_limit(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "the release's file https://example.com/t is 2147483649 bytes, more than the 2 GiB "
            "an update may download: nothing was installed");
}

TEST(ReleaseFiles, DownloadChecks) {
  const std::string body = "the program";
  const std::string digest = sha256_hex(body);
  ReleaseFile f = file("tovik", "linux-x86_64", "t");
  f.size = body.size();

  std::string upper = digest;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string sha256;
    std::uint64_t length;
    bool good;
  };
  // The digest of the download stays the same and the release's claim varies. Upper case digits
  // are accepted, but a digest one digit short or long is not, even though the rest agrees.
  const std::vector<Case> cases = {
      {digest, body.size(), true},
      {upper, body.size(), true},
      {digest, body.size() + 1, false},
      {digest.substr(0, 63), body.size(), false},
      {digest + "0", body.size(), false},
      {sha256_hex("another program"), body.size(), false},
  };
  for (const Case& c : cases) {
    f.sha256 = c.sha256;
    EXPECT_EQ(check_download(f, c.length, digest).ok(), c.good) << c.sha256 << " " << c.length;
  }
  f.sha256 = digest;
  // The length is wrong while the digest matches, and the message gives both lengths; 11 is the
  // size of "the program".
  EXPECT_EQ(check_download(f, 3, digest).error().to_string(),
            "the download of t is 3 bytes, not the 11 the release names: nothing was installed");
}

TEST(ReleaseFiles, Sha256) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding the text in pieces, one of them empty, must give the digest of the whole.
  Sha256 pieces;
  pieces.update("a");
  pieces.update("");
  pieces.update("bc");
  EXPECT_EQ(pieces.finish_hex(), sha256_hex("abc"));
}

}  // namespace
}  // namespace tovik::protocol::update
