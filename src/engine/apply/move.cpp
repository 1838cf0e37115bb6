#include "engine/apply/move.h"

#include <cerrno>
#include <cstdint>

#include "engine/apply/checks.h"
#include "engine/apply/crash_point.h"
#include "engine/apply/places.h"
#include "engine/apply/schedule.h"
#include "engine/state/record.h"
#include "engine/state/state.h"
#include "protocol/stage.h"

namespace tovik::apply {
namespace {

std::string stage_key_of(std::string_view entry) {
  StageIntent intent;
  intent.stage = std::string(entry);
  return engine::record::stage_key(intent);
}

// Whether two names in one folder are one entry on the disk: the second
// spelling finds the first's inode, and no other entry of the folder has it
// (a hard link's other name is an entry of its own).
bool same_entry(const fsops::Dir& a, std::string_view a_name, const fsops::Dir& b, std::string_view b_name) {
  auto fa = fsops::fstat(a.fd());
  auto fb = fsops::fstat(b.fd());
  if (!fa.ok() || !fb.ok() || fa->dev != fb->dev || fa->ino != fb->ino) return false;
  auto sa = a.stat(a_name);
  auto sb = b.stat(b_name);
  if (!sa.ok() || !sb.ok() || sa->dev != sb->dev || sa->ino != sb->ino) return false;
  auto listed = a.list();
  if (!listed.ok()) return false;
  for (const std::string& entry : *listed) {
    if (entry == a_name) continue;
    auto other = a.stat(entry);
    if (other.ok() && other->dev == sa->dev && other->ino == sa->ino) return false;
  }
  return true;
}

// The first stage link of the object that nothing holds on the disk.
Stepped<Link> free_stage_link(const RunState& applier, const ObjectId& object) {
  for (std::uint64_t counter = 1;; ++counter) {
    Link candidate(kRootId, stage::name(object, counter));
    auto place = open_stage_name(applier, candidate.parent, candidate.name);
    if (!place.ok()) return std::move(place).error();
    if (!place->folder.stat(place->name).ok()) return candidate;
  }
}

Stepped<void> respell(RunState& applier, const MergedTree& decided, const ObjectId& object, const Link& from,
                      const Link& to) {
  auto stage = free_stage_link(applier, object);
  if (!stage.ok()) return std::move(stage).error();
  if (auto parked = move_step(applier, decided, object, from, *stage); !parked.ok()) return parked;
  return move_step(applier, decided, object, *stage, to);
}

}  // namespace

Stepped<void> move_step(RunState& applier, const MergedTree& decided, const ObjectId& object,
                        const Link& from, const Link& to) {
  auto src = open_stage_name(applier, from.parent, from.name);
  if (!src.ok()) return std::move(src).error();
  auto dst = open_stage_name(applier, to.parent, to.name);
  if (!dst.ok()) return std::move(dst).error();
  if (auto w = applier.open_for_writing(from.parent, src->folder); !w.ok()) return std::move(w).error();
  if (auto w = applier.open_for_writing(to.parent, dst->folder); !w.ok()) return std::move(w).error();
  if (auto c = check_unchanged(applier.current, object, src->folder, src->name); !c.ok()) return std::move(c).error();

  if (schedule::is_stage(to)) {
    auto origin = path_of_link(applier.current, from);
    if (!origin.ok()) return StepError::fatal(std::move(origin).error());
    auto dest = decided_path(
        [&](const ObjectId& id) -> const std::set<Link>* {
          auto it = decided.find(id);
          return it == decided.end() ? nullptr : &it->second.links;
        },
        object, from, decided.size());
    if (!dest.ok()) return StepError::fatal(std::move(dest).error());
    StageIntent intent;
    intent.stage = dst->name;
    intent.origin = std::move(origin).take();
    intent.dest = std::move(dest).take();
    if (auto put = applier.root().state->put_intent(engine::record::stage_key(intent), intent); !put.ok()) {
      return StepError::fatal(std::move(put).error());
    }
    crash::point("move: stage record written");
  }
  if (auto moved = src->folder.rename_new(src->name, dst->folder, dst->name); !moved.ok()) {
    if (moved.error().has_code(EEXIST) && !schedule::is_stage(from) && !schedule::is_stage(to) &&
        same_entry(src->folder, src->name, dst->folder, dst->name)) {
      // A disk that folds names takes the new spelling for the entry itself:
      // through a stage name, as a swap is broken.
      return respell(applier, decided, object, from, to);
    }
    return StepError::from(moved.error());
  }
  crash::point("move: renamed");
  if (schedule::is_stage(from)) {
    if (auto dropped = applier.root().state->drop_intent(stage_key_of(src->name)); !dropped.ok()) {
      return StepError::fatal(std::move(dropped).error());
    }
    crash::point("move: stage record dropped");
  }
  applier.touched_folders.insert(from.parent);
  applier.touched_folders.insert(to.parent);
  applier.moved.insert(object);
  auto& links = applier.current[object].links;
  links.erase(from);
  links.insert(to);
  // A rename moves the entry's change time; keep the fingerprint in step so
  // a later step on the same object in this run still sees it unchanged.
  refresh_ctime(applier.current, object, dst->folder, dst->name);
  return {};
}

}  // namespace tovik::apply
