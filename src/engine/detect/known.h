// What the scan may take from rows it already knows: a light record of one
// row, looked up by device and inode, that can vouch for a file the scan
// sees now without reading it again.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "engine/state/rows.h"

namespace tovik::scan {

// A row as the scan sees it: its fingerprint, flags, content and, when the
// row carries one, the metadata its last scan captured.
struct Known {
  Fingerprint fp;
  bool racy = false;
  bool incomplete = false;
  Content content;
  std::optional<Metadata> scan;

  // The file seen now with fingerprint `now` is the one this row recorded:
  // equal fingerprints (birth times both absent or both equal), neither
  // racy nor incomplete, and a file's content. Nothing else is compared.
  bool vouches_for(const Fingerprint& now) const {
    return fp == now && !racy && !incomplete && content.file() != nullptr;
  }

  static Known of(const Row& row) {
    return Known{row.fp, row.racy, row.incomplete, row.content, row.scan};
  }
};

// Rows known by (device, inode).
class KnownRows {
 public:
  virtual ~KnownRows() = default;
  // The row known at that inode, if any. Called from several threads at
  // once while a scan digests records.
  virtual std::optional<Known> known(std::uint64_t dev, std::uint64_t ino) const = 0;
  // How many rows are known.
  virtual std::uint64_t count() const = 0;
};

// Hashes (device, inode) pairs with a key drawn at random once per process,
// so that no one can choose inode numbers that collide.
struct SeededInodeHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& key) const noexcept;
};

// Known rows held in a hash map.
class MapKnownRows final : public KnownRows {
 public:
  using Map = std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, Known, SeededInodeHash>;

  MapKnownRows() = default;
  explicit MapKnownRows(Map rows) : rows_(std::move(rows)) {}

  void insert(const Known& known) { rows_.insert_or_assign({known.fp.dev, known.fp.ino}, known); }
  void insert(const Row& row) { insert(Known::of(row)); }

  std::optional<Known> known(std::uint64_t dev, std::uint64_t ino) const override;
  std::uint64_t count() const override { return rows_.size(); }

 private:
  Map rows_;
};

}  // namespace tovik::scan
