// Chunks kept in memory between the scan that cut them and the upload that
// sends them, so that a file read for its hashes is not read a second time
// to be sent. Only what fits a fixed budget is kept; anything else is read
// from its file again at upload. Every kept chunk is its hash's own bytes,
// whenever and however often it was offered.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "protocol/ids.h"

namespace tovik::chunker {

// What one scan keeps for its push: at most this many bytes of chunks.
inline constexpr std::uint64_t kKeepBudget = std::uint64_t{64} << 20;

// Safe to use from several threads at once.
class ChunkKeep {
 public:
  explicit ChunkKeep(std::uint64_t budget = kKeepBudget) : budget_(budget) {}
  ChunkKeep(const ChunkKeep&) = delete;
  ChunkKeep& operator=(const ChunkKeep&) = delete;

  // Keeps a copy of the chunk's bytes (already hashed to `hash` by the
  // caller) if they fit in what is left of the budget.
  void offer(const Hash& hash, std::span<const std::uint8_t> bytes);
  // The chunk's bytes, which leave the keep; none when not kept.
  std::optional<std::string> take(const Hash& hash);
  // Whether the chunk is kept.
  bool holds(const Hash& hash) const;
  // The bytes kept now.
  std::uint64_t held() const;

 private:
  const std::uint64_t budget_;
  mutable std::mutex mu_;
  std::unordered_map<Hash, std::string> kept_;
  std::uint64_t held_ = 0;
};

}  // namespace tovik::chunker
