/*
 * Carries one pass from its trees to its decision. The view is cut first, which also trims the
 * caller's rows; those rows and the finished scan then go into the decision, and the digests are
 * re-keyed once the merge has settled the ids. Each step that writes the state does so only when
 * its write flag is set and the round is not a dry run.
 */
#include "engine/sync/pass_steps.h"

#include "engine/apply/fs_keeps.h"
#include "engine/decide/selection.h"
#include "engine/incr/digest.h"
#include "engine/state/record.h"
#include "engine/state/root.h"
#include "engine/state/state.h"
#include "engine/sync/scan_phase.h"
#include "engine/sync/steps.h"

namespace tovik::sync {

Result<Views> pass_views(const PassContext& ctx, const Tree& base, std::span<const Op> journal, Rows& rows,
                         std::unique_ptr<Tree> server_before, bool write) {
  root::Root& root = ctx.root;
  state::State& st = root.state();
  Views views = TOVIK_TRY(server_and_view(root.dir(), base, journal, ctx.selection, rows, std::move(server_before)));
  // A dry run still takes the rechecked selection into the context, which later passes share; only
  // the storing is left out.
  if (views.selection_changed && write) {
    ctx.selection = views.selection;
    if (!ctx.dry) TOVIK_TRY(ctx.selection.store(st));
  }
  KeptBases kept;
  for (auto& [key, k] : TOVIK_TRY(st.load_intents<KeptBase>(engine::record::kKeptBasePrefix)))
    kept.emplace(k.object, merge::Shared{std::move(k.links), std::move(k.body)});
  // Comes after the view is cut, because it replaces nodes in the view's own base tree.
  keep_bases(*views.view, kept, rows);
  const selection::View& view = *views.view;
  if (write && !ctx.dry && (!view.gone.empty() || !view.unlinked.empty()))
    TOVIK_TRY(st.store_rows(row_refs(view.unlinked, rows), view.gone));
  return views;
}

Result<void> take_scan(const PassContext& ctx, PassDecisions& p, const scan::ScanResult& scanned, bool write) {
  p.digest = scanned.digest;
  p.left_out = scanned.excluded;
  p.scan_skips = scanned.skips;
  p.scan_held_back = holds_change_back(scanned);
  // A push looks manifests up in the state and skips a content whose manifest is not there, so
  // they must be stored before it.
  if (write && !ctx.dry && !scanned.manifests.empty()) {
    std::vector<std::pair<Hash, std::string>> manifests;
    for (const auto& [hash, m] : scanned.manifests) manifests.emplace_back(hash, m.encode());
    TOVIK_TRY(ctx.root.state().put_manifests(manifests));
  }
  return ok();
}

Result<Decided> decide_scanned(const PassContext& ctx, const Views& views, scan::ScanResult& scanned,
                               const ScanDecision& how, Rows rows,
                               std::vector<std::pair<ObjectId, std::string>>* settling) {
  root::Root& root = ctx.root;
  state::State& st = root.state();
  const bool write = how.write && !ctx.dry;
  DecideInput in{root.dir(), write ? &st : nullptr, views, scanned};
  // Same object as `scanned`: its entries may be moved out, so the caller must be done with them.
  in.scan_to_take = &scanned;
  in.known = how.known;
  in.by_inode = how.by_inode;
  in.copies = TOVIK_TRY(st.load_intents<CopyIntent>(engine::record::kCopyPrefix));
  if (settling)
    for (const auto& [key, intent] : in.copies) settling->emplace_back(intent.copy, key);
  for (auto& [key, a] : TOVIK_TRY(st.load_intents<Arriving>(engine::record::kArrivingPrefix)))
    in.arriving.emplace(a.object, std::move(a));
  in.confirmed = ctx.confirmed;
  // The context's `id_seed` is not read here; a replayed round must pass both `new_id` and `mint`,
  // or its ids are random.
  in.new_id = how.new_id ? how.new_id : identify::NewId([](const scan::Scanned&) { return ObjectId::random(); });
  in.mint = how.mint ? how.mint : std::function<ObjectId()>([] { return ObjectId::random(); });
  const apply::ProbeRoot probe{&root.dir(), root.temp_prefix(), &ctx.names};
  // Captures locals by reference, so it may be called only until this function returns.
  in.arrivals = [&](const identify::Identified& identified, const identify::ArrivingRecords& arriving) {
    return apply::arrived_metadata(probe, root.config().policy, arriving, identified.scanned, false);
  };
  in.device = root.config().device_name;
  in.time = ctx.today;
  in.read_only = ctx.read_only;
  in.allow_mass_delete = ctx.allow_mass_delete;
  in.past_refusal = how.past_refusal;
  in.counted = how.counted;
  in.keep_unheld = how.keep_unheld;
  return sync::decide(in, std::move(rows));
}

std::unordered_map<ObjectId, std::optional<Hash>, incr::Fx> digests_after_merge(
    const identify::Identified& identified, const Merged& merged) {
  std::map<ObjectId, const scan::Scanned*> nodes;
  for (const auto& [id, scanned] : identified.scanned) {
    // Adoption is looked up before renumbering: an entry scanned as A and adopted as B is filed
    // under B, even if A was also renumbered.
    ObjectId to = id;
    if (const auto adopted = merged.adopted.find(id); adopted != merged.adopted.end()) to = adopted->second;
    else if (const auto moved = merged.renumbered.find(id); moved != merged.renumbered.end()) to = moved->second;
    nodes.emplace(to, &scanned);
  }
  return incr::seen_of(nodes);
}

}  // namespace tovik::sync
