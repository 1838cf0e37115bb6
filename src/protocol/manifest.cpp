#include "protocol/manifest.h"

namespace tovik {

std::string Manifest::encode() const {
  std::string out;
  std::size_t chunks = 0;
  for (const Segment& s : segments) chunks += s.chunks.size();
  out.reserve(64 + segments.size() * 48 + chunks * 96);
  out += "{\"v\":";
  out += std::to_string(v);
  out += ",\"size\":";
  out += std::to_string(size);
  out += ",\"segments\":[";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    if (i) out += ',';
    out += "{\"offset\":";
    out += std::to_string(s.offset);
    out += ",\"chunks\":[";
    for (std::size_t j = 0; j < s.chunks.size(); ++j) {
      if (j) out += ',';
      out += "{\"hash\":\"";
      out += s.chunks[j].hash.to_string();
      out += "\",\"len\":";
      out += std::to_string(s.chunks[j].len);
      out += '}';
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

Hash Manifest::hash() const { return Hash::of(encode()); }

Result<Manifest> Manifest::decode(std::string_view text) {
  (void)text;
  return Error::decode("manifest is not valid: not implemented");
}

Result<Manifest> Manifest::decode(std::span<const std::uint8_t> text) {
  return decode(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

}  // namespace tovik
