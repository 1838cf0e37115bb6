/*
 * Turns the verdict on each considered object into part of one update plan: an entry to write, an
 * id to remove or an id to mark dirty. With a session whose ledger was not rebuilt, the plan holds
 * only changes against that ledger. Without a session, or after a rebuild, it replaces the whole
 * table, and a rebuilt ledger streams its remaining entries through a producer. If the anchor
 * cannot be encoded, the call ends before any verdict is asked for.
 */
#include "engine/incr/ledger_write.h"

#include "engine/incr/ledger.h"
#include "engine/incr/session.h"

namespace tovik::incr {

Result<state::LedgerUpdate> ledger_write(const Agreement& agreement, const Session* session,
                                         const std::set<ObjectId>& decided, const std::set<ObjectId>& unchecked,
                                         const Anchor& anchor) {
  state::LedgerUpdate plan;
  plan.anchor = TOVIK_TRY(anchor.to_json());
  const bool rebuilt = session && session->rebuild().has_value();
  plan.anew = !session || rebuilt;
  if (rebuilt) {
    plan.producer = [session, &decided](const state::LedgerSink& sink) -> Result<void> {
      const Ledger& ledger = session->ledger;
      for (std::uint32_t slot = 0; slot < ledger.size(); ++slot) {
        const ObjectId& id = ledger.ids[slot];
        // Decided ids get their verdict below, so streaming the old entry too could write an id
        // twice or bring back one that is gone.
        if (decided.contains(id) || session->unsettled.contains(id)) continue;
        Entry e;
        e.kind = static_cast<ObjectKind>(ledger.kinds[slot]);
        e.links = ledger.slot_links(slot);
        e.seen = ledger.seen_at(slot);
        TOVIK_TRY(sink(id, e.encode()));
      }
      return ok();
    };
  }

  // When the table is written anew, there is nothing to compare with or delete, so clean and
  // removed ids are not listed; dirty ones are.
  const auto consider = [&](const ObjectId& id) {
    const Verdict v = agreement.verdict(id);
    if (const Entry* e = std::get_if<Entry>(&v)) {
      if (plan.anew) {
        plan.entries.emplace_back(id, e->encode());
        return;
      }
      if (unchecked.contains(id)) {
        plan.entries.emplace_back(id, e->encode());
      } else {
        const auto stored = session->ledger.entry(id);
        if (!stored || stored->kind != e->kind || stored->links != e->links || stored->seen != e->seen)
          plan.entries.emplace_back(id, e->encode());
      }
      plan.clean.push_back(id);
    } else if (std::holds_alternative<Gone>(v)) {
      if (plan.anew) return;
      // An object that was never stored needs no deletion but still leaves the dirty set.
      if (session->ledger.slot_of(id)) plan.removed.push_back(id);
      plan.clean.push_back(id);
    } else {
      plan.dirty.push_back(id);
    }
  };

  if (!session) {
    // Every object of the base and every object with a row, in id order:
    // both maps are in that order already.
    const Tree::Nodes& nodes = agreement.base.nodes();
    auto node = nodes.begin();
    auto row = agreement.rows.begin();
    plan.entries.reserve(nodes.size());
    while (node != nodes.end() || row != agreement.rows.end()) {
      // Takes the smaller id, and steps past both when they are equal: base ids 1 and 3 with rows
      // 3 and 4 give 1, 3, 4.
      if (row == agreement.rows.end() || (node != nodes.end() && node->first < row->first)) {
        consider((node++)->first);
      } else {
        if (node != nodes.end() && node->first == row->first) ++node;
        consider((row++)->first);
      }
    }
    return plan;
  }
  std::set<ObjectId> considered = decided;
  for (const auto& [id, row] : agreement.rows) considered.insert(id);
  for (const ObjectId& id : considered) consider(id);
  return plan;
}

}  // namespace tovik::incr
