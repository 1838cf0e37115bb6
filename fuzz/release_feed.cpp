// Fuzzes the documents the self-updater reads: a feed's signed answer (with
// a real signature over the fuzzed release text, so the release reader and
// the version parser run too), update-state.json, update-settings.json,
// roots.json and version texts. The first byte picks the document.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/daemon/registry.h"
#include "protocol/json/json.h"
#include "protocol/update.h"
#include "protocol/utf8.h"

namespace {

using namespace tovik;
using namespace tovik::protocol::update;

std::string b64(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n))));
  return out;
}

struct Key {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  std::string public_text;
  Key() {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey, raw, &len) != 1) std::abort();
    public_text = b64(raw, len);
  }
  std::string sign(std::string_view release) const {
    const std::string m = signed_message(release);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) != 1 ||
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(m.data()), m.size()) != 1)
      std::abort();
    EVP_MD_CTX_free(ctx);
    return b64(sig, len);
  }
};

const Key& key() {
  static const Key k;
  return k;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<std::string> trusted{key().public_text};
  switch (data[0] % 6) {
    case 0: {  // a feed's answer as it comes
      auto a = accept(in, trusted);
      if (a) check(Version::parse(a->release.version).has_value());
      break;
    }
    case 1: {  // a release text, signed by a trusted key
      if (!utf8::is_valid(in)) break;  // a JSON string holds text only
      json::Writer w;
      w.begin_object();
      w.key("release");
      w.string(in);
      w.key("signatures");
      w.begin_array();
      w.begin_object();
      w.key("key");
      w.string(key().public_text);
      w.key("signature");
      w.string(key().sign(in));
      w.end_object();
      w.end_array();
      w.end_object();
      auto answer = std::move(w).finish();
      check(answer.ok());
      auto a = accept(*answer, trusted);
      if (a) {
        check(Version::parse(a->release.version).has_value());
        for (const ReleaseFile& f : a->release.files) {
          (void)resolve_url("https://example.com/feed/latest.json", f.url);
          (void)check_size_limit(f);
          (void)digest_matches(f.sha256, sha256_hex(""));
        }
        (void)find_file(a->release, "tovik", build_platform());
      } else {
        // A good signature can only fail on the release itself.
        const std::string e = a.error().to_string();
        check(e.starts_with("the signed release does not read") ||
              e.starts_with("the release's version "));
      }
      break;
    }
    case 2: {  // update-state.json
      auto s = read_state(in);
      if (s) {
        auto again = read_state(state_text(*s));
        check(again && *again == *s);
      }
      break;
    }
    case 3: {  // update-settings.json
      auto s = json::read<Settings>(in);
      if (s) {
        auto again = json::read<Settings>(settings_text(*s));
        check(again && again->policy == s->policy && again->feed == s->feed && again->keys == s->keys);
      }
      break;
    }
    case 4: {  // roots.json
      auto r = registry::from_json(in);
      if (r) {
        auto text = registry::to_json(*r);
        check(text.ok());
        auto again = registry::from_json(*text);
        check(again && *again == *r);
      }
      break;
    }
    default: {  // a version text, against itself and a fixed one
      auto v = Version::parse(in);
      if (v) {
        check(Version::partial_cmp(*v, *v) == 0);
        const Version one = *Version::parse("1.0-rc1");
        const auto ab = Version::partial_cmp(*v, one), ba = Version::partial_cmp(one, *v);
        check((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
      }
      break;
    }
  }
  return 0;
}
