// Reading the server's journal: the changes after this device's cursor,
// page by page, each operation handed to whoever takes it (the round's
// incremental session, the whole base tree, or a tree another command
// replays). Also the test that the server still holds the history this
// device last saw, and the loading of the whole base tree from the state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "engine/sync/steps.h"
#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/ops.h"
#include "protocol/tree.h"

namespace tovik {
struct ChangesResponse;
namespace client {
class Client;
}
namespace state {
class State;
}
namespace root {
class Root;
}
}  // namespace tovik

namespace tovik::sync {

// What a reading learned besides the operations: the id of every change
// read and the id of the last one. A round starts it with `last` = the
// stored "cursor_op"; other callers start it empty.
struct JournalMark {
  std::set<OpId> seen;
  std::optional<OpId> last;
};

// Takes one operation of the journal with the id of the change that holds
// it; a failure stops the reading.
using OpSink = std::function<Result<void>(const Op& op, const OpId& change)>;

// What a reader of whole pages says after taking one.
enum class NextPage : std::uint8_t { More, Stop };
// Takes one page of the journal (its changes may be moved out); a failure
// stops the reading.
using PageSink = std::function<Result<NextPage>(ChangesResponse& page)>;

// The one walk of the journal's pages that every reader shares: the page
// after `after` (at most 1000 changes), then the page after its last
// change, until a page comes back empty, a page's last change reaches that
// page's head, or the sink says stop. Every page is handed to the sink, an
// empty last one too. A journal of N
// changes costs about N/1000 requests. A failure of the server comes back
// as the client gives it.
Result<void> read_pages(const client::Client& client, std::uint64_t after, const PageSink& sink);

// Reads the journal after `cursor` in pages of at most 1000 changes until
// the cursor reaches the head (or a page comes back empty), handing every
// operation to `sink` in order. After each change the cursor moves to its
// sequence and the mark takes its id, so that after a failure both hold the
// last change taken whole. A failure of the sink is returned as "the
// server's journal does not replay at seq {}: {}"; a failure of the server
// comes back as the client gives it.
Result<void> read_journal(const client::Client& client, std::uint64_t& cursor, JournalMark& mark,
                          const OpSink& sink);

// read_journal replaying each operation onto `base`: on success `base` is
// the server's tree at the new cursor. On a failure `base` holds every
// operation taken before it.
Result<void> fetch_changes(const client::Client& client, Tree& base, std::uint64_t& cursor,
                           JournalMark& mark);

// The server's current tree for a command that changes no tree: `tree`,
// which holds the root's stored base, takes the journal after the stored
// cursor, read by a client of the root's configuration in the short retry
// mode. Any failure comes back as it is.
Result<void> catch_up(root::Root& root, Tree& tree);

// The pause reason when the answer for the change at `cursor` shows that
// the server no longer has the history this device last saw (that change
// is gone, or is another commit than `cursor_op`); none when it holds. A
// cursor of 0 has nothing to lose.
std::optional<std::string> history_lost(const ChangesResponse& at_cursor, std::uint64_t cursor,
                                        const std::optional<OpId>& cursor_op);

// The base tree of a round that looks at the whole tree, and the rows.
struct WholeTree {
  Tree base;
  Rows rows;
};

// The state's base nodes and rows, with `ops` (the journal already taken)
// applied on top in order; an operation the tree refuses fails the load
// with that refusal.
Result<WholeTree> load_base_tree(state::State& state, std::span<const Op> ops);

}  // namespace tovik::sync
