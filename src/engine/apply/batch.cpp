/*
 * Writes the content of several upcoming new files under temporary names and flushes them
 * together, before their create steps run. One pass picks the files, a second writes them, and a
 * third hands the open files to the flush threads and takes them back. Results, failures included,
 * go into `written`, which each call clears and where create_object looks for its object, so a
 * failure surfaces in that object's own step.
 */
#include "engine/apply/batch.h"

#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/apply/checks.h"
#include "engine/apply/flush.h"
#include "engine/apply/places.h"
#include "engine/apply/write.h"
#include "protocol/ids.h"
#include "protocol/keyed_hash.h"

namespace tovik::apply {
namespace {

// The body points into the merged tree, which must stay unchanged while the batch is written.
struct Entry {
  ObjectId object;
  Link link;
  const RevisionBody* body = nullptr;
};

}  // namespace

std::size_t write_batch(RunState& applier, std::span<const TopoOp> steps, const MergedTree& targets,
                        const std::set<ObjectId>& excluded) {
  applier.written.clear();
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  std::size_t examined = 0;
  for (const TopoOp& op : steps.first(std::min(steps.size(), kBatchSteps))) {
    if (op.kind != TopoOp::Kind::Create) break;
    ++examined;
    auto t = targets.find(op.object);
    const bool file = t != targets.end() && t->second.body.content.file() != nullptr;
    // Folders, staged links and children of excluded folders count as examined but are left to
    // their own steps.
    if (file && !schedule::is_stage(op.link) && !excluded.contains(op.link.parent)) {
      // With the steps "create folder d, create d/a", the second is uncounted again and the result
      // is 1, so that d can be made first.
      if (op.link.parent != kRootId && !applier.current.contains(op.link.parent)) {
        --examined;  // its folder is not there yet: the batch ends before it
        break;
      }
      entries.push_back(Entry{op.object, op.link, &t->second.body});
      total += t->second.body.content.file()->size;
    }
    // Tested after adding, so the last file may pass the byte limit: 15 MiB and then 10 MiB gives
    // a batch of 25 MiB.
    if (entries.size() >= kBatchFiles || total >= kBatchBytes) break;
  }
  // A lone file gains nothing from a shared flush, so create_object writes it. The result is at
  // least 1 even when the first step is no create.
  if (entries.size() < 2) return std::max<std::size_t>(examined, 1);

  std::unordered_map<ObjectId, std::shared_ptr<const fsops::Dir>, keyed_hash::Seeded> folders;
  for (const Entry& e : entries) {
    std::shared_ptr<const fsops::Dir> folder;
    if (auto it = folders.find(e.link.parent); it != folders.end()) {
      folder = it->second;
    } else {
      // Files of one parent share a single handle; a failed open is not remembered and is tried
      // again for the next file.
      auto place = open_stage_name(applier, e.link.parent, e.link.name);
      if (!place.ok()) {
        applier.written.emplace_back(e.object, std::move(place).error());
        continue;
      }
      folder = std::make_shared<const fsops::Dir>(std::move(place->folder));
      folders.emplace(e.link.parent, folder);
    }
    if (auto free = name_free(*folder, e.link.name.view()); !free.ok()) {
      applier.written.emplace_back(e.object, std::move(free).error());
      continue;
    }
    if (auto w = applier.open_for_writing(e.link.parent, *folder); !w.ok()) {
      applier.written.emplace_back(e.object, std::move(w).error());
      continue;
    }
    applier.touched_folders.insert(e.link.parent);
    auto path = path_of_link(applier.current, e.link);
    Stepped<Temp> result = path.ok() ? write_object(applier, folder, e.object, *e.body, *path)
                                     : Stepped<Temp>(StepError::fatal(std::move(path).error()));
    // A full disk or a fatal error ends the writing, but the files written before it are still
    // flushed below.
    const bool stop = !result.ok() && (result.error().kind == StepError::Kind::DiskFull ||
                                       result.error().kind == StepError::Kind::Fatal);
    applier.written.emplace_back(e.object, std::move(result));
    if (stop) break;
  }

  // Flush every written file together.
  std::vector<std::size_t> slots;
  std::vector<fsops::File> files;
  for (std::size_t i = 0; i < applier.written.size(); ++i) {
    Stepped<Temp>& r = applier.written[i].second;
    if (r.ok() && r->file.valid()) {
      // Remembers where each file came from: if entry 1 of three failed, slots is {0, 2} and the
      // second flushed file returns to written[2].
      slots.push_back(i);
      files.push_back(std::move(r->file));
    }
  }
  if (!files.empty()) {
    if (!applier.flushers) applier.flushers = std::make_unique<Flushers>();
    std::vector<Flushed> flushed = applier.flushers->submit(std::move(files));
    for (std::size_t k = 0; k < flushed.size() && k < slots.size(); ++k) {
      Stepped<Temp>& r = applier.written[slots[k]].second;
      if (!r.ok()) continue;  // the descriptor closes with its result
      r->file = std::move(flushed[k].file);
      r->flushed = true;
      r->flush_error = std::move(flushed[k].error);
    }
  }
  return std::max<std::size_t>(examined, 1);
}

}  // namespace tovik::apply
