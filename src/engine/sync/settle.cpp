/*
 * Runs the decision of a pass on its own copy of the rows and flattens the outcome into a plain
 * record. settle_incremental builds the views, puts the kept bases in, and decides; decisions_of
 * then copies the parts out and works only from what it is given.
 */
#include "engine/sync/settle.h"

#include <sstream>
#include <utility>

#include "engine/apply/current_nodes.h"
#include "engine/decide/selection.h"

namespace tovik::sync {

Result<incr::Decisions> settle_incremental(const SettleInputs& in) {
  Rows rows = in.rows;
  Views views = TOVIK_TRY(server_and_view(in.root, in.base, in.journal, in.selection, rows));
  keep_bases(*views.view, in.kept, rows);
  DecideInput d{in.root, nullptr, views, in.scan};
  d.known = in.known;
  d.copies = in.copies;
  d.arriving = in.arriving;
  d.confirmed = in.confirmed;
  d.new_id = in.new_id;
  d.mint = in.mint;
  d.arrivals = in.arrivals;
  d.device = in.device;
  d.time = in.time;
  d.read_only = in.read_only;
  d.allow_mass_delete = in.allow_mass_delete;
  d.past_refusal = true;
  // The rows are moved into the decision, so from here on they are read from `decided`.
  const Decided decided = TOVIK_TRY(decide(d, std::move(rows)));
  return decisions_of(views, decided, decided.rows);
}

Result<incr::Decisions> decisions_of(const Views& views, const Decided& decided, const Rows& rows) {
  incr::Decisions out;
  // An object agreed in only its body or only its links is left out, since the record needs both.
  for (const auto& [id, agreed] : decided.identified.shared)
    if (agreed.body && agreed.links) out.shared.emplace(id, merge::Shared{*agreed.links, *agreed.body});
  out.rows = rows;
  out.mass_delete = decided.mass_delete;
  out.twins = decided.skips;
  out.operations = decided.operations;
  out.folders_moving = decided.folders_moving;
  out.out_of_view = views.view->out;
  // Without a merge the identified nodes stand for the local side, and target, copies, reports and
  // steps stay empty.
  if (!decided.merged) {
    out.identified = decided.identified.nodes;
    return out;
  }
  const Merged& merged = *decided.merged;
  out.identified = merged.local;
  out.target = merged.tree;
  out.copies = merged.copies;
  out.adopted = merged.adopted;
  out.reports = merged.reports;
  out.notes = merged.notes;
  std::ostringstream steps;
  for (const TopoOp& step : TOVIK_TRY(apply::local_steps(decided.current, merged.tree))) steps << step << "\n";
  out.steps = steps.str();
  return out;
}

}  // namespace tovik::sync
