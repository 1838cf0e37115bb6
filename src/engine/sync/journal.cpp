/*
 * Walks the server's change journal page by page and turns it into a current tree. read_pages
 * drives the requests, read_journal unpacks each page into single operations while moving the
 * cursor and mark, and fetch_changes applies those operations to a tree. A refusal by the tree
 * travels back up through the sinks and ends the walk. The cursor is the state shared between
 * calls: it names the last change taken whole.
 */
#include "engine/sync/journal.h"

#include "engine/client/client.h"
#include "engine/fs/progress.h"
#include "engine/state/root.h"
#include "engine/state/state.h"
#include "protocol/wire_api.h"

namespace tovik::sync {

Result<void> read_pages(const client::Client& client, std::uint64_t after, const PageSink& sink) {
  for (;;) {
    ChangesResponse page = TOVIK_TRY(client::with_call(client.changes(after), "reading the journal"));
    // What decides the next step is read before the sink runs, because the sink may move the
    // changes out of the page.
    const bool empty = page.changes.empty();
    const std::uint64_t last = empty ? after : page.changes.back().seq;
    const std::uint64_t head = page.head;
    const NextPage next = TOVIK_TRY(sink(page));
    // With a head of 2500, a page ending at 1000 leads to a request after 1000; a page ending at
    // 2500 ends the walk.
    if (empty || next == NextPage::Stop || last >= head) return ok();
    after = last;
  }
}

Result<void> read_journal(const client::Client& client, std::uint64_t& cursor, JournalMark& mark,
                          const OpSink& sink) {
  return read_pages(client, cursor, [&](ChangesResponse& page) -> Result<NextPage> {
    for (const Change& change : page.changes) {
      progress::done(change.ops.size());
      for (const Op& op : change.ops) {
        if (auto r = sink(op, change.op_id); !r.ok()) {
          return std::move(r).error().context("the server's journal does not replay at seq " +
                                              std::to_string(change.seq));
        }
      }
      // Moved only after the change's last operation: if its second operation fails, the cursor
      // still names the change before.
      cursor = change.seq;
      mark.last = change.op_id;
      mark.seen.insert(change.op_id);
    }
    return NextPage::More;
  });
}

Result<void> fetch_changes(const client::Client& client, Tree& base, std::uint64_t& cursor,
                           JournalMark& mark) {
  return read_journal(client, cursor, mark, [&](const Op& op, const OpId&) -> Result<void> {
    if (auto refused = base.apply(op)) return refused->to_error();
    return ok();
  });
}

Result<void> catch_up(root::Root& root, Tree& tree) {
  const client::Client client = TOVIK_TRY(client::Client::create(root.config(), client::RetryMode::Short));
  // Without a stored cursor the replay starts at 0. The advanced cursor stays local and is not
  // written back.
  std::uint64_t cursor = TOVIK_TRY(root.state().cursor()).value_or(0);
  JournalMark mark;
  return fetch_changes(client, tree, cursor, mark);
}

std::optional<std::string> history_lost(const ChangesResponse& at_cursor, std::uint64_t cursor,
                                        const std::optional<OpId>& cursor_op) {
  if (cursor == 0) return std::nullopt;
  if (!at_cursor.changes.empty()) {
    const Change& first = at_cursor.changes.front();
    // Without a stored cursor_op a matching sequence is enough. With one, the same sequence under
    // another id counts as lost history.
    if (first.seq == cursor && (!cursor_op || *cursor_op == first.op_id)) return std::nullopt;
  }
  return "the server no longer has the history this device last saw (sequence " +
         std::to_string(cursor) + "; it is at " + std::to_string(at_cursor.head) +
         "): was it restored from a backup? Sync is paused and nothing was changed. Files only "
         "here are safe. To rejoin, remove this root's .tovik folder and run `tovik init` again: "
         "the next sync merges by name and content, keeps every difference as a conflict copy, "
         "and sends the server what it lost.";
}

Result<WholeTree> load_base_tree(state::State& state, std::span<const Op> ops) {
  auto [base, rows] = TOVIK_TRY(state.load_base_and_rows());
  for (const Op& op : ops) {
    if (auto refused = base.apply(op)) return refused->to_error();
  }
  return WholeTree{std::move(base), std::move(rows)};
}

}  // namespace tovik::sync
