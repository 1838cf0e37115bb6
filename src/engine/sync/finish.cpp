#include "engine/sync/finish.h"

#include "engine/fs/fsops.h"
#include "engine/incr/ledger.h"
#include "engine/incr/ledger_write.h"
#include "engine/incr/session.h"
#include "engine/state/record.h"
#include "engine/state/state.h"

namespace tovik::sync {

namespace {

template <class T>
Result<void> drop_all(state::State& state, std::string_view prefix) {
  for (const auto& [key, intent] : TOVIK_TRY(state.load_intents<T>(prefix))) TOVIK_TRY(state.drop_intent(key));
  return ok();
}

// Of the manifests a round over part of the tree may have stopped needing,
// those that neither its rows, nor what the ledger saw of an object it left
// alone, nor the stored row of an object still to look at name go.
Result<void> drop_unneeded_manifests(state::State& state, const PartFinish& part, const std::set<Hash>& named) {
  std::set<Hash> candidates;
  for (const Hash& hash : *part.candidates)
    if (!named.contains(hash)) candidates.insert(hash);
  if (candidates.empty()) return ok();
  if (part.session) {
    const incr::Ledger& ledger = part.session->ledger;
    for (std::uint32_t slot = 0; slot < ledger.size() && !candidates.empty(); ++slot) {
      if (part.decided->contains(ledger.ids[slot])) continue;
      const std::optional<incr::Seen> seen = ledger.seen_at(slot);
      if (!seen) continue;
      if (const auto* file = seen->content.file()) candidates.erase(file->manifest);
    }
  }
  if (candidates.empty()) return ok();
  const std::set<ObjectId> dirty = TOVIK_TRY(state.dirty());
  const std::vector<ObjectId> ids(dirty.begin(), dirty.end());
  for (const auto& [id, row] : TOVIK_TRY(state.rows_of(ids)))
    if (const auto* file = row.content.file()) candidates.erase(file->manifest);
  if (candidates.empty()) return ok();
  return state.drop_manifests(std::vector<Hash>(candidates.begin(), candidates.end()));
}

}  // namespace

SettledRows settle_rows(std::map<ObjectId, Row>& rows, const std::map<ObjectId, Agreed>& agreed) {
  SettledRows out;
  auto& changed = out.changed;
  for (auto it = rows.begin(); it != rows.end();) {
    auto found = agreed.find(it->first);
    if (found == agreed.end()) {
      out.dropped.push_back(it->first);
      it = rows.erase(it);
      continue;
    }
    Row& row = it->second;
    if (found->second.leave_row) {
      ++it;
      continue;
    }
    const bool moved = !row.held || *row.held != found->second.links;
    if (moved) row.held = found->second.links;
    bool cleared = false;
    if (row.incomplete) {
      cleared = row.synced.has_value();
      row.synced.reset();
    } else if (!row.applied || *row.applied != row.scan || row.synced) {
      row.applied = row.scan;
      cleared = true;  // applied set, synced part gone
      row.synced.reset();
    }
    if (moved || cleared) changed.emplace_back(it->first, &row);
    ++it;
  }
  return out;
}

Result<void> finalize(state::State& state, const fsops::Dir& state_dir, const Finish& in) {
  auto& rows = *in.rows;
  // The kept bases: those of objects that stay unsettled stay, the others
  // go once the new base is stored.
  std::map<ObjectId, std::string> kept;
  for (auto& [key, base] : TOVIK_TRY(state.load_intents<KeptBase>(engine::record::kKeptBasePrefix)))
    kept.emplace(base.object, std::move(key));
  std::vector<std::pair<std::string, KeptBase>> keep;
  for (const auto& [id, agreed] : *in.agreed) {
    if (!agreed.leave_row || !rows.contains(id)) continue;
    // A base kept by an earlier round is older, and still the one the disk
    // is in agreement with.
    const bool kept_before = kept.erase(id) != 0;
    if (agreed.apart && !kept_before)
      keep.emplace_back(engine::record::kept_base_key(id), KeptBase{id, agreed.apart->body, agreed.apart->links});
  }
  SettledRows settled = settle_rows(rows, *in.agreed);
  RowRefs& changed = settled.changed;
  const std::vector<ObjectId>& dropped = settled.dropped;
  std::set<Hash> manifests;
  for (const auto& [id, row] : rows)
    if (const auto* file = row.content.file()) manifests.insert(file->manifest);

  // A round over the whole tree vouches for every object anew: the ledger
  // is written whole, and what the next round must look at again is dirty.
  // A round over part of the tree writes the entries of what it decided on.
  std::optional<state::LedgerUpdate> ledger;
  static const std::set<ObjectId> kNone;
  if (in.agreement && in.anchor) {
    ledger = TOVIK_TRY(in.part ? incr::ledger_write(*in.agreement, in.part->session, *in.part->decided, kNone,
                                                    *in.anchor)
                               : incr::ledger_write(*in.agreement, nullptr, kNone, kNone, *in.anchor));
  }

  if (!keep.empty()) TOVIK_TRY(state.put_intents(keep));
  TOVIK_TRY(state.store_base_with(*in.old_base, *in.new_base, in.cursor, in.cursor_op, std::move(changed), dropped,
                                  ledger ? &*ledger : nullptr));
  for (const auto& [object, key] : kept) TOVIK_TRY(state.drop_intent(key));
  TOVIK_TRY(drop_all<CopyIntent>(state, engine::record::kCopyPrefix));
  TOVIK_TRY(drop_all<NoteIntent>(state, engine::record::kNotePrefix));
  if (in.part)
    TOVIK_TRY(drop_unneeded_manifests(state, *in.part, manifests));
  else
    TOVIK_TRY(state.retain_manifests(manifests));

  const fsops::Dir spool = TOVIK_TRY(state_dir.open_dir("chunks"));
  for (const std::string& name : TOVIK_TRY(spool.list())) (void)spool.unlink(name);
  return ok();
}

}  // namespace tovik::sync
