// The merged tree turned into work: the ordered steps that bring this disk
// to it, and the operations that bring the server's tree to it. Both are
// ordered by the scheduler (engine/apply/schedule.h). Beside them, what a
// pushed batch settles in the rows, the one-line description of an
// operation, and the bookkeeping of a refused commit: its notes kept as note
// intents, its unlinks looked at again.
#pragma once

#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/apply/current.h"
#include "engine/apply/schedule.h"
#include "engine/decide/merge.h"
#include "engine/state/record.h"
#include "engine/state/rows.h"
#include "protocol/error.h"
#include "protocol/ops.h"

namespace tovik {
class Tree;
class TreeOverlay;
namespace state {
class State;
}
}  // namespace tovik

namespace tovik::sync {

// The operations that bring `server` (the server's tree as the selection
// shows it) to the merged tree: the structural ones in the scheduler's
// order, then an update for every object both hold whose content or
// metadata differs. A failure to order them has the context "ordering the
// push". New revisions are random.
Result<std::vector<Op>> remote_ops(const Tree& server, const Merged& merged);

// Applies a batch to the new base (the overlay of the pushed operations
// over the server's tree they were made on) and refreshes the
// synced part of every touched row whose object is on this disk just as the
// base now holds it (its scan fingerprint taken, content, metadata and
// links equal); returns, sorted, those objects and the objects of unlinks
// that removed a link the row holds the object at. A batch that does not
// apply settles nothing (the operations before the refused one stay applied
// to `base`).
std::vector<ObjectId> settle_pushed(Rows& rows, TreeOverlay& base, const apply::CurNodes& current,
                                    std::span<const Op> ops, const OpId& commit);

// One line naming an operation, for the round's texts: "create NAME",
// "link NAME", "delete NAME", "move FROM -> TO", "update ID",
// "note: TEXT[ (N files and folders)]".
std::string describe_ops(const Op& op);

// The (key, note intent) of every object named by the notes of `ops`: the
// first object of each note and each further one, without repeated keys.
std::vector<std::pair<std::string, NoteIntent>> note_intents(std::span<const Op> ops);

// Stores the note intents of a refused commit's operations, so that a later
// commit carries them again.
Result<void> keep_refused_notes(state::State& state, std::span<const Op> ops);

// The objects, in id order without repeats, of the unlinks of a refused
// commit whose row has a synced part that no longer holds the removed link.
std::vector<ObjectId> refused_unlinks(std::span<const Op> ops, const Rows& rows);

// The rows of `ids`, borrowed, in the same order. Every id must have a row:
// a missing one is a fault of the program, which stops it.
RowRefs row_refs(std::span<const ObjectId> ids, const Rows& rows);

}  // namespace tovik::sync
