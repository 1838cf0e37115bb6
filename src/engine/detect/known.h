// What the scan may take from rows it already knows: a light record of one
// row, looked up by device and inode, that can vouch for a file the scan
// sees now without reading it again.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/state/inode_index.h"
#include "engine/state/rows.h"
#include "engine/state/state.h"
#include "protocol/keyed_hash.h"

namespace tovik::scan {

using state::Known;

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

// Known rows held in a hash map.
class MapKnownRows final : public KnownRows {
 public:
  using Map = std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, Known, keyed_hash::Seeded>;

  MapKnownRows() = default;
  explicit MapKnownRows(Map rows) : rows_(std::move(rows)) {}
  MapKnownRows(const MapKnownRows&) = delete;
  MapKnownRows& operator=(const MapKnownRows&) = delete;

  // Borrows: the row or glance the view was made from must outlive the map.
  void insert(const Known& known) { rows_.insert_or_assign({known.fp->dev, known.fp->ino}, known); }
  // Keeps the row itself.
  void insert(Row row) {
    owned_.push_back(std::move(row));
    insert(owned_.back().known());
  }

  std::optional<Known> known(std::uint64_t dev, std::uint64_t ino) const override;
  std::uint64_t count() const override { return rows_.size(); }

 private:
  std::deque<Row> owned_;
  Map rows_;
};

// Known rows through the pass's index of rows by inode, which must outlive
// it. Of two rows at one inode the one with the greater id is known, as
// with MapKnownRows::insert in id order.
class IndexKnownRows final : public KnownRows {
 public:
  explicit IndexKnownRows(const state::InodeIndex& index) : index_(&index) {}

  std::optional<Known> known(std::uint64_t dev, std::uint64_t ino) const override;
  std::uint64_t count() const override { return index_->inodes(); }

 private:
  const state::InodeIndex* index_;
};

// Known rows over glances of stored rows, found through one flat table of
// pointers: a few bytes a row to build and to keep, where a map allocates a
// node for each. Of two glances at one inode the later one is known, as
// with MapKnownRows::insert in the same order.
class GlanceKnownRows final : public KnownRows {
 public:
  using Glances = state::Glances;

  // Glances in the order their rows were read, in one list or in batches.
  explicit GlanceKnownRows(Glances glances);
  explicit GlanceKnownRows(std::vector<Glances> batches);
  GlanceKnownRows(const GlanceKnownRows&) = delete;
  GlanceKnownRows& operator=(const GlanceKnownRows&) = delete;

  std::optional<Known> known(std::uint64_t dev, std::uint64_t ino) const override;
  std::uint64_t count() const override { return count_; }

 private:
  // The place of that inode in the table: its glance, or an empty place.
  std::size_t place(std::uint64_t dev, std::uint64_t ino) const;

  std::vector<Glances> batches_;
  std::vector<const state::Glance*> table_;
  std::uint64_t count_ = 0;
};

}  // namespace tovik::scan
