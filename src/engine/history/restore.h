// Looking back through the server's journal of a root's folder: the whole
// journal, the revisions of the object at a path, and restores that bring a
// path back to an earlier sequence or one object back to an earlier
// revision. A restore is new history, never a rewrite: what the path held
// then is re-created as new revisions and re-placed by ordinary operations,
// sent as one commit. Nothing here touches the root's files; they follow
// the server at the root's next sync.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/apply/schedule.h"
#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/name.h"
#include "protocol/tree.h"

namespace tovik {
struct Change;
struct Config;
namespace client {
class Client;
}
namespace root {
class Root;
}

namespace restore {

// Every change of the folder, oldest first, read in pages of 1000.
Result<std::vector<Change>> journal(const client::Client& client);

// One revision of an object.
struct HistoryEntry {
  std::optional<std::uint64_t> size;  // a file's size; none for a folder or a link
  std::string device_name;
  std::uint64_t seq = 0;
  std::int64_t time = 0;
  RevisionId revision;
  std::uint32_t mode = 0;
  std::optional<RevisionId> restored_from;  // made by a restore of that revision

  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// The revisions of the object the path names as of `at` (none: now), in
// journal order. "nothing at {} as of sequence {}" when the path names
// nothing then.
Result<std::vector<HistoryEntry>> history(const Config& config, const Path& path,
                                          std::optional<std::uint64_t> at);
Result<std::vector<HistoryEntry>> history(const client::Client& client, const Path& path,
                                          std::optional<std::uint64_t> at);

// How a restore ended: nothing needed (nothing sent), or one commit.
struct RestoreOutcome {
  enum class Kind : std::uint8_t { Nothing, Committed };
  Kind kind = Kind::Nothing;
  std::uint64_t seq = 0;  // the commit's sequence
  std::uint64_t ops = 0;  // its operations

  friend bool operator==(const RestoreOutcome&, const RestoreOutcome&) = default;
};

// Brings the path (empty: the whole root) back to how it stood after the
// last change at or before `at`. The root's lock is held by the caller; its
// configuration names the device that commits.
Result<RestoreOutcome> restore_at(const root::Root& root, const Path& path, std::uint64_t at);
Result<RestoreOutcome> restore_at(const client::Client& client, const Config& config, const Path& path,
                                  std::uint64_t at);

// Brings the object at the path now back to one of its revisions, as one
// update, even when that revision's body is the current one.
Result<RestoreOutcome> restore_revision(const root::Root& root, const Path& path, const RevisionId& revision);
Result<RestoreOutcome> restore_revision(const client::Client& client, const Config& config, const Path& path,
                                        const RevisionId& revision);

// Sends the operations as one commit of this device; none: Nothing, and the
// server is not asked. A refused commit fails with "the server refused the
// restore, probably because something just changed; try again: {}".
Result<RestoreOutcome> commit_restore(const client::Client& client, const Config& config, std::vector<Op> ops);

// Every live object of a tree but the root, with its kind and links: the
// placement the schedule works on.
schedule::Shapes topo(const Tree& tree);

// The operations that bring `path` of `now` back to `then` (the tree after
// sequence `then_seq`): placement steps in the schedule's order, then the
// updates in ascending id order. Empty when nothing differs.
Result<std::vector<Op>> restore_ops(const Tree& then, std::uint64_t then_seq, const Tree& now, const Path& path);

// The update that brings the object at `path` of `now` back to `revision`,
// found among the creations and updates of `changes`.
Result<Op::Update> revision_op(const Tree& now, const std::vector<Change>& changes, const Path& path,
                       const RevisionId& revision);

}  // namespace restore
}  // namespace tovik
