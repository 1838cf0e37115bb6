/*
 * Turns scanned nodes into BLAKE3 digests that stand for what was seen on disk, and computes them
 * for many nodes on several threads. A single node goes field by field through a DigestWriter, so
 * the order and width of the writes are part of the result. The batch functions apply
 * digest_unless_file to each node, and their workers share only borrowed input and a counter or
 * their own output, so the nodes must stay alive and unchanged until the call returns.
 */
#include "engine/incr/digest.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <thread>
#include <utility>

#include "engine/detect/par_map.h"
#include "engine/detect/scan.h"
#include "engine/incr/digest_writer.h"
#include "protocol/metadata_json.h"
#include "protocol/ops_json.h"

namespace tovik::incr {
namespace {

// Each tag is hashed first and keeps the two layouts apart; changing one changes every digest made
// under it.
constexpr std::string_view kEntryTag = "tovik ledger entry";
constexpr std::string_view kQuietFileTag = "tovik quiet file";

}  // namespace

// Only the number of paths is hashed, not the paths themselves. Any change in the order or choice
// of fields makes digests stored earlier stop matching.
Hash digest(const scan::Scanned& node) {
  DigestWriter d(kEntryTag);
  d.u64(node.paths.size());
  d.u64(node.fp.dev);
  d.u64(node.fp.ino);
  d.u64(node.fp.size);
  d.time(node.fp.mtime);
  d.time(node.fp.ctime);
  d.btime(node.fp.btime);
  d.byte(node.racy);
  d.byte(node.incomplete);
  d.byte(node.holds_excluded);
  d.byte(node.only_excluded);
  // Both writers always succeed: text that is not UTF-8 is written lossily.
  d.text(ops::to_json(node.content));
  d.text(protocol::metadata::to_json(node.metadata));
  return d.finish();
}

Witness witness(const scan::Scanned& node) {
  Hash h;
  if (const auto* file = node.content.file()) {
    DigestWriter d(kQuietFileTag);
    d.u64(node.fp.dev);
    d.u64(node.fp.ino);
    d.u64(node.fp.size);
    // A constant 1 before each of these times gives them the form btime() writes for a time that
    // is present.
    d.byte(1);
    d.time(node.fp.mtime);
    d.byte(1);
    d.time(node.fp.ctime);
    d.btime(node.fp.btime);
    d.fixed(file->manifest.span());
    d.u64(file->size);
    h = d.finish();
  } else {
    h = digest(node);
  }
  Witness out;
  std::copy_n(h.bytes().begin(), out.size(), out.begin());
  return out;
}

std::optional<Hash> digest_unless_file(const scan::Scanned& node) {
  if (node.content.file()) return std::nullopt;
  return digest(node);
}

std::unordered_map<ObjectId, std::optional<Hash>, Fx> seen_of(const std::map<ObjectId, const scan::Scanned*>& nodes,
                                                              unsigned processors) {
  using Item = std::pair<ObjectId, const scan::Scanned*>;
  using Out = std::pair<ObjectId, std::optional<Hash>>;
  // A map cannot be cut into spans, so its pairs are copied to a vector first; the nodes stay
  // borrowed.
  const std::vector<Item> items(nodes.begin(), nodes.end());
  auto results = scan::par_map<Out>(
      std::span<const Item>(items),
      [](std::span<const Item> chunk) -> Result<std::vector<Out>> {
        std::vector<Out> out;
        out.reserve(chunk.size());
        // A missing node and a file both give an id with no digest, so the result alone does not
        // tell them apart.
        for (const auto& [id, node] : chunk)
          out.emplace_back(id, node ? digest_unless_file(*node) : std::nullopt);
        return out;
      },
      processors);
  std::unordered_map<ObjectId, std::optional<Hash>, Fx> out;
  out.reserve(items.size());
  // No worker fails: a digest never does.
  for (auto& [id, d] : results.value()) out.emplace(id, d);
  return out;
}

std::unordered_map<ObjectId, std::optional<Hash>, Fx> seen_of(const std::map<ObjectId, const scan::Scanned*>& nodes) {
  return seen_of(nodes, scan::online_processors());
}

std::vector<std::vector<std::optional<Hash>>> grouped_digests(const std::vector<Group>& groups, unsigned processors) {
  using Done = std::pair<std::size_t, std::vector<std::optional<Hash>>>;
  if (groups.empty()) return {};
  // No more threads than groups: 3 groups with 8 workers allowed start 3.
  const std::size_t workers =
      std::min<std::size_t>(std::max<std::size_t>(groups.size(), 1), scan::workers_for(processors));
  std::atomic<std::size_t> next{0};
  std::vector<std::vector<Done>> done(workers);
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      // fetch_add gives each index to one worker only. A worker stops at its first index past the
      // end, so the counter finishes above the number of groups.
      for (std::size_t g = next.fetch_add(1); g < groups.size(); g = next.fetch_add(1)) {
        std::vector<std::optional<Hash>> list;
        list.reserve(groups[g].size());
        for (const scan::Scanned* node : groups[g]) list.push_back(node ? digest_unless_file(*node) : std::nullopt);
        // Worker w appends only to done[w], and `done` got its full size before any thread
        // started, so no lock is needed.
        done[w].emplace_back(g, std::move(list));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<Done> all;
  all.reserve(groups.size());
  for (auto& list : done)
    for (Done& d : list) all.push_back(std::move(d));
  // Workers finish groups in no fixed order. Each index occurs once, so after sorting the list at
  // position g belongs to groups[g].
  std::stable_sort(all.begin(), all.end(), [](const Done& a, const Done& b) { return a.first < b.first; });
  std::vector<std::vector<std::optional<Hash>>> out;
  out.reserve(all.size());
  for (Done& d : all) out.push_back(std::move(d.second));
  return out;
}

std::vector<std::vector<std::optional<Hash>>> grouped_digests(const std::vector<Group>& groups) {
  return grouped_digests(groups, scan::online_processors());
}

}  // namespace tovik::incr
