/*
 * Builds a ledger in two passes over the state. The first turns the base nodes into a skeleton,
 * whose slot numbers index the marks of the second. That second pass judges the rows against the
 * skeleton, the walk and the scan; slots no row reached are judged afterwards. Decoding and
 * judging happen in the work callbacks, while the columns grow in the append callbacks, which
 * count on batches arriving in id order. The kept slots are at last copied into a fresh ledger,
 * unless a limit or a column cap makes the rebuild give up.
 */
#include "engine/incr/rebuild.h"

#include <algorithm>

#include "engine/detect/par_map.h"
#include "engine/incr/digest.h"
#include "engine/incr/rebuild_found.h"
#include "engine/incr/rebuild_parallel.h"
#include "engine/state/blobs.h"
#include "engine/state/state.h"

namespace tovik::rebuild {
namespace {

constexpr std::size_t kBatch = 256;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One link record is the parent id's bytes, the name's length as four bytes with the lowest first,
// then the name. Records stand back to back, so the length tells where one ends: the name "ab"
// puts 02 00 00 00 61 62 after the id.
void put_record(std::vector<std::uint8_t>& out, const Link& link) {
  out.insert(out.end(), link.parent.bytes().begin(), link.parent.bytes().end());
  put_u32(out, static_cast<std::uint32_t>(link.name.view().size()));
  out.insert(out.end(), link.name.view().begin(), link.name.view().end());
}

// The base nodes of one batch, as the skeleton's columns take them.
struct Nodes {
  std::vector<ObjectId> ids;
  std::vector<std::uint8_t> kinds;
  // The end of each node's link records in `records`.
  std::vector<std::uint32_t> ends;
  std::vector<std::uint8_t> records;
};

Result<Nodes> decode_nodes(Batch& batch) {
  Nodes out;
  out.ids.reserve(batch.size());
  out.kinds.reserve(batch.size());
  out.ends.reserve(batch.size());
  for (const auto& [id, stored] : batch) {
    // An object without a base node gets no slot. If it has a row, judge answers that with
    // kNoBase.
    if (!stored.node_blob) continue;
    const Node node = TOVIK_TRY(engine::record::decode_node(*stored.node_blob));
    out.ids.push_back(id);
    out.kinds.push_back(static_cast<std::uint8_t>(node.body.content.kind()));
    for (const Link& l : node.links) put_record(out.records, l);
    // Counted from the start of this batch's records, as a worker can't know how many bytes will
    // stand before them; skeleton adds that base when it appends.
    out.ends.push_back(static_cast<std::uint32_t>(out.records.size()));
  }
  return out;
}

Producer<Batch> batches_of(state::State& state, bool rows) {
  // The producer holds the state by reference, so it must not outlive it. `rows` is false for the
  // skeleton's pass over the base nodes and true for the rebuild's pass over the rows.
  return [&state, rows](const Feed<Batch>& feed) { return state.each_in_batches(rows, kBatch, feed); };
}

std::string too_large(std::string_view what, std::uint64_t cap) {
  return "the ledger's column of " + std::string(what) + " would pass " + std::to_string(cap) +
         " bytes, more than its 32-bit offsets address";
}

// The entry of a settled or noted object: the slot's kind and links, and
// what the row says was seen.
incr::Entry entry_of(const incr::Ledger& skeleton, std::uint32_t slot, const Row& row,
                     std::optional<Hash> digest) {
  incr::Entry e;
  e.kind = static_cast<ObjectKind>(skeleton.kinds[slot]);
  e.links = skeleton.slot_links(slot);
  // What was seen comes from the row and not from the scan, even for a noted file whose scanned
  // content differs.
  e.seen = incr::Seen{row.fp, row.content, digest};
  return e;
}

Unsettled unsettled(std::string_view why) { return Unsettled{std::string(why)}; }

// Rules 4 onwards for an object that has a row.
Rebuilt judge(const incr::Ledger& skeleton, const WalkKept* walk, const Found& found, const ObjectId& id,
              std::optional<std::uint32_t> at, const Row& row) {
  // The tests run from those that need just the row and the base to those that ask the scan, and
  // the first to fail gives the reason. Without a slot there is no base kind or links to compare
  // with.
  if (!at) return unsettled(why::kNoBase);
  const std::uint32_t slot = *at;
  // `in_view` is compared with the number of links, so one hidden name of several is enough: an
  // object with 2 links of which 1 is in view is unsettled.
  if (walk && (slot >= walk->in_view.size() || walk->in_view[slot] != skeleton.link_count(slot)))
    return unsettled(why::kOutOfView);
  const ObjectKind kind = static_cast<ObjectKind>(skeleton.kinds[slot]);
  if (row.content.kind() != kind) return unsettled(why::kOtherKind);
  if (row.racy) return unsettled(why::kRacy);
  if (row.incomplete) return unsettled(why::kIncomplete);
  if (row.synced) return unsettled(why::kOnItsWay);
  if (!row.applied || !(*row.applied == row.scan)) return unsettled(why::kMetadata);
  if (row.held) {
    const std::vector<Link> held(row.held->begin(), row.held->end());
    if (!skeleton.links_equal(slot, held)) return unsettled(why::kHeld);
  }

  Finding finding = found.found(id, row);
  if (auto* reason = std::get_if<std::string>(&finding)) return Unsettled{std::move(*reason)};
  if (std::holds_alternative<Absent>(finding)) return unsettled(why::kNotFound);
  // A finding carries the scanned entry by value or as a pointer. `s` refers to it without a copy,
  // so `finding` has to live as long as `s` is used.
  const scan::Scanned& s = std::holds_alternative<scan::Scanned>(finding)
                               ? std::get<scan::Scanned>(finding)
                               : *std::get<const scan::Scanned*>(finding);
  if (s.fp.dev != row.fp.dev || s.fp.ino != row.fp.ino) return unsettled(why::kOtherInode);
  if (s.content.kind() != row.content.kind()) return unsettled(why::kSomethingElse);
  const auto links = found.links_of(s);
  if (!links || !skeleton.links_equal(slot, *links)) return unsettled(why::kOtherNames);
  if (s.content.file()) {
    // A file whose row no longer vouches for it, or whose content differs, is still kept with what
    // the row says; just the note tells the difference. Files carry no digest.
    if (row.known().vouches_for(s.fp) && s.content == row.content) return Settled{entry_of(skeleton, slot, row, {})};
    return Noted{entry_of(skeleton, slot, row, {}), std::string(kOtherFile)};
  }
  // Anything but a file must match its row exactly, and there is no noted outcome for it. The
  // digest is taken from the scan once that is known to agree.
  if (!(s.fp == row.fp) || s.racy || s.incomplete || !(s.content == row.content) || !(s.metadata == row.scan))
    return unsettled(kReadOtherwise);
  return Settled{entry_of(skeleton, slot, row, incr::digest(s))};
}

// What the rebuild keeps of a batch's outcomes: per object its slot, id and
// whether it is kept, and the Seen parts of the kept ones back to back.
struct Verdicts {
  struct Item {
    std::optional<std::uint32_t> slot;
    ObjectId id;
    bool keep = false;
    // The end of its Seen part in `seen` (empty when it has none).
    std::uint32_t seen_end = 0;
  };
  std::vector<Item> items;
  std::vector<std::uint8_t> seen;
};

Verdicts verdicts_of(std::vector<Outcome>&& outcomes) {
  Verdicts out;
  out.items.reserve(outcomes.size());
  for (Outcome& o : outcomes) {
    const incr::Entry* entry = nullptr;
    if (auto* s = std::get_if<Settled>(&o.rebuilt)) entry = &s->entry;
    if (auto* s = std::get_if<Noted>(&o.rebuilt)) entry = &s->entry;
    if (entry && entry->seen) incr::put_seen(out.seen, *entry->seen);
    // An object with no Seen part repeats the end before it: parts of 40, 0 and 30 bytes give the
    // ends 40, 40 and 70.
    out.items.push_back(Verdicts::Item{o.slot, o.id, entry != nullptr, static_cast<std::uint32_t>(out.seen.size())});
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// The skeleton

Result<incr::Ledger> skeleton(state::State& state) { return skeleton(state, scan::online_processors()); }

Result<incr::Ledger> skeleton(state::State& state, unsigned processors, std::uint64_t cap) {
  cap = std::min(cap, incr::kColumnCap);
  const std::uint64_t n = TOVIK_TRY(state.base_len());
  incr::Ledger l;
  const auto count = static_cast<std::size_t>(n);
  l.ids.reserve(count);
  l.kinds.reserve(count);
  l.link_offsets.reserve(count + 1);
  l.link_bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(64 * n, cap)));
  l.seen_offsets.reserve(count + 1);

  const std::function<Result<Nodes>(Batch&)> work = decode_nodes;
  const std::function<Result<void>(Nodes&&)> append = [&](Nodes&& nodes) -> Result<void> {
    if (nodes.ids.empty()) return ok();
    // Both limits are tested before anything is appended, so neither the shifted offsets below nor
    // a slot number can pass 32 bits.
    if (l.link_bytes.size() + nodes.records.size() > cap) return Error::invalid(too_large("the base's names", cap));
    if (l.ids.size() + nodes.ids.size() > 0xffff'ffffu) return Error::invalid("the base holds more objects than a ledger can");
    // The leading 0 goes in with the first node, so slot i's links lie between offsets i and i +
    // 1. An empty base leaves both offset columns empty.
    if (l.ids.empty()) {
      l.link_offsets.push_back(0);
      l.seen_offsets.push_back(0);
    }
    const auto base = static_cast<std::uint32_t>(l.link_bytes.size());
    l.link_bytes.insert(l.link_bytes.end(), nodes.records.begin(), nodes.records.end());
    for (std::size_t i = 0; i < nodes.ids.size(); ++i) {
      l.ids.push_back(nodes.ids[i]);
      l.kinds.push_back(nodes.kinds[i]);
      // Shifts batch offsets to the whole column: with 500 bytes standing, the ends 40 and 90
      // become 540 and 590.
      l.link_offsets.push_back(base + nodes.ends[i]);
      l.seen_offsets.push_back(0);
    }
    return ok();
  };
  TOVIK_TRY(in_parallel<Batch, Nodes>(batches_of(state, false), work, append, processors));
  l.link_bytes.shrink_to_fit();
  l.index();
  return l;
}

// ---------------------------------------------------------------------------
// One object's outcome

Result<std::vector<Outcome>> check_entry(const incr::Ledger& skeleton, const WalkKept* walk, const Found& found,
                                         const Taken& taken, Batch& batch) {
  std::vector<Outcome> out;
  out.reserve(batch.size());
  for (auto& [id, stored] : batch) {
    const auto slot = skeleton.slot_of(id);
    if (taken(id)) {
      out.push_back(Outcome{slot, unsettled(why::kTaken), id, std::nullopt});
      continue;
    }
    std::optional<Row> row = TOVIK_TRY(stored.row());
    // No outcome is given here: a slot of this object stays unvisited and is left to without_row.
    if (!row) continue;
    Rebuilt rebuilt = judge(skeleton, walk, found, id, slot, *row);
    out.push_back(Outcome{slot, std::move(rebuilt), id, std::move(row)});
  }
  return out;
}

Rebuilt without_row(const WalkKept* walk, const incr::Ledger& skeleton, std::uint32_t slot) {
  // An object the server unlinked everywhere keeps its node in the base;
  // nothing of it is anywhere to hold, and a round writes no entry for it.
  if (skeleton.link_count(slot) == 0) return Gone{};
  // With none of its links in view a missing row is expected, and the entry is kept without a Seen
  // part. Without a walk, or with a link in view, the missing row leaves the object unsettled.
  if (walk && slot < walk->in_view.size() && walk->in_view[slot] == 0) {
    incr::Entry e;
    e.kind = static_cast<ObjectKind>(skeleton.kinds[slot]);
    e.links = skeleton.slot_links(slot);
    return Settled{std::move(e)};
  }
  return unsettled(why::kNoneHeld);
}

// ---------------------------------------------------------------------------
// The rebuild

Result<std::variant<Rebuild, GaveUp>> rebuild(state::State& state, const incr::Ledger& skeleton,
                                              std::optional<WalkKept> walk, const Found& found, std::size_t limit) {
  return rebuild(state, skeleton, std::move(walk), found, limit, scan::online_processors());
}

Result<std::variant<Rebuild, GaveUp>> rebuild(state::State& state, const incr::Ledger& skeleton,
                                              std::optional<WalkKept> walk, const Found& found, std::size_t limit,
                                              unsigned processors, std::uint64_t cap) {
  cap = std::min(cap, incr::kColumnCap);
  const std::size_t n = skeleton.size();
  incr::SeenParts parts = incr::SeenParts::with_room(n, cap);
  // Both are indexed by skeleton slot. `visited` says a row reached the slot, `kept` that it goes
  // into the result; a slot visited but not kept is the root's or an unsettled object's.
  std::vector<std::uint8_t> visited(n, 0);
  std::vector<std::uint8_t> kept(n, 0);
  Rebuild out;
  bool too_many = false;
  std::optional<std::string> too_large_reason;
  const ObjectId root{};
  const WalkKept* kept_walk = walk ? &*walk : nullptr;

  auto unsettle = [&](const ObjectId& id) {
    out.unsettled.insert(id);
    // The pass goes on past the limit, so the message can give the full count.
    if (out.unsettled.size() > limit) too_many = true;
  };
  // The workers judge each object and encode what a kept one was seen as,
  // so the calling thread only appends bytes.
  const std::function<Result<Verdicts>(Batch&)> work = [&](Batch& batch) -> Result<Verdicts> {
    return verdicts_of(TOVIK_TRY(check_entry(skeleton, kept_walk, found, never, batch)));
  };
  const std::function<Result<void>(Verdicts&&)> keep_batch = [&](Verdicts&& batch) -> Result<void> {
    std::uint32_t from = 0;
    for (const Verdicts::Item& v : batch.items) {
      const std::span<const std::uint8_t> seen(batch.seen.data() + from, v.seen_end - from);
      from = v.seen_end;
      if (v.slot) visited[*v.slot] = 1;
      // The root is the default id. A row of it has marked its slot visited just above, so the
      // root is neither kept here nor handed to without_row as an object this device lacks.
      if (v.id == root) continue;
      if (!v.slot || !v.keep) {
        unsettle(v.id);
        continue;
      }
      // Past the cap an offset would wrap: the rebuild gives up instead,
      // and nothing more is put.
      if (!seen.empty() && !too_large_reason) {
        if (parts.bytes.size() + seen.size() > cap) {
          too_large_reason = too_large("what the scan saw", cap);
        } else {
          if (parts.offsets.empty()) parts.offsets.push_back(0);
          parts.bytes.insert(parts.bytes.end(), seen.begin(), seen.end());
          parts.slots.push_back(*v.slot);
          parts.offsets.push_back(static_cast<std::uint32_t>(parts.bytes.size()));
        }
      }
      kept[*v.slot] = 1;
    }
    return ok();
  };
  TOVIK_TRY(in_parallel<Batch, Verdicts>(batches_of(state, true), work, keep_batch, processors));

  for (std::uint32_t slot = 0; slot < n; ++slot) {
    if (visited[slot]) continue;
    const Rebuilt outcome = without_row(kept_walk, skeleton, slot);
    if (std::holds_alternative<Settled>(outcome)) {
      kept[slot] = 1;
    } else if (!std::holds_alternative<Gone>(outcome)) {
      unsettle(skeleton.ids[slot]);
    }
  }
  if (too_many || out.unsettled.size() > limit)
    return GaveUp{std::to_string(out.unsettled.size()) +
                  " objects are not as the state says the last agreement left them, more than taking the whole "
                  "tree costs"};
  if (too_large_reason) return GaveUp{*too_large_reason};

  // The kept slots, compacted in one pass sized beforehand.
  std::size_t kept_count = 0;
  // Summed in 64 bits and tested before the copy, so the casts to 32-bit offsets below can't wrap.
  std::uint64_t link_total = 0;
  for (std::uint32_t slot = 0; slot < n; ++slot) {
    if (!kept[slot]) continue;
    ++kept_count;
    link_total += skeleton.link_offsets[slot + 1] - skeleton.link_offsets[slot];
  }
  if (link_total > cap) return GaveUp{too_large("the base's names", cap)};
  incr::Ledger& l = out.ledger;
  l.ids.reserve(kept_count);
  l.kinds.reserve(kept_count);
  l.link_offsets.reserve(kept_count + 1);
  l.link_bytes.reserve(static_cast<std::size_t>(link_total));
  l.seen_offsets.reserve(kept_count + 1);
  std::size_t part = 0;
  for (std::uint32_t slot = 0; slot < n; ++slot) {
    if (!kept[slot]) continue;
    if (l.ids.empty()) {
      l.link_offsets.push_back(0);
      l.seen_offsets.push_back(0);
    }
    l.ids.push_back(skeleton.ids[slot]);
    l.kinds.push_back(skeleton.kinds[slot]);
    const auto records = skeleton.link_records(slot);
    l.link_bytes.insert(l.link_bytes.end(), records.begin(), records.end());
    l.link_offsets.push_back(static_cast<std::uint32_t>(l.link_bytes.size()));
    // `part` moves in step with the slots, which works because the parts were put in ascending
    // slot order. With slots 0, 2 and 5 kept and parts for 0 and 5 ending at 40 and 70, the seen
    // offsets are 0, 40, 40 and 70.
    if (part < parts.slots.size() && parts.slots[part] == slot) {
      l.seen_offsets.push_back(parts.offsets[part + 1]);
      ++part;
    } else {
      l.seen_offsets.push_back(l.seen_offsets.back());
    }
  }
  l.seen_bytes = std::move(parts.bytes);
  l.seen_bytes.shrink_to_fit();
  l.index();
  // Taken last, as `kept_walk` points into `walk` while slots are judged.
  if (walk) out.reserved = std::move(walk->reserved);
  return out;
}

}  // namespace tovik::rebuild
