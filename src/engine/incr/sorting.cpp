/*
 * Sorts scanned entries against what was known before the round, matching them by device and
 * inode. The constructor indexes the dirty rows by inode, and lookups weigh those rows together
 * with the ledger slots at the same inode. Folders take the best candidate's id, quiet() accepts
 * only a lone clean ledger match, and known() hands back the known state of whichever side has the
 * greater id. Lookups leave shared data as it is, except for the cache of decoded slots, which a
 * mutex guards.
 */
#include "engine/incr/sorting.h"

#include "engine/incr/digest.h"

namespace tovik::incr {
namespace {

// Device, inode, size and the modification and change times.
bool matches_exactly(const Fingerprint& a, const Fingerprint& b) {
  // Birth times are left out because lookup_inode() drops candidates with another birth time
  // before it calls this.
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime == b.mtime && a.ctime == b.ctime;
}

}  // namespace

Sorting::Sorting(const Before& before, const std::set<Inode>& copying) : before_(before), copying_(copying) {
  // Rows must come in ascending id order, since known() walks each list backwards to find the
  // greatest id.
  for (const auto& [id, row] : before.rows) by_inode_[{row.fp.dev, row.fp.ino}].push_back(id);
}

const std::vector<ObjectId>* Sorting::rows_at(std::uint64_t dev, std::uint64_t ino) const {
  auto it = by_inode_.find({dev, ino});
  return it == by_inode_.end() ? nullptr : &it->second;
}

Sorting::Lookup Sorting::lookup_inode(std::uint64_t dev, std::uint64_t ino, ObjectKind kind,
                                      const scan::Scanned& node) const {
  const Ledger& ledger = before_.ledger;
  Lookup out;
  bool best_exact = false;
  // An exact match outranks an inexact one whatever the ids, and among equals the greater id wins:
  // exact 3 beats inexact 9, but of exact 3 and exact 9 the choice is 9.
  auto beats = [&](bool exact, const ObjectId& id) {
    if (!out.best) return true;
    if (exact != best_exact) return exact;
    return *out.best < id;
  };
  for (std::uint32_t slot : ledger.at_inode(dev, ino)) {
    const ObjectId& id = ledger.ids[slot];
    if (before_.dirty.contains(id)) continue;
    // Counted ahead of the kind and birth time filters, so even an unfit second object at the
    // inode keeps quiet() from accepting.
    ++out.count;
    auto seen = ledger.seen_at(slot);
    if (!seen || seen->content.kind() != kind || seen->fp.btime != node.fp.btime) continue;
    const bool exact = matches_exactly(seen->fp, node.fp);
    if (!beats(exact, id)) continue;
    out.best = id;
    best_exact = exact;
    out.slot = slot;
    out.seen = std::move(seen);
  }
  if (const auto* ids = rows_at(dev, ino)) {
    for (const ObjectId& id : *ids) {
      const Row& row = before_.rows.at(id);
      if (row.content.kind() != kind || row.fp.btime != node.fp.btime) continue;
      const bool exact = matches_exactly(row.fp, node.fp);
      if (!beats(exact, id)) continue;
      out.best = id;
      best_exact = exact;
      // A winning row clears the Seen, while the slot still names the last ledger winner; the slot
      // has meaning only when a Seen is set.
      out.seen.reset();
    }
  }
  return out;
}

std::optional<ObjectId> Sorting::folder(const scan::Scanned& node) {
  return lookup_inode(node.fp.dev, node.fp.ino, node.content.kind(), node).best;
}

std::optional<ObjectId> Sorting::quiet(const std::optional<ObjectId>& parent, const scan::Scanned& node) {
  if (!parent || node.paths.size() != 1 || node.paths[0].empty()) return std::nullopt;
  const Fingerprint& fp = node.fp;
  if (copying_.contains({fp.dev, fp.ino})) return std::nullopt;
  const ObjectKind kind = node.content.kind();
  Lookup l = lookup_inode(fp.dev, fp.ino, kind, node);
  const Ledger& ledger = before_.ledger;
  if (!l.best || !l.seen || *l.best != ledger.ids[l.slot] || l.count != 1) return std::nullopt;
  if (before_.journal.touched.contains(*l.best) || rows_at(fp.dev, fp.ino)) return std::nullopt;
  if (static_cast<ObjectKind>(ledger.kinds[l.slot]) != kind) return std::nullopt;
  if (l.seen->fp.dev != fp.dev || l.seen->fp.ino != fp.ino) return std::nullopt;
  if (!ledger.slot_has_only_link(l.slot, *parent, node.paths[0].back().view())) return std::nullopt;
  // A file is judged by its fingerprint and content, other kinds by the digest recorded in the
  // ledger; without a digest they are not quiet.
  if (kind == ObjectKind::File) {
    if (!l.seen->known().vouches_for(fp) || !(node.content == l.seen->content)) return std::nullopt;
  } else if (!l.seen->digest || *l.seen->digest != digest(node)) {
    return std::nullopt;
  }
  return l.best;
}

bool Sorting::quiet_vouched(const std::optional<ObjectId>& parent, const scan::Child& child) {
  const Ledger& ledger = before_.ledger;
  const std::uint32_t slot = child.ledger_slot;
  if (!parent || slot >= ledger.size() || ledger.ids[slot] != child.id) return false;
  if (copying_.contains({child.dev, child.ino}) || before_.dirty.contains(child.id) ||
      before_.journal.touched.contains(child.id) || rows_at(child.dev, child.ino))
    return false;
  auto seen = ledger.seen_at(slot);
  if (!seen || !ledger.slot_has_only_link(slot, *parent, child.name)) return false;
  return seen->content.kind() == static_cast<ObjectKind>(ledger.kinds[slot]);
}

std::optional<scan::Witness> Sorting::witness(const scan::Scanned& node) {
  if (!wants_witness_) return std::nullopt;
  return incr::witness(node);
}

const Seen* Sorting::kept_seen(std::uint32_t slot) const {
  const std::lock_guard lock(mu_);
  auto it = seen_.find(slot);
  if (it == seen_.end()) {
    auto seen = before_.ledger.seen_at(slot);
    if (!seen) return nullptr;
    // The cache drops no entry and holds each Seen behind its own pointer, so the address returned
    // stays good after the lock is released and the map grows.
    it = seen_.emplace(slot, std::make_unique<Seen>(std::move(*seen))).first;
  }
  return it->second.get();
}

std::optional<state::Known> Sorting::known(std::uint64_t dev, std::uint64_t ino) const {
  const Ledger& ledger = before_.ledger;
  const auto slot = ledger.last_slot_at_inode_except(dev, ino, ledger.ids, before_.dirty);
  std::optional<ObjectId> row;
  if (const auto* ids = rows_at(dev, ino)) {
    for (auto it = ids->rbegin(); it != ids->rend() && !row; ++it)
      if (!before_.purged.contains(*it)) row = *it;
  }
  // The row wins when its id is at least the ledger's: row 7 over slot id 5, but slot id 5 over
  // row 4.
  if (row && (!slot || !(*row < ledger.ids[*slot]))) {
    auto it = before_.rows.find(*row);
    if (it == before_.rows.end()) return std::nullopt;
    return it->second.known();
  }
  if (!slot) return std::nullopt;
  const Seen* seen = kept_seen(*slot);
  if (!seen) return std::nullopt;
  return seen->known();
}

}  // namespace tovik::incr
