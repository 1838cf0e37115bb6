/*
 * Answers which stored row is known at a device and inode, from a flat probing table, an inode
 * index or a hash map. The flat table is filled in its constructor and only read afterwards, so
 * concurrent lookups in it need no lock.
 */
#include "engine/detect/known.h"

#include <cstring>

#include "protocol/keyed_hash.h"

namespace tovik::scan {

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
  // Nine rows give 32 places, as 16 is less than 18. The places point into `batches_`, which must
  // therefore stay unchanged.
  table_.assign(size, nullptr);
  for (const Glances& b : batches_) {
    for (const auto& [id, glance] : b) {
      const state::Glance*& at = table_[place(glance.fp.dev, glance.fp.ino)];
      if (at == nullptr) ++count_;
      at = &glance;
    }
  }
}

// Probes linearly from the hashed place, wrapping by the mask, which needs a power-of-two size.
// The loop ends because at least half the places are empty.
std::size_t GlanceKnownRows::place(std::uint64_t dev, std::uint64_t ino) const {
  const std::size_t mask = table_.size() - 1;
  std::size_t i = keyed_hash::Seeded{}({dev, ino}) & mask;
  while (table_[i] != nullptr && (table_[i]->fp.dev != dev || table_[i]->fp.ino != ino)) i = (i + 1) & mask;
  return i;
}

std::optional<Known> GlanceKnownRows::known(std::uint64_t dev, std::uint64_t ino) const {
  const state::Glance* g = table_[place(dev, ino)];
  if (g == nullptr) return std::nullopt;
  return g->known();
}

std::optional<Known> IndexKnownRows::known(std::uint64_t dev, std::uint64_t ino) const {
  const state::InodeIndex::At at = index_->at(dev, ino);
  if (at.empty()) return std::nullopt;
  return at.rows.back()->known();
}

std::optional<Known> MapKnownRows::known(std::uint64_t dev, std::uint64_t ino) const {
  auto it = rows_.find({dev, ino});
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tovik::scan
