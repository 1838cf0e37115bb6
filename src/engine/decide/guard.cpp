/*
 * Walks the server's tree once and sorts each entry that was in sync here into found, found but
 * unreadable, or vanished, then compares the last two counts with the total. `counted` adds to the
 * total alone, so it can only make a refusal less likely.
 */
#include "engine/decide/guard.h"

namespace tovik::guard {

std::optional<MassDelete> mass_delete_guard(const std::map<ObjectId, Node>& base,
                                            const std::map<ObjectId, Node>& server,
                                            const std::map<ObjectId, Row>& rows,
                                            const LocalSide& identified,
                                            const std::set<ObjectId>& unreadable,
                                            std::uint64_t counted) {
  const ObjectId root{};
  std::uint64_t total = counted, vanished = 0, unread = 0;
  for (const auto& [id, node] : server) {
    if (id == root || node.links.empty()) continue;
    const auto b = base.find(id);
    bool synced = b != base.end() && !b->second.links.empty();
    // With no link in the base, a row that was synced still counts the entry; one never synced
    // here cannot vanish and is left out.
    if (!synced) {
      const auto r = rows.find(id);
      synced = r != rows.end() && r->second.synced.has_value();
    }
    if (!synced) continue;
    ++total;
    if (identified.count(id)) {
      if (unreadable.count(id)) ++unread;
    } else {
      ++vanished;
    }
  }
  // Doubling avoids a fraction: 10 of 20 refuses, 10 of 21 does not. This test comes first, so
  // unreadable entries are named even when many others vanished.
  if (unread >= 10 && 2 * unread >= total)
    return MassDelete{MassDelete::Unreadable,
                      std::to_string(unread) + " of " + std::to_string(total) +
                          " synced entries here cannot be read: the system refuses them to this "
                          "device, each listed with its reason. None was taken for deleted and "
                          "nothing was changed: sync is paused, and goes on by itself once they "
                          "can be read."};
  // The first half covers small trees: 3 of 3 refuses, 9 of 10 does not.
  if ((total > 0 && vanished == total) || (vanished >= 10 && 2 * vanished >= total))
    return MassDelete{MassDelete::Vanished,
                      std::to_string(vanished) + " of " + std::to_string(total) +
                          " synced entries have vanished from this folder. If a disk is not "
                          "mounted, mount it. If you did delete them, run `tovik sync "
                          "--allow-mass-delete`. Sync is paused and nothing was changed."};
  return std::nullopt;
}

}  // namespace tovik::guard
