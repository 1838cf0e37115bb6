/*
 * Turns tree differences and operation lists into the records and notices shown to the user.
 * Arrivals come from comparing the nodes here with the merged tree, pushes from walking the
 * batch's operations. In both, the old path is read from the tree before the change and the new
 * one from the tree after it, so an object that goes away can still be named.
 */
#include "engine/sync/activity.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "protocol/name.h"
#include "protocol/tree.h"

namespace tovik::sync {
namespace {

// Bounds the climb in path_in, which would never end if the parents formed a cycle.
constexpr std::size_t kMaxNames = 4097;

template <class Map>
std::string path_in(const Map& nodes, const ObjectId& object) {
  // Collected from the object upwards and joined in reverse, so c, b, a becomes a/b/c. The
  // pointers lead into the map's own links, which stay untouched meanwhile. An object that is
  // missing or has no link leaves this empty and gives an empty path.
  std::vector<const Name*> names;
  ObjectId at = object;
  for (;;) {
    const auto it = nodes.find(at);
    if (it == nodes.end() || it->second.links.empty()) break;
    const Link& first = *it->second.links.begin();
    names.push_back(&first.name);
    if (first.parent == kRootId || names.size() == kMaxNames) break;
    at = first.parent;
  }
  std::string out;
  for (auto n = names.rbegin(); n != names.rend(); ++n) {
    if (!out.empty()) out.push_back('/');
    out += (*n)->display();
  }
  return out;
}

// The path of a link in a tree; the link's name alone when the tree cannot
// lead it up to the root.
std::string path_of_link(const Tree& tree, const Link& link) {
  if (auto path = tree.path_of_link(link)) return name::display_path(*path);
  return link.name.display();
}

local::Activity record(std::int64_t time, local::Direction direction,
                       local::ActivityChange change, std::string path,
                       std::optional<std::string> to = std::nullopt) {
  return local::Activity{time, direction, change, std::move(path), std::move(to)};
}

// A path's names, for the order in which a folder comes just before what
// it holds.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = path.find('/');
    // Without a slash, substr takes all that is left, so the last name is stored before the
    // return. An empty path gives one empty name. The views borrow from the caller's text.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string path_of(const MergedTree& target, const ObjectId& object) {
  return path_in(target, object);
}

std::string report_path(const MergedTree& target, const ObjectId& object) {
  std::string path = path_of(target, object);
  if (path.empty()) path = ".";
  return path;
}

std::string path_of(const apply::CurNodes& current, const ObjectId& object) {
  return path_in(current, object);
}

std::vector<local::Activity> arriving_activity(const apply::CurNodes& current,
                                               const Merged& merged, std::int64_t time) {
  using C = local::ActivityChange;
  constexpr auto kDown = local::Direction::Down;
  std::vector<local::Activity> out;
  std::set<ObjectId> copies;
  for (const ConflictCopy& c : merged.copies) {
    // Remembered so that the loop over the merged tree does not report the same object a second
    // time as added.
    copies.insert(c.copy);
    out.push_back(record(time, kDown, C::Conflict, path_of(merged.tree, c.copy)));
  }
  for (const auto& [id, t] : merged.tree) {
    if (id == kRootId || copies.contains(id)) continue;
    const auto here = current.find(id);
    if (here == current.end()) {
      out.push_back(record(time, kDown, C::Added, path_of(merged.tree, id)));
      continue;
    }
    const apply::CurNode& cur = here->second;
    // The whole set of links is compared, though the record shows only the path through the first
    // one. An object without a link here has no old path to show and gets no move record. A move
    // does not end the checks: the same object may also be reported as changed or as metadata.
    if (cur.links != t.links && !cur.links.empty()) {
      out.push_back(
          record(time, kDown, C::Moved, path_of(current, id), path_of(merged.tree, id)));
    }
    // Folders always hold the same content; Content compares kinds, link
    // targets, sizes and manifests.
    if (cur.content != t.body.content) {
      // A content change hides a metadata change of the same object, so at most one of the two is
      // recorded.
      out.push_back(record(time, kDown, C::Changed, path_of(merged.tree, id)));
    } else if (cur.metadata != t.body.metadata && cur.kind() != ObjectKind::Dir) {
      out.push_back(record(time, kDown, C::Metadata, path_of(merged.tree, id)));
    }
  }
  for (const auto& [id, cur] : current) {
    // An object with no place here has nothing here to remove.
    if (id == kRootId || merged.tree.contains(id) || cur.links.empty()) continue;
    // One record stands for a whole removed subtree. If a and a/b both go, a is reported because
    // its parent is the root, while b is left out because its parent a is not in the merged tree.
    // An object with several links counts as a top only if every parent stays.
    const bool top = std::all_of(cur.links.begin(), cur.links.end(), [&](const Link& l) {
      return l.parent == kRootId || merged.tree.contains(l.parent);
    });
    if (top) out.push_back(record(time, kDown, C::Removed, path_of(current, id)));
  }
  return out;
}

std::vector<local::Activity> pushed_activity(const Tree& server, const MergedTree& target,
                                             std::span<const Op> ops, std::int64_t time) {
  using C = local::ActivityChange;
  constexpr auto kUp = local::Direction::Up;
  // Gathered before the main loop, so that an entry of an unlinked folder is skipped whichever of
  // the two operations comes first in the batch.
  std::set<ObjectId> unlinked;
  for (const Op& op : ops) {
    if (const auto* u = op.as<Op::Unlink>()) unlinked.insert(u->object);
  }
  std::vector<local::Activity> out;
  for (const Op& op : ops) {
    if (const auto* c = op.as<Op::Create>()) {
      out.push_back(record(time, kUp, c->conflict_of ? C::Conflict : C::Added,
                           path_of(target, c->object)));
    } else if (const auto* l = op.as<Op::Link>()) {
      // Put together from the parent and the new name, because path_of on the object would follow
      // its first link, which may be a different one. A parent that is the root gives an empty
      // path and so no leading slash.
      std::string path = path_of(target, l->link.parent);
      if (!path.empty()) path.push_back('/');
      path += l->link.name.display();
      out.push_back(record(time, kUp, C::Added, std::move(path)));
    } else if (const auto* u = op.as<Op::Unlink>()) {
      if (unlinked.contains(u->link.parent)) continue;
      out.push_back(record(time, kUp, C::Removed, path_of_link(server, u->link)));
    } else if (const auto* m = op.as<Op::Move>()) {
      out.push_back(record(time, kUp, C::Moved, path_of_link(server, m->from),
                           path_of(target, m->object)));
    } else if (const auto* up = op.as<Op::Update>()) {
      if (up->body.content.is_dir()) continue;
      // Only a live server node with different content makes this a content change; without such a
      // node the update is recorded as metadata.
      const Node* live = server.get_live(up->object);
      const bool changed = live && live->body.content != up->body.content;
      out.push_back(
          record(time, kUp, changed ? C::Changed : C::Metadata, path_of(target, up->object)));
    }
  }
  return out;
}

std::vector<local::Activity> kept_here_activity(const Tree& server, const MergedTree& target,
                                                std::span<const Op> ops, std::int64_t time) {
  std::vector<local::Activity> out = pushed_activity(server, target, ops, time);
  for (local::Activity& a : out) a.path += " here";
  return out;
}

std::vector<std::string> arrival_removed_notices(std::vector<std::string> paths) {
  // Sorted name by name, so that a folder comes just before everything in
  // it even where a sibling's name sorts between ("a", "a/b", "a-b").
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return components(a) < components(b);
  });
  // Needs the sort above, which puts equal paths side by side. A repeated entry would otherwise be
  // counted twice, and a repeated top would get a second notice.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<std::string> out;
  const auto notice = [&](const std::string& head, std::size_t count) {
    std::string text = head;
    if (count == 1) {
      text += " and 1 entry in it";
    } else if (count > 1) {
      text += " and " + std::to_string(count) + " entries in it";
    }
    text +=
        ": removed here while it was arriving, before this device had recorded it, so nothing "
        "proves the delete and it comes down again, with whatever was still on its way. Delete "
        "it again if that was meant";
    out.push_back(std::move(text));
  };
  // For a, a/b, a/b/c, a-b the head stays at a while count rises to 2; a-b then closes that group
  // as "a and 2 entries in it" and starts its own with 0.
  std::size_t head = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& h = paths[head];
    // The slash test keeps a sibling such as ab from counting as an entry in a.
    if (i > head && paths[i].size() > h.size() && paths[i].starts_with(h) &&
        paths[i][h.size()] == '/') {
      ++count;
      continue;
    }
    if (i > head) notice(h, count);
    head = i;
    count = 0;
  }
  // The loop closes a group only when the next one starts, so the last is still open here.
  if (!paths.empty()) notice(paths[head], count);
  return out;
}

Skip unholdable_skip(const Tree& tree, const Link& link, std::string reason) {
  return Skip{path_of_link(tree, link), SkipKind::CannotHoldName, std::move(reason)};
}

}  // namespace tovik::sync
