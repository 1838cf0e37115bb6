#include "protocol/record.h"

#include <array>

#include "protocol/utf8.h"

namespace tovik::protocol::record {
namespace {

constexpr std::array<std::string_view, 7> kWellKnown = {
    "linux.xattr",       "macos.xattr",        "macos.finder_info", "macos.resource_fork",
    "windows.acl",       "windows.attributes", "windows.ads",
};

}  // namespace

void W::fixed(std::string_view bytes) {
  buf_.insert(buf_.end(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
              reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
}

void W::uv(std::uint64_t v) {
  while (v >= 0x80) {
    buf_.push_back(static_cast<std::uint8_t>(v) | 0x80);
    v >>= 7;
  }
  buf_.push_back(static_cast<std::uint8_t>(v));
}

void W::time(std::int64_t sec, std::uint32_t nsec) {
  uv(zigzag(sec));
  uv(nsec);
}

void W::bytes(std::string_view bytes) {
  uv(bytes.size());
  fixed(bytes);
}

void W::bytes(std::span<const std::uint8_t> bytes) {
  uv(bytes.size());
  fixed(bytes);
}

std::optional<std::uint8_t> R::byte() {
  if (rest_.empty()) return std::nullopt;
  const std::uint8_t b = rest_[0];
  rest_ = rest_.subspan(1);
  return b;
}

std::optional<std::span<const std::uint8_t>> R::fixed(std::size_t n) {
  if (rest_.size() < n) return std::nullopt;
  auto out = rest_.first(n);
  rest_ = rest_.subspan(n);
  return out;
}

std::optional<std::uint64_t> R::uv() {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i >= rest_.size()) return std::nullopt;
    const std::uint8_t b = rest_[i];
    if (i == 9 && b > 1) return std::nullopt;
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      rest_ = rest_.subspan(i + 1);
      return v;
    }
  }
  return std::nullopt;  // unreachable: a tenth byte above 1 fails above
}

std::optional<std::uint32_t> R::uv32() {
  auto v = uv();
  if (!v || *v > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

bool R::time(std::int64_t& sec, std::uint32_t& nsec) {
  auto s = uv();
  if (!s) return false;
  auto n = uv32();
  if (!n) return false;
  sec = unzigzag(*s);
  nsec = *n;
  return true;
}

std::optional<std::string_view> R::bytes() {
  auto len = uv();
  if (!len || *len > rest_.size()) return std::nullopt;
  auto b = fixed(static_cast<std::size_t>(*len));
  return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
}

void put_ns(W& w, std::string_view ns) {
  for (std::size_t i = 0; i < kWellKnown.size(); ++i) {
    if (ns == kWellKnown[i]) {
      w.byte(static_cast<std::uint8_t>(i + 1));
      return;
    }
  }
  w.byte(0);
  w.bytes(ns);
}

std::optional<std::string> get_ns(R& r) {
  auto code = r.byte();
  if (!code) return std::nullopt;
  if (*code == 0) {
    auto text = r.bytes();
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    return std::string(*text);
  }
  if (*code <= kWellKnown.size()) return std::string(kWellKnown[*code - 1]);
  return std::nullopt;
}

}  // namespace tovik::protocol::record
