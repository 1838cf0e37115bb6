/*
 * Computes and sends the operations that put an earlier state back, and lists an object's
 * revisions. restore_at replays the journal twice, up to the wanted sequence and up to the
 * present, and restore_ops compares the two trees. restore_revision replays just the present tree,
 * then revision_op searches the whole journal for the body of the wanted revision. Both hand their
 * operations to commit_restore, which sends one commit and turns a rejection into an error. The
 * overloads that take a root or a configuration make a client with short retries and pass on to
 * the ones that take a client.
 */
#include "engine/history/restore.h"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "engine/client/client.h"
#include "engine/history/export.h"
#include "engine/state/config.h"
#include "engine/state/root.h"
#include "engine/sync/journal.h"
#include "engine/sync/push.h"
#include "protocol/wire_api.h"

namespace tovik::restore {
namespace {

Error nothing_at(const Path& path, std::uint64_t seq) {
  return Error(ErrorKind::NotFound,
               "nothing at " + name::display_path(path) + " as of sequence " + std::to_string(seq));
}

// The revision an operation makes, and the body it carries, for the
// creations and updates of one object.
struct Made {
  // Both pointers borrow from the operation given to made_by, so a Made must not outlive the list
  // of changes it was found in.
  const RevisionId* revision = nullptr;
  const RevisionBody* body = nullptr;
  std::optional<RevisionId> restored_from;
};
// Links, moves and unlinks make no revision and give nullopt, as do operations on other objects. A
// creation has no `restored_from`; an update passes on its own.
std::optional<Made> made_by(const Op& op, const ObjectId& object) {
  if (const auto* c = op.as<Op::Create>(); c && c->object == object)
    return Made{&c->revision, &c->body, std::nullopt};
  if (const auto* u = op.as<Op::Update>(); u && u->object == object)
    return Made{&u->revision, &u->body, u->restored_from};
  return std::nullopt;
}

// Whether a folder on the link's path (the link's own name excepted) is a
// ".git" folder or one like it, whose conflict names take the tag form.
bool inside_git(const Tree& tree, const Link& link) {
  const std::optional<Path> path = tree.path_of_link(link);
  // An object without a path, and the root with its empty one, count as outside.
  if (!path || path->empty()) return false;
  // Stopping one short leaves out the link's own name: "a/x.git/b" is inside because "x.git" ends
  // in ".git", while "a/.git" itself is not.
  for (std::size_t i = 0; i + 1 < path->size(); ++i)
    if ((*path)[i].bytes().ends_with(".git")) return true;
  return false;
}

// The folders above `object` in `then` that are gone in `now`, up to the
// root, through each one's first link.
void add_gone_parents(const Tree& then, const Tree& now, ObjectId object, std::set<ObjectId>& into) {
  // The bound on depth ends the walk even if the parents never reach the root.
  for (std::size_t depth = 0; depth < Tree::kMaxDepth; ++depth) {
    const Node* node = then.find(object);
    if (!node || node->links.empty()) return;
    const ObjectId parent = node->links.begin()->parent;
    if (parent == kRootId) return;
    const Node* there = now.find(parent);
    // A folder that still has links in `now` is not added, but the climb goes on above it, so a
    // gone folder higher up is found too.
    if (!there || there->links.empty()) into.insert(parent);
    object = parent;
  }
}

Error nothing_now(const Path& path) {
  return Error(ErrorKind::NotFound,
               "nothing at " + name::display_path(path) + " now; to bring back something deleted, use --at SEQ");
}

Op step_op(const TopoOp& step, const Tree& now) {
  switch (step.kind) {
    // Both kinds become a link: restore_ops refuses an object that `now` does not know, so
    // whatever is placed again already exists on the server, if only as a node without links, and
    // is not created a second time.
    case TopoOp::Kind::Create:
    case TopoOp::Kind::Link:
      return Op::Link{step.object, step.link};
    case TopoOp::Kind::Unlink: {
      const Node* node = now.find(step.object);
      // The unlink carries the revision the object has in `now`, or none if the tree has no such
      // node.
      return Op::Unlink{step.object, step.link, node ? std::optional(node->rev) : std::nullopt};
    }
    case TopoOp::Kind::Move:
      break;
  }
  return Op::Move{step.object, step.from(), step.to};
}

}  // namespace

Result<std::vector<Change>> journal(const client::Client& client) {
  std::vector<Change> all;
  TOVIK_TRY(sync::read_pages(client, 0, [&](ChangesResponse& page) -> Result<sync::NextPage> {
    // The first page's vector is taken over whole and later pages are appended behind it, which
    // keeps the journal's order.
    if (all.empty()) {
      all = std::move(page.changes);
    } else {
      all.insert(all.end(), std::make_move_iterator(page.changes.begin()),
                 std::make_move_iterator(page.changes.end()));
    }
    // The callback does not ask to stop, so the end of the reading is left to read_pages.
    return sync::NextPage::More;
  }));
  return all;
}

schedule::Shapes topo(const Tree& tree) {
  schedule::Shapes out;
  for (const auto& [id, node] : tree.nodes()) {
    // A node without links is a deleted object that the tree still remembers; it has no placement.
    // The root has none either.
    if (id == kRootId || node.links.empty()) continue;
    out.emplace_hint(out.end(), id, schedule::Shape{node.body.content.kind(), node.links});
  }
  return out;
}

// `wanted` starts as the placement of `now` and is edited into the target: newcomers leave the
// subtree, then the restored objects get their links of `then`. The schedule works out the steps
// from the difference, and bodies are compared apart from that.
Result<std::vector<Op>> restore_ops(const Tree& then, std::uint64_t then_seq, const Tree& now, const Path& path) {
  const std::optional<ObjectId> found = then.resolve(path);
  if (!found) return nothing_at(path, then_seq);
  const ObjectId object = *found;
  const std::set<ObjectId> before = then.subtree(object);

  // What arrived under the object since leaves it: its links inside the
  // object's subtree go, and with no link left it is deleted.
  schedule::Shapes wanted = topo(now);
  const Node* object_now = now.find(object);
  // A deleted object has no present subtree to clear. The root has no links of its own, so it is
  // recognised by its id.
  if (object == kRootId || (object_now && !object_now->links.empty())) {
    const std::set<ObjectId> after = now.subtree(object);
    for (const ObjectId& id : after) {
      // Objects that were under the path then as well are placed anew further down, so their
      // present links need no care here.
      if (before.contains(id)) continue;
      auto at = wanted.find(id);
      if (at == wanted.end()) continue;
      // A newcomer linked once inside the subtree and once elsewhere loses the first link and
      // keeps the second. If both are inside, its set becomes empty and it leaves `wanted`, which
      // the schedule sees as a deletion.
      std::erase_if(at->second.links, [&](const Link& l) { return after.contains(l.parent); });
      if (at->second.links.empty()) wanted.erase(at);
    }
  }

  std::set<ObjectId> restored = before;
  add_gone_parents(then, now, object, restored);

  // Places held by objects that stay as they are. The restored objects are left out because their
  // present links are about to be replaced and must not block their own return.
  std::map<Link, ObjectId> occupied;
  for (const auto& [id, shape] : wanted)
    if (!restored.contains(id))
      for (const Link& link : shape.links) occupied.emplace(link, id);

  const std::string when = "seq " + std::to_string(then_seq);
  for (const ObjectId& id : restored) {
    if (id == kRootId) continue;
    const Node* node = then.find(id);
    if (!node) return Error::other("object " + id.to_string() + " is not in that state");
    std::set<Link> links;
    for (const Link& link : node->links) {
      Link chosen = link;
      // Someone else holds the old place now, so the restored object goes beside it under a
      // conflict name in the same parent. With `then_seq` 42 the name is made from "restored" and
      // "seq 42", first with counter 0, then 1, until one is free.
      if (occupied.contains(chosen)) {
        const name::ConflictForm form = inside_git(then, link) ? name::ConflictForm::Tag : name::ConflictForm::Plain;
        for (std::uint32_t counter = 0;; ++counter) {
          chosen = Link(link.parent, name::conflict_name(link.name, "restored", when, counter, form));
          if (!occupied.contains(chosen)) break;
        }
      }
      // Taken at once, so that a later restored object cannot choose the same name.
      occupied.emplace(chosen, id);
      links.insert(std::move(chosen));
    }
    // This replaces the whole placement, including links outside the path: an object that had a
    // second name elsewhere gets that back, and names it gained since are dropped.
    wanted[id] = schedule::Shape{node->body.content.kind(), std::move(links)};
  }

  std::vector<Op> updates;
  for (const ObjectId& id : restored) {
    const Node* old = then.find(id);
    if (!old) continue;
    // The root as it stood before anyone gave it a revision holds no
    // metadata to bring back; zeros would take every permission away.
    if (id == kRootId && old->rev == RevisionId()) continue;
    const Node* current = now.find(id);
    // An update needs the object's present revision, so an object missing from `now` altogether,
    // not just deleted there, fails the restore.
    if (!current) return Error::other("object " + id.to_string() + " is unknown to the server");
    const auto place = wanted.find(id);
    // The root is the one restored object without an entry in `wanted`, and its place cannot
    // change.
    const bool same_place = place == wanted.end() || place->second.links == current->links;
    // Skipped when both place and body agree. A deleted file with an unchanged body still differs
    // in its links, so it gets a link step and an update.
    if (same_place && current->body == old->body) continue;
    // In order: the revision in `now` that the update builds on, a fresh one for the result, the
    // old body, and the old revision as the one restored from.
    updates.push_back(Op::Update{id, current->rev, RevisionId::random(), old->body, old->rev});
  }

  const std::vector<TopoOp> steps = TOVIK_TRY(schedule::schedule(topo(now), wanted));
  std::vector<Op> ops;
  ops.reserve(steps.size() + updates.size());
  for (const TopoOp& step : steps) ops.push_back(step_op(step, now));
  // Updates go last, so an object that was deleted is linked again before its update is applied.
  ops.insert(ops.end(), std::make_move_iterator(updates.begin()), std::make_move_iterator(updates.end()));
  return ops;
}

Result<Op::Update> revision_op(const Tree& now, const std::vector<Change>& changes, const Path& path,
                       const RevisionId& revision) {
  const std::optional<ObjectId> object = now.resolve(path);
  if (!object) return nothing_now(path);
  const RevisionBody* body = nullptr;
  // The search is limited to the object at the path, so another object's revision is reported as
  // missing. `body` points into `changes` and is copied into the operation before the return.
  for (const Change& change : changes)
    for (const Op& op : change.ops)
      if (std::optional<Made> made = made_by(op, *object); made && *made->revision == revision) body = made->body;
  if (!body)
    return Error(ErrorKind::NotFound,
                 name::display_path(path) + " has no revision " + revision.to_string());
  // The node is there without a check because resolve has just found the object in this same tree.
  return Op::Update{*object, now.find(*object)->rev, RevisionId::random(), *body, revision};
}

Result<RestoreOutcome> commit_restore(const client::Client& client, const Config& config, std::vector<Op> ops) {
  if (ops.empty()) return RestoreOutcome{};
  // Counted before the operations are moved into the request.
  const std::uint64_t count = ops.size();
  CommitRequest request{OpId::random(), config.device, config.device_name, std::move(ops)};
  const CommitResponse answer = TOVIK_TRY(client.commit(request));
  if (const auto* done = std::get_if<Committed>(&answer.value))
    return RestoreOutcome{RestoreOutcome::Kind::Committed, done->seq, count};
  // The request is kept in a variable because the refusal is explained with the operations that
  // were sent.
  return Error(ErrorKind::Refused,
               "the server refused the restore, probably because something just changed; try again: " +
                   sync::refusal_text(std::get<Rejected>(answer.value).reject, request.ops));
}

Result<RestoreOutcome> restore_at(const client::Client& client, const Config& config, const Path& path,
                                  std::uint64_t at) {
  const export_::Replayed then = TOVIK_TRY(export_::tree_at(client, at));
  const export_::Replayed now = TOVIK_TRY(export_::tree_at(client, std::nullopt));
  // The sequence reported by the replay, not `at`, goes into conflict names and errors.
  std::vector<Op> ops = TOVIK_TRY(restore_ops(then.tree, then.seq, now.tree, path));
  return commit_restore(client, config, std::move(ops));
}

Result<RestoreOutcome> restore_at(const root::Root& root, const Path& path, std::uint64_t at) {
  const client::Client client = TOVIK_TRY(client::Client::create(root.config(), client::RetryMode::Short));
  return restore_at(client, root.config(), path, at);
}

Result<RestoreOutcome> restore_revision(const client::Client& client, const Config& config, const Path& path,
                                        const RevisionId& revision) {
  const export_::Replayed now = TOVIK_TRY(export_::tree_at(client, std::nullopt));
  // revision_op makes the same check, but doing it here spares reading the whole journal for a
  // path that names nothing.
  if (!now.tree.resolve(path)) return nothing_now(path);
  const std::vector<Change> changes = TOVIK_TRY(journal(client));
  std::vector<Op> ops;
  ops.emplace_back(TOVIK_TRY(revision_op(now.tree, changes, path, revision)));
  return commit_restore(client, config, std::move(ops));
}

Result<RestoreOutcome> restore_revision(const root::Root& root, const Path& path, const RevisionId& revision) {
  const client::Client client = TOVIK_TRY(client::Client::create(root.config(), client::RetryMode::Short));
  return restore_revision(client, root.config(), path, revision);
}

Result<std::vector<HistoryEntry>> history(const client::Client& client, const Path& path,
                                          std::optional<std::uint64_t> at) {
  const export_::Replayed then = TOVIK_TRY(export_::tree_at(client, at));
  const std::optional<ObjectId> object = then.tree.resolve(path);
  if (!object) return nothing_at(path, then.seq);
  // `at` just decides which object the path means. The whole journal is then searched, so with
  // `at` 10 a revision made at 30 is listed too, even if the object has moved since.
  const std::vector<Change> changes = TOVIK_TRY(journal(client));
  std::vector<HistoryEntry> out;
  for (const Change& change : changes) {
    for (const Op& op : change.ops) {
      const std::optional<Made> made = made_by(op, *object);
      if (!made) continue;
      HistoryEntry e;
      // Folders and links have no file content, which leaves the size empty.
      if (const Content::File* f = made->body->content.file()) e.size = f->size;
      e.device_name = change.device_name;
      e.seq = change.seq;
      e.time = change.time;
      e.revision = *made->revision;
      e.mode = made->body->metadata.mode;
      e.restored_from = made->restored_from;
      out.push_back(std::move(e));
    }
  }
  return out;
}

Result<std::vector<HistoryEntry>> history(const Config& config, const Path& path,
                                          std::optional<std::uint64_t> at) {
  const client::Client client = TOVIK_TRY(client::Client::create(config, client::RetryMode::Short));
  return history(client, path, at);
}

}  // namespace tovik::restore
