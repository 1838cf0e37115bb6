// The steady digest of a scan: what lets a sync that finds nothing changed
// stop after one walk. Each finished record is hashed with its slot and the
// hashes are summed lane by lane, so records may be digested on any thread
// and in any order; the sum, the root's record and the scan's side lists are
// then hashed into one value. The byte layout below is fixed: a digest is
// compared with digests stored by earlier runs.
//
// Numbers are 8 bytes little-endian (u64, i64 for seconds; u32 and flags
// widened); every hash is plain BLAKE3.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/detect/scan.h"
#include "protocol/ids.h"

namespace tovik::steady {

// The byte layouts, appended to `out`.
void encode_fingerprint(std::string& out, const Fingerprint& fp);
void encode_path(std::string& out, const Path& path);
void encode_node(std::string& out, const scan::Scanned& node, const scan::KnownRows* known);

// The digest of one record at its slot.
Hash node_digest(std::uint32_t slot, const scan::Scanned& node, const scan::KnownRows* known);

// The digest that node_digest gives a file met at one path, with every flag
// clear, whose known row vouches for that fingerprint and so lends it its
// content: such a record is named by its path, fingerprint and slot alone,
// and a walk that only digests need not build it.
Hash vouched_file_digest(std::uint32_t slot, const Path& path, const Fingerprint& fp);

class Stream {
 public:
  // Digests a record and adds it.
  void node(std::uint32_t slot, const scan::Scanned& node, const scan::KnownRows* known) {
    add(node_digest(slot, node, known));
  }
  // Adds a record digest computed elsewhere.
  void add(const Hash& digest);
  // The scan digest over the sum and the result's root and side lists.
  Hash finish(const scan::ScanResult& result, const scan::KnownRows* known) const;

  const std::array<std::uint64_t, 4>& lanes() const { return lanes_; }
  std::uint64_t count() const { return count_; }

 private:
  std::array<std::uint64_t, 4> lanes_{};
  std::uint64_t count_ = 0;
};

}  // namespace tovik::steady
