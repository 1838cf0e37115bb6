#include "engine/history/export.h"

#include <string>

#include "engine/history/replay.h"
#include "engine/sync/journal.h"
#include "protocol/wire_api.h"

namespace tovik::export_ {

Result<Replayed> tree_at(const client::Client& client, std::optional<std::uint64_t> at) {
  Replayed out;
  if (!at) {
    sync::JournalMark mark;
    TOVIK_TRY(sync::fetch_changes(client, out.tree, out.seq, mark));
    return out;
  }
  const std::uint64_t until = *at;
  TOVIK_TRY(sync::read_pages(client, 0, [&](ChangesResponse& page) -> Result<sync::NextPage> {
    if (until > page.head)
      return Error::invalid("sequence " + std::to_string(until) + " is in the future: the server is at " +
                            std::to_string(page.head));
    for (const Change& change : page.changes) {
      if (change.seq > until) return sync::NextPage::Stop;
      TOVIK_TRY(replay::apply_change(out.tree, change));
      out.seq = change.seq;
    }
    if (!page.changes.empty() && page.changes.back().seq >= until) return sync::NextPage::Stop;
    return sync::NextPage::More;
  }));
  return out;
}

}  // namespace tovik::export_
