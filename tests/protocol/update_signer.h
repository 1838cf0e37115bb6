// A throw-away Ed25519 key pair for tests: signs release texts the way a
// release publisher does, so the acceptance code is checked against real
// signatures and not against itself.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "protocol/json/json.h"
#include "protocol/update.h"

namespace tovik::testing {

inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A release text: `version` on `protocol`, with the files given as the text
// of a JSON list (by default one bare tovik for this build's platform).
inline std::string release_text(std::string_view version, std::uint32_t protocol = 1,
                                std::string files = {}) {
  if (files.empty())
    files = R"([{"program":"tovik","platform":")" + std::string(protocol::update::build_platform()) +
            R"(","form":"binary","url":"tovik-)" + std::string(version) +
            R"(","size":10,"sha256":")" + std::string(64, 'a') + R"("}])";
  return R"({"version":")" + std::string(version) + R"(","protocol":)" + std::to_string(protocol) +
         R"(,"published":1700000000,"files":)" + files + "}";
}

class Signer {
 public:
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("no Ed25519 key");
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &len) != 1 || len != 32)
      throw std::runtime_error("no public key");
    public_ = base64(std::string_view(reinterpret_cast<char*>(raw), len));
  }

  // The public key as a trusted-keys entry: 44 base64 characters.
  const std::string& public_key() const { return public_; }

  // The raw 64-byte signature of arbitrary bytes.
  std::string sign_bytes(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                 EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
      throw std::runtime_error("signing failed");
    return std::string(reinterpret_cast<char*>(sig), len);
  }

  // A signature entry over a release text, as a publisher makes it.
  protocol::update::Signature sign(std::string_view release) const {
    return {public_, base64(sign_bytes(protocol::update::signed_message(release)))};
  }

  // A feed's whole answer: the release text with this key's signature.
  std::string document(std::string_view release) const {
    auto text = json::to_compact(protocol::update::Signed{std::string(release), {sign(release)}});
    if (!text) throw std::runtime_error(text.error().to_string());
    return *text;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string public_;
};

}  // namespace tovik::testing
