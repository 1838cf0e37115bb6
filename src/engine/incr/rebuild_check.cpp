/*
 * Compares a held ledger with what the state and a scan say, and words the differences. The check
 * builds a skeleton and a walk of its own, so that the base side never comes from the held ledger.
 * It then goes through the rows, the slots no row reached and the held ids that neither knows, and
 * passes the outcomes to defect_of, which looks the object up in the held ledger. Apart from that,
 * two rebuilds are compared by merging their sorted ids.
 */
#include "engine/incr/rebuild_check.h"

#include <algorithm>

#include "engine/detect/par_map.h"
#include "engine/incr/classified.h"
#include "engine/incr/rebuild_parallel.h"
#include "engine/state/state.h"

namespace tovik::rebuild {
namespace {

constexpr std::string_view kNoWord = "the ledger has no word of it";

// The first way the held entry differs from the rebuilt one.
std::string first_difference(const incr::Entry& held, const incr::Entry& rebuilt) {
  // Called for entries already found unequal, so the last return stands for a difference not named
  // above. Both `seen` must be present before their parts are compared.
  if (held.kind != rebuilt.kind) return "the ledger has another kind for it than the base";
  if (held.links != rebuilt.links) return "the ledger has other names for it than the base";
  if (!held.seen && rebuilt.seen) return "the ledger has it out of view, and it is in view here";
  if (held.seen && !rebuilt.seen) return "the ledger has it in view, and it is out of view here";
  if (held.seen && rebuilt.seen) {
    if (!(held.seen->fp == rebuilt.seen->fp)) return "the ledger has another fingerprint for it than its record";
    if (!(held.seen->content == rebuilt.seen->content)) return "the ledger has other content for it than its record";
    if (held.seen->digest != rebuilt.seen->digest) return "the ledger has another digest of it than the scan read";
  }
  return "the ledger has another entry for it";
}

// An id's debug form.
std::string id_text(const ObjectId& id) { return id.to_string(); }

// The ids of `a` that `b` lacks, as "[x, y]".
std::string ids_missing(const std::set<ObjectId>& a, const std::set<ObjectId>& b) {
  std::string out = "[";
  bool first = true;
  for (const ObjectId& id : a) {
    if (b.count(id)) continue;
    out += (first ? "" : ", ") + id_text(id);
    first = false;
  }
  return out + "]";
}

std::string link_set(const std::set<Link>& links) {
  const std::vector<Link> list(links.begin(), links.end());
  // Puts braces in place of the first and last character of the links_debug text, which must have
  // at least those two.
  const std::string text = incr::links_debug(list);
  return "{" + text.substr(1, text.size() - 2) + "}";
}

}  // namespace

std::optional<std::string> defect_of(const incr::Ledger& ledger, const ObjectId& id, const Rebuilt& outcome) {
  const std::optional<incr::Entry> held = ledger.entry(id);
  // A settled outcome is a defect only when the held entry is missing or differs. Noted and
  // unsettled outcomes are reported even when the ledger holds an entry, and a gone object just
  // when it does.
  if (const auto* s = std::get_if<Settled>(&outcome)) {
    if (!held) return std::string(kNoWord);
    if (*held == s->entry) return std::nullopt;
    return first_difference(*held, s->entry);
  }
  if (const auto* n = std::get_if<Noted>(&outcome)) {
    if (!held) return std::string(kNoWord) + ", and " + n->note;
    return n->note;
  }
  if (const auto* u = std::get_if<Unsettled>(&outcome)) {
    // Gives for example "the ledger has no word of it, and a change of it is on its way".
    if (!held) return std::string(kNoWord) + ", and " + u->reason;
    return u->reason;
  }
  if (!held) return std::nullopt;
  return std::string("it has gone from the state");
}

Result<std::vector<Defect>> check(state::State& state, const incr::Ledger& ledger,
                                  const selection::Selection& selection, const Found& found, const Taken& taken) {
  return check(state, ledger, selection, found, taken, scan::online_processors());
}

Result<std::vector<Defect>> check(state::State& state, const incr::Ledger& ledger,
                                  const selection::Selection& selection, const Found& found, const Taken& taken,
                                  unsigned processors) {
  const incr::Ledger sk = TOVIK_TRY(skeleton(state, processors));
  const std::optional<WalkKept> walk = walk_ledger(sk, selection, never);
  const WalkKept* kept = walk ? &*walk : nullptr;
  std::vector<std::uint8_t> visited(sk.size(), 0);
  // Ids that have a row but no slot. They were dealt with in the pass over the rows, so the loop
  // over the held ids must know them, or it would call them gone.
  std::vector<ObjectId> no_base;
  std::vector<Defect> defects;

  auto note = [&](const ObjectId& id, const Rebuilt& outcome) {
    if (auto why = defect_of(ledger, id, outcome)) defects.push_back(Defect{std::move(*why), id});
  };
  const std::function<Result<std::vector<Outcome>>(Batch&)> work = [&](Batch& batch) {
    return check_entry(sk, kept, found, taken, batch);
  };
  const std::function<Result<void>(std::vector<Outcome>&&)> check_batch =
      [&](std::vector<Outcome>&& outcomes) -> Result<void> {
    for (const Outcome& o : outcomes) {
      if (o.slot) {
        visited[*o.slot] = 1;
      } else {
        no_base.push_back(o.id);
      }
      if (!taken(o.id)) note(o.id, o.rebuilt);
    }
    return ok();
  };
  TOVIK_TRY(in_parallel<Batch, std::vector<Outcome>>(
      [&state](const Feed<Batch>& feed) { return state.each_in_batches(true, 256, feed); }, work, check_batch,
      processors));

  for (std::uint32_t slot = 0; slot < sk.size(); ++slot) {
    if (visited[slot] || taken(sk.ids[slot])) continue;
    note(sk.ids[slot], without_row(kept, sk, slot));
  }
  // The binary search below needs them ascending.
  std::sort(no_base.begin(), no_base.end());
  for (const ObjectId& id : ledger.ids) {
    if (taken(id) || sk.slot_of(id) || std::binary_search(no_base.begin(), no_base.end(), id)) continue;
    // Neither the base nor a row knows this id, yet the ledger holds it, so defect_of answers that
    // it has gone from the state.
    note(id, Gone{});
  }
  // The three passes added defects each in its own order; this brings them into object order.
  std::stable_sort(defects.begin(), defects.end(),
                   [](const Defect& a, const Defect& b) { return a.object < b.object; });
  return defects;
}

std::string Rebuild::difference(const Rebuild& a, const Rebuild& b) {
  std::vector<std::string> lines;
  if (a.unsettled != b.unsettled)
    lines.push_back("unsettled " + ids_missing(a.unsettled, b.unsettled) + " against " +
                    ids_missing(b.unsettled, a.unsettled));
  if (a.reserved != b.reserved) lines.push_back("reserved " + link_set(a.reserved) + " against " + link_set(b.reserved));

  // Every id of either ledger once, ascending. At most nine lines in all:
  // the entries stop once eight lines stood before the last one added.
  const std::vector<ObjectId>& x = a.ledger.ids;
  const std::vector<ObjectId>& y = b.ledger.ids;
  std::size_t i = 0, j = 0;
  while (i < x.size() || j < y.size()) {
    ObjectId id;
    // A merge of two ascending lists: the smaller head is taken, and equal heads are taken
    // together. With x = 1, 3 and y = 2, 3 the ids come as 1, 2, 3.
    if (j == y.size() || (i < x.size() && x[i] < y[j])) {
      id = x[i++];
    } else if (i == x.size() || y[j] < x[i]) {
      id = y[j++];
    } else {
      id = x[i++];
      ++j;
    }
    const auto ea = a.ledger.entry(id);
    const auto eb = b.ledger.entry(id);
    if (ea == eb) continue;
    const std::size_t before = lines.size();
    lines.push_back(id_text(id) + ": " + incr::entry_debug(ea) + " against " + incr::entry_debug(eb));
    // With both set lines present, seven entry lines fit: the seventh finds eight lines before it,
    // is added as the ninth and ends the loop.
    if (before >= 8) break;
  }

  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) out += (k ? "; " : "") + lines[k];
  return out;
}

}  // namespace tovik::rebuild
