/*
 * Gives folders their final metadata after the work inside them is done. Decided folders are
 * sorted by depth and handled from the deepest up; those with nothing to restore, record or change
 * are skipped. For the others the folder is opened through its first link, gets its former mode
 * and decided metadata, is flushed if touched, and is recorded. A folder that fails is noted and
 * the pass goes on, unless record_failure asks for it to end.
 */
#include "engine/apply/folders.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <vector>

#include "engine/apply/checks.h"
#include "engine/apply/places.h"
#include "engine/apply/write.h"
#include "engine/state/record.h"
#include "engine/state/state.h"
#include "protocol/name.h"

namespace tovik::apply {
namespace {

// Folders between the object and the root along first links (the root: 0).
std::size_t depth_of(const CurNodes& current, const ObjectId& object) {
  // A folder at docs/img has depth 2, docs has 1. A missing or unlinked ancestor ends the walk
  // early, and the bound by the map's size ends it if the links form a loop.
  std::size_t depth = 0;
  ObjectId at = object;
  while (at != kRootId && depth <= current.size()) {
    auto it = current.find(at);
    if (it == current.end() || it->second.links.empty()) break;
    at = it->second.links.begin()->parent;
    ++depth;
  }
  return depth;
}

struct FolderAt {
  fsops::Dir parent;
  std::string name;
  std::optional<fsops::Dir> self;  // touched folders only, for their flush
};

// The root has no link, so it is reached as "." inside itself. Other folders are reached through
// their smallest link, which means the caller must have checked that there is one.
Stepped<FolderAt> reach(RunState& applier, const ObjectId& folder, bool touched) {
  auto place = [&]() -> Stepped<Place> {
    if (folder == kRootId) {
      auto dup = applier.root().dir->open_path(std::span<const Name>{});
      if (!dup.ok()) return StepError::from(dup.error());
      return Place{std::move(dup).take(), "."};
    }
    const Link first = *applier.current.at(folder).links.begin();
    return open_stage_name(applier, first.parent, first.name);
  }();
  if (!place.ok()) return std::move(place).error();
  FolderAt at{std::move(place->folder), std::move(place->name), std::nullopt};
  if (touched) {
    auto self = at.parent.open_dir(at.name);
    if (!self.ok()) return StepError::from(self.error());
    at.self = std::move(self).take();
  }
  return at;
}

// Finishes one folder; a state failure is fatal.
Stepped<void> finish_folder(RunState& applier, const MergedTree& decided, const ObjectId& folder, const TNode& node) {
  const bool touched = applier.touched_folders.contains(folder);
  const bool to_record = applier.to_record.contains(folder);
  auto opened = applier.opened.find(folder);
  const bool was_opened = opened != applier.opened.end();
  CurNode& cur = applier.current.at(folder);
  if (folder != kRootId && cur.links.empty()) return StepError::changed("the folder is not there");

  auto at = reach(applier, folder, touched);
  if (!at.ok()) return std::move(at).error();
  if (was_opened) {
    // The former mode goes back first, so that the metadata step starts from the mode `previous`
    // describes below.
    if (auto m = at->parent.chmod(at->name, opened->second); !m.ok()) return StepError::from(m.error());
  }
  Path place;
  if (folder != kRootId) {
    auto p = path_of_link(applier.current, *cur.links.begin());
    if (!p.ok()) return StepError::fatal(std::move(p).error());
    place = std::move(p).take();
  }
  std::optional<Metadata> previous;
  // `previous` tells the metadata step what the disk holds now. It is left out for a folder
  // awaiting its record whose node already shows the decided metadata, as the node then cannot
  // tell what is still to be written.
  if (!(to_record && cur.metadata == node.body.metadata)) {
    previous = cur.metadata;
    // Work inside the folder has moved its time on, so the noted one no longer holds. The smallest
    // possible time stands in for it, so that a decided time equal to the noted one still counts
    // as different.
    if (touched) previous->mtime = Timestamp{std::numeric_limits<std::int64_t>::min(), 0};
    // Swaps the permission bits for those just restored and keeps the higher bits: a noted 0700
    // with a former mode of 0555 gives 0555.
    if (was_opened) previous->mode = (previous->mode & ~07777u) | opened->second;
  }
  if (auto m = apply_metadata_of(applier, at->parent, at->name, ObjectKind::Dir, node.body.metadata,
                                 previous ? &*previous : nullptr, place);
      !m.ok()) {
    return std::move(m).error();
  }
  refresh_fingerprint(applier.current, folder, at->parent, at->name);
  if (at->self) {
    // The flush comes after the metadata, so it covers both the changed entries and the folder's
    // own new mode and times.
    if (auto f = fsops::full_flush(at->self->fd()); !f.ok()) return StepError::from(f.error());
  }
  // The node takes the decided metadata only once the disk steps have succeeded; an earlier
  // failure leaves the old metadata in it.
  applier.current.at(folder).metadata = node.body.metadata;
  applier.to_record.insert(folder);
  if (auto r = record_applied(applier, decided, folder, at->parent, at->name); !r.ok()) return std::move(r).error();
  if (was_opened) applier.opened.erase(folder);
  return {};
}

}  // namespace

Result<void> apply_folder_metadata(RunState& applier, const MergedTree& decided) {
  std::vector<std::pair<std::size_t, ObjectId>> folders;
  for (const auto& [object, node] : decided) {
    if (node.body.content.is_dir()) folders.emplace_back(depth_of(applier.current, object), object);
  }
  // Children go before their parents, because a parent's final mode may forbid passing through it.
  // Equal depths are ordered by id, which makes the order repeatable.
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second > b.second;
  });
  for (const auto& [depth, folder] : folders) {
    auto cur = applier.current.find(folder);
    if (cur == applier.current.end()) continue;
    const TNode& node = decided.at(folder);
    const bool to_record = applier.to_record.contains(folder);
    if (!to_record && !applier.touched_folders.contains(folder) && !applier.opened.contains(folder) &&
        cur->second.metadata == node.body.metadata) {
      continue;
    }
    auto done = finish_folder(applier, decided, folder, node);
    if (!done.ok()) {
      std::string path;
      auto c = applier.current.find(folder);
      if (c != applier.current.end() && !c->second.links.empty()) {
        const Link first = *c->second.links.begin();
        if (auto p = path_of_link(applier.current, first); p.ok()) path = name::display_path(*p);
        // A Changed error alone does not say that the folder is missing. A second look decides: it
        // is gone when its place can no longer be opened for the same reason, or when stat finds
        // no entry.
        if (to_record && done.error().kind == StepError::Kind::Changed) {
          auto place = open_stage_name(applier, first.parent, first.name);
          bool gone = !place.ok() && place.error().kind == StepError::Kind::Changed;
          if (place.ok()) {
            auto st = place->folder.stat(place->name);
            gone = !st.ok() && st.error().has_code(ENOENT);
          }
          if (gone) applier.gone.push_back(path);
        }
      }
      if (auto end = applier.record_failure(folder, path, std::move(done).error())) return std::move(*end);
      continue;
    }
    // Dropped only after the folder is finished. A failed folder skips this line, so its noted
    // mode stays in the state.
    TOVIK_TRY(applier.root().state->drop_intent(engine::record::mode_key(folder)));
  }
  return ok();
}

}  // namespace tovik::apply
