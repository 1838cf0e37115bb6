/*
 * Ends the applier's work on disk and in its records. One pass flushes the folders in
 * `touched_folders`; the other walks `to_record`, finds each object's entry through its link in
 * `current`, and hands the open folder and name to `record_applied`. When that fails,
 * `record_failure` decides between a skip and the end of the run.
 */
#include "engine/apply/settle.h"

#include <cerrno>
#include <map>
#include <optional>

#include "engine/apply/places.h"
#include "protocol/name.h"
#include "protocol/stage.h"

namespace tovik::apply {

Result<void> flush_folders(RunState& applier) {
  for (const ObjectId& folder : applier.touched_folders) {
    auto dir = open_folder_of(applier, folder);
    if (!dir.ok()) continue;  // removed later in the run
    TOVIK_TRY(fsops::full_flush(dir->fd()));
  }
  return ok();
}

Result<void> record_touched(RunState& applier, const MergedTree& decided) {
  // Each parent folder is opened once for all the objects recorded in it;
  // stage places are opened one by one.
  std::map<ObjectId, Stepped<fsops::Dir>> folders;
  for (const ObjectId& object : applier.to_record) {
    auto cur = applier.current.find(object);
    if (cur == applier.current.end() || cur->second.kind() == ObjectKind::Dir || cur->second.links.empty()) continue;
    // An object with several links is recorded once, through the first in link order.
    const Link first = *cur->second.links.begin();
    std::string path;
    if (auto p = path_of_link(applier.current, first); p.ok()) path = name::display_path(*p);
    std::optional<Place> staged;
    const fsops::Dir* folder = nullptr;
    std::string name;
    if (first.parent == kRootId && stage::is_stage_name(first.name.view())) {
      auto place = open_stage_name(applier, first.parent, first.name);
      if (!place.ok()) {
        if (place.error().kind == StepError::Kind::Changed) applier.gone.push_back(path);
        continue;
      }
      // `folder` points into `staged`, so `staged` is declared outside this branch to outlive the
      // recording below.
      staged = std::move(place).value();
      folder = &staged->folder;
      name = staged->name;
    } else {
      auto it = folders.find(first.parent);
      // A failed opening is kept too: three objects in a vanished folder cost one attempt, and
      // each adds its own path to `gone`.
      if (it == folders.end()) it = folders.emplace(first.parent, open_folder_of(applier, first.parent)).first;
      if (!it->second.ok()) {
        if (it->second.error().kind == StepError::Kind::Changed) applier.gone.push_back(path);
        continue;
      }
      folder = &*it->second;
      name = first.name.bytes();
    }
    auto recorded = record_applied(applier, decided, object, *folder, name);
    if (recorded.ok()) continue;
    if (recorded.error().kind == StepError::Kind::Changed) {
      // Changed also stands for EEXIST and ENOTEMPTY, so only a stat that answers ENOENT counts
      // the entry as gone.
      auto st = folder->stat(name);
      if (!st.ok() && st.error().has_code(ENOENT)) applier.gone.push_back(path);
    }
    if (auto end = applier.record_failure(object, path, std::move(recorded).error())) return std::move(*end);
  }
  return ok();
}

}  // namespace tovik::apply
