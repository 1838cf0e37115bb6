#include "engine/detect/known.h"

#include <bit>

#include "protocol/random.h"

namespace tovik::scan {
namespace {

struct Key {
  std::uint64_t k0;
  std::uint64_t k1;
};

Key process_key() {
  static const Key key = [] {
    const std::uint64_t k0 = random::next_u64();
    return Key{k0, random::next_u64()};
  }();
  return key;
}

// SipHash-1-3 of two 64-bit words.
std::uint64_t sip(std::uint64_t a, std::uint64_t b, const Key& key) {
  std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ull;
  std::uint64_t v1 = key.k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ull;
  std::uint64_t v3 = key.k1 ^ 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  };
  for (std::uint64_t m : {a, b, std::uint64_t{16} << 56}) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  v2 ^= 0xff;
  round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

std::size_t SeededInodeHash::operator()(const std::pair<std::uint64_t, std::uint64_t>& key) const noexcept {
  return static_cast<std::size_t>(sip(key.first, key.second, process_key()));
}

namespace {

std::vector<state::Glances> one_batch(state::Glances glances) {
  std::vector<state::Glances> batches;
  batches.push_back(std::move(glances));
  return batches;
}

}  // namespace

GlanceKnownRows::GlanceKnownRows(Glances glances) : GlanceKnownRows(one_batch(std::move(glances))) {}

GlanceKnownRows::GlanceKnownRows(std::vector<Glances> batches) : batches_(std::move(batches)) {
  std::size_t rows = 0;
  for (const Glances& b : batches_) rows += b.size();
  // Open addressing, at most half full.
  std::size_t size = 16;
  while (size < 2 * rows) size *= 2;
  table_.assign(size, nullptr);
  for (const Glances& b : batches_) {
    for (const auto& [id, glance] : b) {
      const state::Glance*& at = table_[place(glance.fp.dev, glance.fp.ino)];
      if (at == nullptr) ++count_;
      at = &glance;
    }
  }
}

std::size_t GlanceKnownRows::place(std::uint64_t dev, std::uint64_t ino) const {
  const std::size_t mask = table_.size() - 1;
  std::size_t i = SeededInodeHash{}({dev, ino}) & mask;
  while (table_[i] != nullptr && (table_[i]->fp.dev != dev || table_[i]->fp.ino != ino)) i = (i + 1) & mask;
  return i;
}

std::optional<Known> GlanceKnownRows::known(std::uint64_t dev, std::uint64_t ino) const {
  const state::Glance* g = table_[place(dev, ino)];
  if (g == nullptr) return std::nullopt;
  return g->known();
}

std::optional<Known> MapKnownRows::known(std::uint64_t dev, std::uint64_t ino) const {
  auto it = rows_.find({dev, ino});
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tovik::scan
