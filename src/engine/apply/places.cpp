/*
 * Turns object ids and links into paths or open folder handles by climbing parent ids until the
 * root is reached. The path functions gather names leaf first and reverse them at the end; a
 * lookup function supplies the links, so one walk serves different trees. Opening works the other
 * way: the climb only collects links, then folders are opened from the top down. open_stage_name
 * and open_folder_of call each other, and this ends because a root-level stage name opens the
 * stage folder directly.
 */
#include "engine/apply/places.h"

#include <fcntl.h>

#include <cerrno>

#include "protocol/stage.h"

namespace tovik::apply {
namespace {

Error loop_error(const ObjectId& object) {
  return Error::other("the folders above " + object.to_string() + " link back into themselves");
}

}  // namespace

Result<Path> path_of_link(const LinksOf& links_of, const Link& link, std::size_t objects) {
  Path reversed{link.name};
  ObjectId parent = link.parent;
  // Each step goes up one folder; more steps than objects means a loop.
  for (std::size_t steps = 0; parent != kRootId; ++steps) {
    // A walk without a loop meets each object once at most, so it can't take more steps than there
    // are objects. With 2 objects, a chain of two folders ends after steps 0 and 1, while a loop
    // is reported at step 3.
    if (steps > objects) return loop_error(link.parent);
    const std::set<Link>* links = links_of(parent);
    if (links == nullptr || links->empty()) break;
    // The set's first link is the one open_folder_of follows too, so both agree on the folder when
    // an object has several links.
    const Link& first = *links->begin();
    reversed.push_back(first.name);
    parent = first.parent;
  }
  return Path(reversed.rbegin(), reversed.rend());
}

Result<Path> path_of_link(const CurNodes& current, const Link& link) {
  return path_of_link(
      [&](const ObjectId& id) -> const std::set<Link>* {
        // The pointer leads into `current` itself, so the map must not change during the walk.
        auto it = current.find(id);
        return it == current.end() ? nullptr : &it->second.links;
      },
      link, current.size());
}

Result<std::optional<Path>> decided_path(const LinksOf& links_of, const ObjectId& object,
                                         const Link& link, std::size_t objects) {
  const std::set<Link>* own = links_of(object);
  if (own == nullptr) return std::optional<Path>();
  const Link* other = nullptr;
  // For an object with the links a and b, passing a gives the path through b; if a is its sole
  // link, the result is none.
  for (const Link& l : *own) {
    if (l != link) {
      other = &l;
      break;
    }
  }
  if (other == nullptr) return std::optional<Path>();
  Path reversed{other->name};
  ObjectId parent = other->parent;
  for (std::size_t steps = 0; parent != kRootId; ++steps) {
    if (steps > objects) return loop_error(object);
    const std::set<Link>* links = links_of(parent);
    // Unlike path_of_link, which returns the names gathered so far, a gap here gives no path, so a
    // partial one is never taken for a destination.
    if (links == nullptr || links->empty()) return std::optional<Path>();
    const Link& first = *links->begin();
    reversed.push_back(first.name);
    parent = first.parent;
  }
  return std::optional<Path>(Path(reversed.rbegin(), reversed.rend()));
}

Stepped<Place> open_stage_name(const RunState& applier, const ObjectId& parent, const Name& name) {
  // Both tests matter: a stage name below another parent is an ordinary entry.
  if (parent == kRootId && stage::is_stage_name(name.view())) {
    auto folder = applier.root().state_dir->open_dir("stage");
    if (!folder.ok()) return StepError::from(folder.error());
    return Place{std::move(folder).take(), std::string(name.view().substr(stage::kPrefix.size()))};
  }
  auto folder = open_folder_of(applier, parent);
  if (!folder.ok()) return std::move(folder).error();
  return Place{std::move(folder).value(), name.bytes()};
}

Stepped<fsops::Dir> open_folder_of(const RunState& applier, const ObjectId& object) {
  if (object == kRootId) {
    auto dup = applier.root().dir->open_path(std::span<const Name>{});
    if (!dup.ok()) return StepError::from(dup.error());
    return std::move(dup).take();
  }
  // Resolve the chain of first links from the root down, without recursion
  // and with a bound, so a damaged map can neither loop nor overflow.
  std::vector<const Link*> chain;
  ObjectId at = object;
  while (at != kRootId) {
    auto it = applier.current.find(at);
    // A missing folder is reported as a change, a loop as fatal.
    if (it == applier.current.end() || it->second.links.empty()) {
      return StepError::changed("directory " + at.to_string() + " is not there");
    }
    if (chain.size() > applier.current.size()) return StepError::fatal(loop_error(object));
    const Link& first = *it->second.links.begin();
    chain.push_back(&first);
    if (first.parent == kRootId && stage::is_stage_name(first.name.view())) break;
    at = first.parent;
  }
  // The topmost link may be a stage name; everything below is a plain name.
  const Link& top = *chain.back();
  // The chain has at least one link here, because the root itself returned earlier.
  auto place = [&]() -> Stepped<Place> {
    if (top.parent == kRootId && stage::is_stage_name(top.name.view())) {
      return open_stage_name(applier, top.parent, top.name);
    }
    auto dup = applier.root().dir->open_path(std::span<const Name>{});
    if (!dup.ok()) return StepError::from(dup.error());
    return Place{std::move(dup).take(), top.name.bytes()};
  }();
  if (!place.ok()) return std::move(place).error();
  // Every folder on the way must lie on the root's device.
  auto open_checked = [&](const fsops::Dir& parent, std::string_view name) -> Stepped<fsops::Dir> {
    auto dir = parent.open_dir(name);
    if (!dir.ok()) return StepError::from(dir.error());
    // The device is read from the opened handle, not by name, so the folder checked is the folder
    // returned.
    auto st = fsops::fstat(dir->fd());
    if (!st.ok()) return StepError::from(st.error());
    // A device number of 0 on either side skips the comparison.
    if (st->dev != applier.root_device && st->dev != 0 && applier.root_device != 0) {
      return StepError::io("another filesystem is mounted here; sync does not cross mounts");
    }
    return std::move(dir).take();
  };
  auto first = open_checked(place->folder, place->name);
  if (!first.ok()) return std::move(first).error();
  fsops::Dir current = std::move(first).value();
  // The test runs before the decrement: with 3 links, index 2 is already open and the loop opens
  // 1, then 0.
  for (std::size_t i = chain.size() - 1; i-- > 0;) {
    auto next = open_checked(current, chain[i]->name.view());
    if (!next.ok()) return std::move(next).error();
    current = std::move(next).value();
  }
  return current;
}

}  // namespace tovik::apply
