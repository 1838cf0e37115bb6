/*
 * Builds work names from a root's prefix plus fresh random digits, so two calls with the same
 * prefix and name practically never collide.
 */
#include "engine/state/work_names.h"

#include <array>
#include <cstdint>

#include "protocol/hex.h"
#include "protocol/random.h"
#include "protocol/utf8.h"

namespace tovik::root {
namespace {

std::string random_hex16() {
  std::array<std::uint8_t, 8> bytes{};
  random::fill(bytes);
  return hex::encode(bytes);
}

}  // namespace

std::string temp_prefix(std::string_view device_id) {
  std::string out = ".tovik-tmp-";
  out.append(device_id);
  out.push_back('-');
  return out;
}

std::string temp_name(std::string_view prefix) {
  std::string out(prefix);
  out += random_hex16();
  return out;
}

std::string aside_name(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out += "aside-";
  out += random_hex16();
  out.push_back('-');
  // With the 44-byte prefix, the fixed part takes 67 bytes and leaves 76 for the name. A longer
  // prefix gives 0 instead of wrapping around.
  std::size_t k = out.size() >= kAsideMaxBytes ? 0 : kAsideMaxBytes - out.size();
  if (k >= name.size()) {
    out.append(name);
    return out;
  }
  // Here k is below the name's size, so name[k] is readable. Other encodings are cut at the byte.
  if (utf8::is_valid(name)) {
    // Back to the start of the character the cut falls in.
    while (k > 0 && (static_cast<unsigned char>(name[k]) & 0xC0) == 0x80) --k;
  }
  std::string_view kept = name.substr(0, k);
  if (!kept.empty()) {
    while (!kept.empty() && (kept.back() == '.' || kept.back() == ' ')) kept.remove_suffix(1);
  }
  out.append(kept);
  return out;
}

}  // namespace tovik::root
