/*
 * Places the server's conflict entries in the tree and turns them into the local API's answer.
 * conflicts fetches the entries and then the journal; place_conflicts replays the journal into a
 * Tree, noting where each copy was created on the way, and reads the present places from the
 * finished tree. to_open_conflicts then keeps the records still in place and looks on disk for
 * their paths.
 */
#include "engine/history/conflicts.h"

#include <map>
#include <set>
#include <span>
#include <utility>

#include "engine/client/client.h"
#include "engine/fs/fsops.h"
#include "engine/history/replay.h"
#include "engine/history/restore.h"
#include "engine/state/config.h"
#include "protocol/tree.h"

namespace tovik {
namespace restore {
namespace {

// Gives none for an object that is not live or has no link; with several links the first one
// stands for the object.
std::optional<Path> live_path(const Tree& tree, const ObjectId& object) {
  const Node* node = tree.get_live(object);
  if (!node || node->links.empty()) return std::nullopt;
  return tree.path_of_link(*node->links.begin());
}

}  // namespace

Result<std::vector<Conflict>> place_conflicts(std::vector<ConflictEntry> entries, const std::vector<Change>& changes) {
  std::set<ObjectId> copies;
  for (const ConflictEntry& e : entries) copies.insert(e.copy);

  struct Creation {
    Link link;
    std::optional<Path> path;
  };
  std::map<ObjectId, Creation> created;
  Tree tree;
  for (const Change& change : changes) {
    for (const Op& op : change.ops) {
      // The path is taken during the replay, before later changes can rename the folders above it.
      // If a copy is created twice, the last creation counts.
      if (const auto* c = op.as<Op::Create>(); c && copies.contains(c->object))
        created.insert_or_assign(c->object, Creation{c->link, tree.path_of_link(c->link)});
      if (auto refused = tree.apply(op)) return replay::not_replayed(change.seq, *refused);
    }
  }

  std::vector<Conflict> out;
  out.reserve(entries.size());
  for (ConflictEntry& e : entries) {
    Conflict c;
    if (auto at = created.find(e.copy); at != created.end()) {
      c.created_at = at->second.path;
      // Asks by the folder's id and not by its path, so a copy whose folder was moved or renamed
      // still counts as in place, although created_at shows the older path.
      c.in_place = tree.child(at->second.link.parent, at->second.link.name) == e.copy;
    }
    c.copy_now = live_path(tree, e.copy);
    c.original_now = live_path(tree, e.object);
    // Moved last, because the lines above still read e.copy and e.object.
    c.entry = std::move(e);
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<Conflict>> conflicts(const client::Client& client) {
  std::vector<ConflictEntry> entries = TOVIK_TRY(client.conflicts());
  if (entries.empty()) return std::vector<Conflict>{};
  const std::vector<Change> changes = TOVIK_TRY(journal(client));
  return place_conflicts(std::move(entries), changes);
}

Result<std::vector<Conflict>> conflicts(const Config& config) {
  const client::Client client = TOVIK_TRY(client::Client::create(config, client::RetryMode::Short));
  return conflicts(client);
}

}  // namespace restore

namespace daemon {
namespace {

// The path on this disk of `names` below the root, when something is there.
std::optional<std::string> on_disk(const std::string& root, const std::optional<Path>& names) {
  // An empty path has no last name to look up below.
  if (!names || names->empty()) return std::nullopt;
  Result<fsops::Dir> top = fsops::Dir::open(root);
  if (!top) return std::nullopt;
  const std::span<const Name> all(*names);
  // Opens every folder but the last name, which is only looked up with stat and so need not be a
  // folder. For the names a, b under "/srv" this opens "a", looks up "b" and returns "/srv/a/b".
  Result<fsops::Dir> folder = top->open_path(all.first(all.size() - 1));
  if (!folder || !folder->stat(all.back().bytes())) return std::nullopt;
  std::string path = root;
  for (const Name& n : all) {
    // A root that ends in a slash gets no second one: "/" and "a" give "/a".
    if (!path.empty() && path.back() != '/') path += '/';
    path += n.bytes();
  }
  return path;
}

}  // namespace

std::vector<local::OpenConflict> to_open_conflicts(const std::vector<restore::Conflict>& records, const std::string& root) {
  std::vector<local::OpenConflict> out;
  for (const restore::Conflict& r : records) {
    if (!r.in_place) continue;
    local::OpenConflict o;
    o.seq = r.entry.seq;
    o.time = r.entry.time;
    o.device_name = r.entry.device_name;
    o.copy = on_disk(root, r.copy_now);
    o.original = on_disk(root, r.original_now);
    // The display name falls back from the present path to the place of creation and then to the
    // copy's id, so it is set for every record kept.
    if (r.copy_now)
      o.copy_display = name::display_path(*r.copy_now);
    else if (r.created_at)
      o.copy_display = name::display_path(*r.created_at);
    else
      o.copy_display = "copy " + r.entry.copy.to_string();
    if (r.original_now) o.original_display = name::display_path(*r.original_now);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace daemon
}  // namespace tovik
