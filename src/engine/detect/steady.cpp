/*
 * Turns scan records into one fixed sequence of bytes and hashes it, so equal scans give equal
 * digests. Strings and lists go in behind their length or count, which keeps neighbouring fields
 * from running together. Records reach Stream::add as digests, and finish then hashes their sum
 * with the root and the side lists. Nothing here sorts those lists, so they must arrive in a
 * repeatable order.
 */
#include "engine/detect/steady.h"

#include <cstring>
#include <string_view>

#include "protocol/metadata_json.h"
#include "protocol/ops_json.h"
#include "protocol/skip_json.h"

namespace tovik::steady {
namespace {

// Each tag is the first thing hashed for its kind of digest, so a record and a whole scan cannot
// share an encoding.
constexpr std::string_view kNodeTag = "tovik steady node";
constexpr std::string_view kScanTag = "tovik steady scan";

void num(std::string& out, std::uint64_t v) {
  char b[8];
  // Shifting gives the same order on any host: 258 becomes 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}

void bytes(std::string& out, std::string_view b) {
  num(out, b.size());
  out.append(b);
}

void time(std::string& out, const Timestamp& t) {
  num(out, static_cast<std::uint64_t>(t.sec));
  num(out, t.nsec);
}

void btime(std::string& out, const std::optional<Timestamp>& t) {
  if (!t) {
    // The marker keeps a missing time apart from a present time of zero, which is 1 followed by
    // two zero numbers.
    num(out, 0);
    return;
  }
  num(out, 1);
  time(out, *t);
}

void paths(std::string& out, const std::vector<Path>& list) {
  num(out, list.size());
  for (const Path& p : list) encode_path(out, p);
}

}  // namespace

void encode_fingerprint(std::string& out, const Fingerprint& fp) {
  num(out, fp.dev);
  num(out, fp.ino);
  num(out, fp.size);
  time(out, fp.mtime);
  time(out, fp.ctime);
  btime(out, fp.btime);
}

void encode_path(std::string& out, const Path& path) {
  num(out, path.size());
  for (const Name& n : path) bytes(out, n.view());
}

void encode_node(std::string& out, const scan::Scanned& node, const scan::KnownRows* known) {
  paths(out, node.paths);
  encode_fingerprint(out, node.fp);
  num(out, node.racy);
  num(out, node.incomplete);
  num(out, node.holds_excluded);
  num(out, node.only_excluded);
  // A file its known row vouches for is named by its manifest hash alone.
  if (const auto* file = node.content.file(); file && known) {
    if (auto row = known->known(node.fp.dev, node.fp.ino)) {
      const auto* known_file = row->content.file();
      if (row->vouches_for(node.fp) && known_file->size == file->size) {
        if (known_file->manifest == file->manifest) {
          // Nothing follows this 1: the fingerprint written above stands for both content and
          // metadata. The choice depends on `known`, so the same record digested without it takes
          // the long form and gets another digest.
          num(out, 1);
          return;
        }
      }
    }
  }
  num(out, 0);
  bytes(out, ops::to_json(node.content));
  bytes(out, protocol::metadata::to_json(node.metadata));
}

Hash node_digest(std::uint32_t slot, const scan::Scanned& node, const scan::KnownRows* known) {
  std::string buf;
  buf.reserve(256);
  bytes(buf, kNodeTag);
  // The sum in Stream ignores order, so without the slot two records that traded places would go
  // unnoticed.
  num(buf, slot);
  encode_node(buf, node, known);
  return Hash::of(buf);
}

// Must write byte for byte what node_digest writes for such a record; a change to encode_node's
// layout has to be repeated here.
Hash vouched_file_digest(std::uint32_t slot, const Path& path, const Fingerprint& fp) {
  std::string buf;
  buf.reserve(256);
  bytes(buf, kNodeTag);
  num(buf, slot);
  num(buf, 1);  // one path
  encode_path(buf, path);
  encode_fingerprint(buf, fp);
  for (int flag = 0; flag < 4; ++flag) num(buf, 0);
  num(buf, 1);  // named by its row's manifest
  return Hash::of(buf);
}

void Stream::add(const Hash& digest) {
  const auto& b = digest.bytes();
  for (int lane = 0; lane < 4; ++lane) {
    std::uint64_t v = 0;
    // Widened before the shift, since a shift by up to 56 would overflow an int.
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{b[lane * 8 + i]} << (8 * i);
    // Wraps modulo 2^64 with no carry between lanes, so any order of adding gives the same lanes.
    lanes_[lane] += v;
  }
  ++count_;
}

Hash Stream::finish(const scan::ScanResult& r, const scan::KnownRows* known) const {
  std::string out;
  bytes(out, kScanTag);
  num(out, count_);
  for (std::uint64_t lane : lanes_) num(out, lane);
  encode_node(out, r.root, known);
  num(out, r.skips.size());
  for (const Skip& s : r.skips) bytes(out, skip::to_json(s));
  paths(out, r.skipped);
  paths(out, r.unreadable);
  num(out, r.skipped_inodes.size());
  for (const auto& [dev, ino] : r.skipped_inodes) {
    num(out, dev);
    num(out, ino);
  }
  num(out, r.skipped_without_inode);
  paths(out, r.unreadable_folders);
  num(out, r.folders_changed);
  num(out, r.manifests.size());
  for (const auto& m : r.manifests) bytes(out, m.first.view());
  num(out, r.leftovers_left.size());
  for (const auto& l : r.leftovers_left) {
    encode_path(out, l.folder);
    bytes(out, l.name);
  }
  num(out, r.leftovers_kept.size());
  for (const auto& l : r.leftovers_kept) {
    encode_path(out, l.folder);
    bytes(out, l.name);
    encode_fingerprint(out, l.fp);
  }
  num(out, r.carried.size());
  for (const auto& w : r.carried)
    bytes(out, std::string_view(reinterpret_cast<const char*>(w.data()), w.size()));
  paths(out, r.excluded);
  num(out, r.excluded_inodes.size());
  for (const auto& e : r.excluded_inodes) {
    num(out, e.dev);
    num(out, e.ino);
    btime(out, e.btime);
    num(out, e.is_folder);
  }
  num(out, r.stopped);
  return Hash::of(out);
}

}  // namespace tovik::steady
