#include "engine/sync/finish.h"

#include "engine/fs/fsops.h"
#include "engine/state/record.h"
#include "engine/state/state.h"

namespace tovik::sync {

namespace {

template <class T>
Result<void> drop_all(state::State& state, std::string_view prefix) {
  for (const auto& [key, intent] : TOVIK_TRY(state.load_intents<T>(prefix))) TOVIK_TRY(state.drop_intent(key));
  return ok();
}

}  // namespace

Result<void> finalize(state::State& state, const fsops::Dir& state_dir, const Finish& in) {
  auto& rows = *in.rows;
  state::RowList changed;
  std::vector<ObjectId> dropped;
  for (auto it = rows.begin(); it != rows.end();) {
    auto found = in.agreed->find(it->first);
    if (found == in.agreed->end()) {
      dropped.push_back(it->first);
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
    if (moved || cleared) changed.emplace_back(it->first, row);
    ++it;
  }
  std::set<Hash> manifests;
  for (const auto& [id, row] : rows)
    if (const auto* file = row.content.file()) manifests.insert(file->manifest);

  TOVIK_TRY(state.store_base_with(*in.old_base, *in.new_base, in.cursor, in.cursor_op, changed, dropped, nullptr));
  TOVIK_TRY(drop_all<CopyIntent>(state, engine::record::kCopyPrefix));
  TOVIK_TRY(drop_all<NoteIntent>(state, engine::record::kNotePrefix));
  TOVIK_TRY(state.retain_manifests(manifests));

  const fsops::Dir spool = TOVIK_TRY(state_dir.open_dir("chunks"));
  for (const std::string& name : TOVIK_TRY(spool.list())) (void)spool.unlink(name);
  return ok();
}

}  // namespace tovik::sync
