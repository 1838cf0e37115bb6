/*
 * Parses and orders release versions, checks the signatures on a feed's answer, finds and locates
 * a release's file, and compares the downloaded bytes with what the release names. The steps are
 * meant to run in that order: check_signatures before the release text is relied on,
 * check_size_limit before fetching, and check_download afterwards with the length and the digest
 * that Sha256 built up piece by piece. Apart from the hashing context inside a Sha256, nothing is
 * kept between calls. Bad input comes back as an empty optional, false or a Refused error; only a
 * hasher that cannot be set up ends the process.
 */
#include "protocol/update.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdio>

#include "protocol/base64.h"
#include "protocol/hex.h"
#include "protocol/utf8.h"

namespace tovik::protocol::update {
namespace {

// Unicode's White_Space property.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// One piece of a version's numbers: an optional '+', then one or more decimal
// digits, with no overflow of 64 bits.
std::optional<std::uint64_t> read_number(std::string_view s) {
  // Only one sign is dropped: "+5" reads as 5, "++5" fails at its second sign, and a lone "+" is
  // empty by the next check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With n =
    // 1844674407370955161 a digit 5 still fits and gives the 64-bit maximum, while for a digit 6
    // the bound drops to 1844674407370955160 and the number is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

bool ed25519_verify(std::string_view key, std::string_view signature, std::string_view message) {
  if (key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool good = false;
  // The digest type stays null because Ed25519 does its own hashing; OpenSSL offers it only as a
  // one-shot call, so the whole message must be in memory.
  if (ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1) {
    good = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
  }
  // Every path after the key was made ends here; OpenSSL's free functions accept null, so a failed
  // context needs no branch of its own.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return good;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `s` is folded, so `prefix` must be given in lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != prefix[i]) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- versions

std::string_view trim_white(std::string_view s) {
  // `begin` becomes the offset of the first character kept and `end` the offset just past the last
  // one seen, so inner white space survives: " a b " gives begin 1, end 4 and the result "a b".
  std::size_t begin = s.size(), end = 0, pos = 0;
  bool leading = true;
  while (pos < s.size()) {
    const std::size_t at = pos;
    auto c = utf8::next(s, pos);
    // Stepping exactly one byte guarantees that the loop advances, and the byte is kept like any
    // other character.
    if (!c) pos = at + 1;  // a byte that is not UTF-8 is no white space
    if (c && is_white(*c)) continue;
    if (leading) {
      begin = at;
      leading = false;
    }
    end = pos;
  }
  // With nothing but white space `begin` is still the size and `end` 0, so the subtraction must
  // not be reached.
  return leading ? std::string_view() : s.substr(begin, end - begin);
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // The bound includes the size itself: after a final comma, or for an empty text, one last empty
  // piece is taken and dropped, and the next `pos` lies past the end.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = trim_white(text.substr(pos, comma - pos));
    if (!piece.empty()) out.emplace_back(piece);
    pos = comma + 1;
  }
  return out;
}

std::string join_list(const std::vector<std::string>& texts, std::string_view between) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += between;
    out += texts[i];
  }
  return out;
}

std::optional<Version> Version::parse(std::string_view text) {
  // Trimming comes before the 'v' is dropped, so "v 1.2" is no version: its inner space reaches
  // read_number.
  std::string_view s = trim_white(text);
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  Version v;
  std::string_view numbers = s;
  // Cutting at the first dash leaves later ones in the pre-release: "v1.2-rc-1" gives the numbers
  // 1 and 2 and the text "rc-1".
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    if (dash + 1 == s.size()) return std::nullopt;
    v.pre_release = std::string(s.substr(dash + 1));
    numbers = s.substr(0, dash);
  }
  for (;;) {
    const auto dot = numbers.find('.');
    // Without a further dot the count is npos and the whole rest is taken. An empty piece, as in
    // "1..2", "1." or an empty text, fails in read_number.
    auto n = read_number(numbers.substr(0, dot));
    if (!n) return std::nullopt;
    v.numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    numbers.remove_prefix(dot + 1);
  }
  return v;
}

std::weak_ordering Version::partial_cmp(const Version& a, const Version& b) {
  const std::size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    const std::uint64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    // Compared as numbers, not text, so 1.10 is newer than 1.9.
    if (x != y) return x < y ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  // Reached only with equal numbers: 1.2.0 is newer than 1.2.0-rc1. Two pre-releases compare as
  // plain text, so "rc10" sorts before "rc9".
  if (!a.pre_release && !b.pre_release) return std::weak_ordering::equivalent;
  if (!a.pre_release) return std::weak_ordering::greater;
  if (!b.pre_release) return std::weak_ordering::less;
  // std::string compares its chars as unsigned bytes.
  const int c = a.pre_release->compare(*b.pre_release);
  return c < 0 ? std::weak_ordering::less
               : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

// ------------------------------------------------------- the feed's documents

std::string_view form_text(Form f) { return f == Form::Binary ? "binary" : "app"; }

std::string signed_message(std::string_view release) {
  std::string m;
  m.reserve(kSignatureDomain.size() + 1 + release.size());
  m.append(kSignatureDomain);
  m.push_back('\n');
  m.append(release);
  return m;
}

Result<void> check_signatures(const Signed& doc, std::span<const std::string> trusted_keys) {
  // An empty list of trusted keys accepts nothing; it leads to the same refusal as a release
  // without signatures.
  if (!doc.signatures.empty() && !trusted_keys.empty()) {
    const std::string message = signed_message(doc.release);
    for (const Signature& sig : doc.signatures) {
      bool trusted = false;
      for (const std::string& k : trusted_keys) trusted = trusted || k == sig.key;
      // An unknown key, a text that does not decode or a failed check only moves on to the next
      // signature, so one good signature is enough whatever stands beside it.
      if (!trusted) continue;
      // Decoding is strict: padding required, no stray bits in the last
      // character, so a key has exactly one trusted spelling.
      auto key = base64::decode(sig.key);
      if (!key || key->size() != 32) continue;
      auto bytes = base64::decode(sig.signature);
      if (!bytes) continue;
      if (ed25519_verify(*key, *bytes, message)) return ok();
    }
  }
  return Error(ErrorKind::Refused, "the release is not signed by a key this build trusts (" +
                                       std::to_string(doc.signatures.size()) +
                                       " signature(s), none good): nothing was installed");
}

// ------------------------------------------------------ files of a release

std::string_view build_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
#error "no release platform for this processor"
#endif
}

const ReleaseFile* find_file(const Release& release, std::string_view program,
                             std::string_view platform) {
  const bool macos = platform.starts_with("macos-");
  for (const ReleaseFile& f : release.files) {
    if (f.program != program) continue;
    // An exact match gets no preference: a universal file listed before the exact one is returned.
    // The pointer leads into `release.files` and is valid only while that vector lives unchanged.
    if (f.platform == platform || (macos && f.platform == "macos-universal")) return &f;
  }
  return nullptr;
}

std::string resolve_url(std::string_view feed, std::string_view url) {
  if (url.find("://") != std::string_view::npos || url.starts_with('/')) return std::string(url);
  const auto cut = feed.find_last_of("/\\");
  if (cut == std::string_view::npos) return std::string(url);
  // Keeps the separator itself: the feed "feeds/stable.json" with the url "t.tgz" gives
  // "feeds/t.tgz".
  std::string out(feed.substr(0, cut + 1));
  out.append(url);
  return out;
}

Location locate(std::string_view address) {
  if (starts_with_nocase(address, "http://") || starts_with_nocase(address, "https://"))
    return {Location::Kind::Http, std::string(address)};
  // The prefix is seven characters long, so a third slash stays as the start of an absolute path.
  // The rest is taken literally, with no percent-decoding.
  if (starts_with_nocase(address, "file://"))
    return {Location::Kind::Local, std::string(address.substr(7))};
  return {Location::Kind::Local, std::string(address)};
}

Result<void> check_size_limit(const ReleaseFile& file) {
  // The limit is inclusive: a file of exactly kMaxFileSize bytes passes.
  if (file.size <= kMaxFileSize) return ok();
  return Error(ErrorKind::Refused,
               "the release's file " + file.url + " is " + std::to_string(file.size) +
                   " bytes, more than the 2 GiB an update may download: nothing was installed");
}

bool digest_matches(std::string_view sha256, std::string_view digest_hex) {
  // The loop reads 64 characters of both texts, so both lengths must be settled first.
  if (sha256.size() != 64 || digest_hex.size() != 64) return false;
  for (std::size_t i = 0; i < 64; ++i)
    if (lower(sha256[i]) != lower(digest_hex[i])) return false;
  return true;
}

Result<void> check_download(const ReleaseFile& file, std::uint64_t length,
                            std::string_view digest_hex) {
  if (length != file.size)
    return Error(ErrorKind::Refused, "the download of " + file.url + " is " +
                                         std::to_string(length) + " bytes, not the " +
                                         std::to_string(file.size) +
                                         " the release names: nothing was installed");
  if (!digest_matches(file.sha256, digest_hex))
    return Error(ErrorKind::Refused, "the download of " + file.url +
                                         " does not have the SHA-256 digest the release names: "
                                         "nothing was installed");
  return ok();
}

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Only a failed allocation can stop these; nothing sensible can go on then.
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    // A constructor has no Result to return, so the failure is reported on stderr before the
    // process stops.
    std::fputs("tovik: SHA-256 is not available\n", stderr);
    std::abort();
  }
}

Sha256::~Sha256() = default;

// Only the order of the bytes counts, not how they are split: "ab" then "c" gives the digest of
// "abc".
void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  std::array<std::uint8_t, 32> md{};
  unsigned int len = 0;
  // Writes the 32 bytes of a SHA-256 digest, exactly what `md` holds, and finalizes the context,
  // which OpenSSL then accepts no more data for without a new init.
  EVP_DigestFinal_ex(ctx_.get(), md.data(), &len);
  return hex::encode(md);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

// ------------------------------------------------ settings, state, status

std::string_view policy_text(Policy p) {
  switch (p) {
    case Policy::Auto: return "auto";
    case Policy::Notify: return "notify";
    case Policy::Off: return "off";
  }
  // Reached only by a value outside the three enumerators, which then reads as the default policy.
  return "auto";
}

}  // namespace tovik::protocol::update
