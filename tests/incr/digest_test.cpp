/*
 * Checks that the digest of a scanned entry is a hash over a fixed byte layout, and that the
 * 16-byte witness is the front of such a hash. The node builders give known entries, the preimages
 * are spelled out by hand with le, and hashing them must give what the code under test gives.
 * Pinned hex values hold the layout still between builds. Other tests vary single fields, or run
 * the batch functions with several processor counts and compare them with a plain loop over
 * digest_unless_file.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/detect/scan.h"
#include "engine/incr/digest.h"
#include "incr/incr_testutil.h"

namespace tovik::incr {
namespace {

// The fingerprint counts from 1 to 7, with -6 for one of them, so swapping two fields in the
// hashed layout would alter the digest.
scan::Scanned folder_node() {
  scan::Scanned n;
  n.fp.dev = 1;
  n.fp.ino = 2;
  n.fp.size = 3;
  n.fp.mtime = Timestamp{4, 5};
  n.fp.ctime = Timestamp{-6, 7};
  n.content = Content::dir();
  n.metadata.mode = 0755;
  n.metadata.mtime = Timestamp{4, 5};
  n.paths = {Path{Name::trusted("a")}};
  n.incomplete = 1;
  n.only_excluded = 1;
  return n;
}

scan::Scanned symlink_node() {
  scan::Scanned n;
  n.fp.dev = 9;
  n.fp.ino = 10;
  n.fp.size = 6;
  n.fp.mtime = Timestamp{1'700'000'000, 1};
  n.fp.ctime = Timestamp{1'700'000'000, 1};
  n.fp.btime = Timestamp{1'600'000'000, 2};
  n.content = Content::symlink("target");
  n.metadata.mode = 0777;
  n.metadata.mtime = n.fp.mtime;
  n.paths = {Path{Name::trusted("d"), Name::trusted("l")}, Path{Name::trusted("m")}};
  n.racy = 1;
  return n;
}

scan::Scanned file_node() {
  scan::Scanned n = folder_node();
  n.content = test::file_content(7, 3);
  return n;
}

// Appends the lowest n bytes of v, least significant first: le(p, 5, 4) adds 05 00 00 00. n may be
// at most 8, since shifting by 64 bits is undefined.
void le(std::string& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// The preimage laid out by hand, field after field.
std::string folder_preimage() {
  std::string p = "tovik ledger entry";
  le(p, 1, 8);                                  // one path
  le(p, 1, 8), le(p, 2, 8), le(p, 3, 8);        // dev, ino, size
  le(p, 4, 8), le(p, 5, 4);                     // mtime
  // Seconds are signed, so -6 enters as its 64-bit two's complement, FA followed by seven FF
  // bytes.
  le(p, static_cast<std::uint64_t>(-6), 8), le(p, 7, 4);  // ctime
  p.push_back(0);                               // no birth time
  // The length 4 is passed because the literal starts with a NUL, where a plain C string would
  // end.
  p.append(std::string("\0\1\0\1", 4));         // racy, incomplete, holds, only
  const std::string content = R"({"type":"dir"})";
  // Each JSON text follows its own length, 14 for this one, which keeps the border between content
  // and metadata unambiguous.
  le(p, content.size(), 8), p.append(content);
  const std::string metadata = R"({"mode":493,"mtime":{"sec":4,"nsec":5},"time_precision_ns":1})";
  le(p, metadata.size(), 8), p.append(metadata);
  return p;
}

TEST(EntryDigest, FolderAndSymbolicLinkVectors) {
  EXPECT_EQ(digest(folder_node()), Hasher().update(folder_preimage()).finalize());
  EXPECT_EQ(digest(folder_node()).to_string(), "7327291ea3a7e5d6f5d7aee900cfc25367451a75388c30f49c47a17ee79a3f13");
  EXPECT_EQ(digest(symlink_node()).to_string(), "81e1c87eb3b50dee7fb7daf8405977cf5ef578dc1c8d644b97d38585998ef424");
  EXPECT_FALSE(digest_unless_file(file_node()).has_value());
  EXPECT_EQ(digest_unless_file(symlink_node()), digest(symlink_node()));
}

TEST(EntryDigest, ASymbolicLinkChangesWithWhatItIs) {
  const Hash before = digest(symlink_node());
  scan::Scanned target = symlink_node();
  target.content = Content::symlink("elsewhere");
  scan::Scanned mode = symlink_node();
  mode.metadata.mode = 0755;
  scan::Scanned born = symlink_node();
  born.fp.btime->nsec += 1;
  scan::Scanned unborn = symlink_node();
  unborn.fp.btime.reset();
  scan::Scanned one_path = symlink_node();
  one_path.paths.pop_back();
  scan::Scanned flags = symlink_node();
  flags.holds_excluded = 1;
  for (const scan::Scanned* n : {&target, &mode, &born, &unborn, &one_path, &flags}) EXPECT_NE(digest(*n), before);
}

TEST(EntryDigest, SeenOfAndGroupsAreTheSameOnAnyNumberOfProcessors) {
  std::vector<scan::Scanned> nodes;
  for (int i = 0; i < 37; ++i) {
    scan::Scanned n = i % 3 == 0 ? file_node() : i % 3 == 1 ? folder_node() : symlink_node();
    n.fp.ino = static_cast<std::uint64_t>(i);
    nodes.push_back(std::move(n));
  }
  std::map<ObjectId, const scan::Scanned*> by_id;
  // Groups 0 to 6 take the nodes, group 7 stays empty and group 8 gets a lone null.
  std::vector<Group> groups(9);
  // The nodes are complete here, so pointers into the vector stay valid. The falling ids make the
  // map run through them backwards.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    by_id[test::id(1000 - i)] = &nodes[i];
    groups[i % 7].push_back(&nodes[i]);
  }
  by_id[test::id(5)] = nullptr;
  groups[8].push_back(nullptr);

  std::unordered_map<ObjectId, std::optional<Hash>, Fx> want;
  // A null node keeps its id in the result but has no digest, just like a file.
  for (const auto& [id, node] : by_id) want[id] = node ? digest_unless_file(*node) : std::nullopt;
  std::vector<std::vector<std::optional<Hash>>> want_groups;
  for (const Group& g : groups) {
    want_groups.emplace_back();
    for (const scan::Scanned* n : g) want_groups.back().push_back(n ? digest_unless_file(*n) : std::nullopt);
  }
  // 0 must give the same result too, and 16 is more than the nine groups.
  for (unsigned processors : {0u, 1u, 4u, 8u, 16u}) {
    SCOPED_TRACE(processors);
    EXPECT_EQ(seen_of(by_id, processors), want);
    EXPECT_EQ(grouped_digests(groups, processors), want_groups);
  }
  EXPECT_TRUE(seen_of({}, 8).empty());
  EXPECT_TRUE(grouped_digests({}, 8).empty());
}

TEST(EntryDigest, WitnessOfAFileAndOfAFolder) {
  scan::Scanned file = file_node();
  file.fp.btime = Timestamp{-2, 3};
  std::string p = "tovik quiet file";
  le(p, 1, 8), le(p, 2, 8), le(p, 3, 8);  // dev, ino, size
  // Unlike in the digest, the modification time has a presence byte here as well.
  p.push_back(1), le(p, 4, 8), le(p, 5, 4);  // mtime
  p.push_back(1), le(p, static_cast<std::uint64_t>(-6), 8), le(p, 7, 4);  // ctime
  p.push_back(1), le(p, static_cast<std::uint64_t>(-2), 8), le(p, 3, 4);  // btime
  p.append(32, '\x07'), le(p, 3, 8);  // manifest, size
  const Hash want = Hasher().update(p).finalize();
  EXPECT_TRUE(std::equal(want.bytes().begin(), want.bytes().begin() + 16, witness(file).begin()));
  EXPECT_EQ(hex_of(witness(file)), "e6b7ec72dad29ee4eddbbd592b044778");

  // Nothing of the file's metadata or flags enters its witness.
  scan::Scanned touched = file;
  touched.metadata.mode = 0600;
  touched.racy = 1;
  EXPECT_EQ(witness(touched), witness(file));
  // The mode and racy were just shown not to count, so the birth time alone makes the difference.
  file.fp.btime.reset();
  EXPECT_NE(witness(touched), witness(file));

  const Hash folder = digest(folder_node());
  // A folder's witness is the first half of its digest, so its metadata and flags do count.
  EXPECT_TRUE(std::equal(folder.bytes().begin(), folder.bytes().begin() + 16, witness(folder_node()).begin()));
}

}  // namespace
}  // namespace tovik::incr
