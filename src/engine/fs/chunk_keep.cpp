/*
 * Keeps chunk bytes by hash behind one mutex, with held_ changed under the same lock as kept_ so
 * that the budget check sees their true total.
 */
#include "engine/fs/chunk_keep.h"

namespace tovik::chunker {

void ChunkKeep::offer(const Hash& hash, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  // A duplicate must leave here: emplace would ignore it, yet held_ would still grow.
  if (held_ + bytes.size() > budget_ || kept_.contains(hash)) return;
  kept_.emplace(hash, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  held_ += bytes.size();
}

std::optional<std::string> ChunkKeep::take(const Hash& hash) {
  std::lock_guard lock(mu_);
  auto node = kept_.extract(hash);
  if (node.empty()) return std::nullopt;
  held_ -= node.mapped().size();
  return std::move(node.mapped());
}

bool ChunkKeep::holds(const Hash& hash) const {
  std::lock_guard lock(mu_);
  return kept_.contains(hash);
}

std::uint64_t ChunkKeep::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace tovik::chunker
