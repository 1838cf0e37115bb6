/*
 * Works out, from a ledger and a selection, which names stay in view, and from that which glanced
 * rows have lost all of theirs. The walk starts at the root and pushes a folder only through a
 * name that is in view, so whatever lies below an out-of-view folder keeps a count of zero. The
 * purge reads those counts and never walks the tree itself.
 */
#include "engine/incr/rebuild_walk.h"

#include <algorithm>
#include <utility>

#include "engine/decide/selection.h"
#include "engine/incr/ledger.h"

namespace tovik::rebuild {

bool never(const ObjectId&) { return false; }

std::optional<WalkKept> walk_ledger(const incr::Ledger& ledger, const selection::Selection& selection,
                                    const Spare& spare) {
  const rules::Rules& rules = selection.rules();
  const bool has_rules = rules.matcher() != nullptr;
  if (!has_rules && selection.objects().empty() && selection.unheld().empty()) return std::nullopt;

  std::set<std::pair<ObjectId, Link>> unheld;
  for (const selection::Unheld& u : selection.unheld()) unheld.emplace(u.object, u.link);

  WalkKept kept;
  kept.in_view.assign(ledger.size(), 0);
  // A folder is walked once, even if a damaged base reaches it twice.
  std::vector<std::uint8_t> walked(ledger.size(), 0);
  std::vector<std::pair<ObjectId, Path>> stack;
  stack.emplace_back(ObjectId{}, Path{});
  while (!stack.empty()) {
    auto [folder, path] = std::move(stack.back());
    stack.pop_back();
    std::optional<std::uint32_t> previous;
    for (const incr::LinkPair& pair : ledger.children_of(folder)) {
      // A child with two names in this folder can come up twice in a row, and names_under already
      // yields both names on the first turn; without the skip each would be counted twice.
      if (previous == pair.slot) continue;
      previous = pair.slot;
      const std::uint32_t slot = pair.slot;
      const ObjectId& child = ledger.ids[slot];
      const bool is_folder = static_cast<ObjectKind>(ledger.kinds[slot]) == ObjectKind::Dir;
      for (Name& name : ledger.names_under(slot, folder)) {
        Path at = path;
        at.push_back(name);
        Link link(folder, std::move(name));
        // The spare lifts only the exclusion by id: a spared object can still go out of view as an
        // unheld place or by the rules, which judge the full path.
        const bool out = (selection.objects().count(child) != 0 && !spare(child)) ||
                         unheld.count({child, link}) != 0 || (has_rules && rules.excludes(at, is_folder));
        if (out) {
          kept.reserved.insert(std::move(link));
          continue;
        }
        ++kept.in_view[slot];
        // The count rises for each name in view: a file with names a and b, of which b is
        // excluded, ends at 1 with b's place reserved.
        if (is_folder && !walked[slot]) {
          walked[slot] = 1;
          stack.emplace_back(child, std::move(at));
        }
      }
    }
  }
  return kept;
}

bool has_glanced_row(const state::Glances& rows, const ObjectId& id) {
  auto it = std::lower_bound(rows.begin(), rows.end(), id,
                             [](const std::pair<ObjectId, state::Glance>& r, const ObjectId& v) { return r.first < v; });
  return it != rows.end() && it->first == id;
}

std::optional<std::vector<ObjectId>> purged(const incr::Ledger& skeleton, const selection::Selection& selection,
                                            const state::Glances& rows, bool journal_moves) {
  auto kept = walk_ledger(skeleton, selection, [&rows](const ObjectId& id) { return has_glanced_row(rows, id); });
  std::vector<ObjectId> out;
  if (!kept) return out;
  for (const auto& [id, glance] : rows) {
    // The root has no name to be out of view at; its row is never dropped.
    if (id == ObjectId{}) continue;
    auto slot = skeleton.slot_of(id);
    // An id the skeleton does not know is left alone, since nothing was counted for it.
    if (slot && kept->in_view[*slot] == 0) out.push_back(id);
  }
  if (journal_moves && !out.empty()) return std::nullopt;
  return out;
}

}  // namespace tovik::rebuild
