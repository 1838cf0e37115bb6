#include "engine/apply/settle.h"

#include <cerrno>

#include "engine/apply/places.h"
#include "protocol/name.h"

namespace tovik::apply {

Result<void> flush_folders(Applier& applier) {
  for (const ObjectId& folder : applier.touched_folders) {
    auto dir = open_folder_of(applier, folder);
    if (!dir.ok()) continue;  // removed later in the run
    TOVIK_TRY(fsops::full_flush(dir->fd()));
  }
  return ok();
}

Result<void> record_touched(Applier& applier, const Decided& decided) {
  for (const ObjectId& object : applier.to_record) {
    auto cur = applier.current.find(object);
    if (cur == applier.current.end() || cur->second.kind() == ObjectKind::Dir || cur->second.links.empty()) continue;
    const Link first = *cur->second.links.begin();
    std::string path;
    if (auto p = path_of_link(applier.current, first); p.ok()) path = name::display_path(*p);
    auto place = open_stage_name(applier, first.parent, first.name);
    if (!place.ok()) {
      if (place.error().kind == StepError::Kind::Changed) applier.gone.push_back(path);
      continue;
    }
    auto recorded = record_applied(applier, decided, object, place->folder, place->name);
    if (recorded.ok()) continue;
    if (recorded.error().kind == StepError::Kind::Changed) {
      auto st = place->folder.stat(place->name);
      if (!st.ok() && st.error().has_code(ENOENT)) applier.gone.push_back(path);
    }
    if (auto end = applier.record_failure(object, path, std::move(recorded).error())) return std::move(*end);
  }
  return ok();
}

}  // namespace tovik::apply
