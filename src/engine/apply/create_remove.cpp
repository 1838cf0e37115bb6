/*
 * Creates and removes single entries on the disk and keeps the current nodes in step with it. A
 * new file is written under a temporary name, flushed and then renamed, so its real name appears
 * with the content complete; a folder is made in place. Both ways of creating end in
 * record_created, which marks the object to be recorded. Removal takes away one link, and the node
 * goes with its last one.
 */
#include "engine/apply/create_remove.h"

#include <memory>

#include "engine/apply/checks.h"
#include "engine/apply/crash_point.h"
#include "engine/apply/places.h"
#include "engine/apply/write.h"
#include "engine/state/work_names.h"

namespace tovik::apply {
namespace {

Fingerprint fingerprint_of(const fsops::Stat& st) {
  return Fingerprint{st.dev, st.ino, st.size, st.mtime, st.ctime, st.btime};
}

}  // namespace

// Looks first for a result that write_batch left and uses it up; a failure stored there becomes
// this step's failure. Otherwise it makes the folder or writes the file itself.
Stepped<void> create_object(RunState& applier, const ObjectId& object, const Link& link, const RevisionBody& body) {
  for (auto it = applier.written.begin(); it != applier.written.end(); ++it) {
    if (it->first != object) continue;
    Stepped<Temp> prepared = std::move(it->second);
    applier.written.erase(it);
    if (!prepared.ok()) return std::move(prepared).error();
    // The link's own name will do here, since write_batch leaves out staged links.
    return place_temp(applier, object, link, body, link.name.view(), std::move(prepared).value());
  }
  auto place = open_stage_name(applier, link.parent, link.name);
  if (!place.ok()) return std::move(place).error();
  // A name taken here (by another spelling, on a disk that folds names)
  // fails before the folder is touched or the content written.
  if (auto free = name_free(place->folder, place->name); !free.ok()) return std::move(free).error();
  if (auto w = applier.open_for_writing(link.parent, place->folder); !w.ok()) return std::move(w).error();
  applier.touched_folders.insert(link.parent);
  if (body.content.is_dir()) {
    // Only the owner can enter at first; the mode in the body's metadata is not used here.
    if (auto made = place->folder.mkdir(place->name, 0700); !made.ok()) {
      return name_failure(place->folder, place->name, made.error());
    }
    crash::point("create: folder made");
    applier.touched_folders.insert(object);
    auto st = place->folder.stat(place->name);
    if (!st.ok()) return StepError::from(st.error());
    record_created(applier, object, link, body, place->folder, place->name, *st);
    return {};
  }
  auto path = path_of_link(applier.current, link);
  if (!path.ok()) return StepError::fatal(std::move(path).error());
  // Only the handle is moved out of `place`; its name is still needed for the final rename.
  auto folder = std::make_shared<fsops::Dir>(std::move(place->folder));
  auto temp = write_object(applier, folder, object, body, *path);
  if (!temp.ok()) return std::move(temp).error();
  crash::point("create: temporary written");
  return place_temp(applier, object, link, body, place->name, std::move(temp).value());
}

Stepped<void> place_temp(RunState& applier, const ObjectId& object, const Link& link, const RevisionBody& body,
                         std::string_view name, Temp temp) {
  auto finished = finish_temp(std::move(temp));
  if (!finished.ok()) return std::move(finished).error();
  Temp done = std::move(finished).value();
  crash::point("create: temporary flushed");
  // The folder belongs to a handle that `done` holds, so `done` must live until the last use
  // below.
  const fsops::Dir& folder = *done.folder();
  // A temporary that has vanished is reported from its own stat, not as a failure of the new name.
  if (auto st = folder.stat(done.name()); !st.ok()) return StepError::from(st.error());
  if (auto moved = folder.rename_new(done.name(), folder, name); !moved.ok()) {
    return name_failure(folder, name, moved.error());  // dropping `done` removes the temporary
  }
  (void)done.take_name();
  // Once renamed, the temporary name had to be given up, or dropping `done` would try to remove a
  // name that is no longer there.
  crash::point("create: placed");
  auto st = folder.stat(name);
  if (!st.ok()) return StepError::from(st.error());
  record_created(applier, object, link, body, folder, name, *st);
  return {};
}

// Replaces any earlier node of the object, so the given link is its only one afterwards.
void record_created(RunState& applier, const ObjectId& object, const Link& link, const RevisionBody& body,
                    const fsops::Dir& folder, std::string_view name, const fsops::Stat& stat) {
  CurNode node;
  node.content = body.content;
  node.metadata = body.metadata;
  node.links.insert(link);
  node.fingerprint = fingerprint_of(stat);
  applier.current[object] = std::move(node);
  // Picks up a change time that moved after `stat` was taken, as long as the rest still agrees.
  refresh_ctime(applier.current, object, folder, name);
  applier.to_record.insert(object);
}

// A file is first renamed aside and compared again there, because a write between the check and a
// direct unlink would be lost.
Stepped<void> unlink_object(RunState& applier, const ObjectId& object, const Link& link) {
  auto place = open_stage_name(applier, link.parent, link.name);
  if (!place.ok()) return std::move(place).error();
  if (auto w = applier.open_for_writing(link.parent, place->folder); !w.ok()) return std::move(w).error();
  const fsops::Dir& folder = place->folder;
  const std::string& name = place->name;
  auto cur = applier.current.find(object);
  if (cur != applier.current.end() && cur->second.kind() == ObjectKind::Dir) {
    if (!cur->second.fingerprint) return StepError::not_observed();
    // The removal fails on a folder that is not empty, so entries the scan did not see are kept
    // and the step counts as changed.
    if (auto removed = folder.rmdir(name); !removed.ok()) return StepError::from(removed.error());
    crash::point("unlink: folder removed");
  } else {
    if (auto c = check_unchanged(applier.current, object, folder, name); !c.ok()) return std::move(c).error();
    const std::string aside = root::aside_name(applier.root().temp_prefix, name);
    if (auto moved = folder.rename_new(name, folder, aside); !moved.ok()) return StepError::from(moved.error());
    crash::point("unlink: set aside");
    // The full check would not do here, as the rename itself may have updated the change time.
    if (matches_scan(applier.current, object, folder, aside)) {
      if (auto gone = folder.unlink(aside); !gone.ok()) return StepError::from(gone.error());
      crash::point("unlink: removed");
    } else {
      // Written to between the check and the rename: put it back.
      if (auto back = folder.rename_new(aside, folder, name); !back.ok()) return StepError::from(back.error());
      // Reported only once the file has its name back; its node and links stay as they were.
      return StepError::changed("the file changed during this sync");
    }
  }
  applier.touched_folders.insert(link.parent);
  cur = applier.current.find(object);
  if (cur == applier.current.end()) return {};
  cur->second.links.erase(link);
  // With the last link gone the object is no longer on the disk, so its node goes too.
  if (cur->second.links.empty()) {
    applier.current.erase(cur);
    return {};
  }
  // Removing one name updates the inode's change time. For a file with links a and b, dropping a
  // means refreshing through b, or the next check of b would report a change. Failing to open that
  // place does not fail the step, since the removal is done.
  const Link first = *cur->second.links.begin();
  if (auto at = open_stage_name(applier, first.parent, first.name); at.ok()) {
    refresh_ctime(applier.current, object, at->folder, at->name);
  }
  return {};
}

}  // namespace tovik::apply
