/*
 * Finds out what this file system makes of given metadata by trying it on a throwaway entry and
 * reading the result. For records that arrived before an interrupted sync, it picks the objects
 * whose content matches but whose metadata differs, and probes for each one. A probe goes into the
 * object's own folder if it can, since that is where the metadata has to hold, and otherwise into
 * the state folder. The answers come back by object id.
 */
#include "engine/apply/fs_keeps.h"

#include <cerrno>

#include "engine/fs/fsops.h"
#include "engine/state/work_names.h"

namespace tovik::apply {
namespace {

// Creates the probe, applies the metadata, reads it back and removes the
// probe; an error of any step comes back after the probe is gone.
Result<Probed> probe_in(const fsops::Dir& root, const fsops::Dir& dir, const std::string& name,
                        const Content& content, const Metadata& metadata,
                        const ApplyPolicy& policy, const engine::metadata::OwnerNames& names) {
  if (content.is_dir()) return Error::invalid("a folder is not asked");
  if (const auto* link = content.symlink()) {
    if (auto made = dir.symlink(link->target, name); !made) return std::move(made).error();
  } else {
    // The content is never written: an empty file is enough, as only the kind matters to the
    // metadata. Mode 0600 lets the owner work on it whatever mode is applied later.
    auto file = dir.create_new(name, 0600);
    if (!file) return std::move(file).error();
    if (auto closed = file->close(); !closed) {
      (void)dir.unlink(name);
      return std::move(closed).error();
    }
  }
  // The steps run inside a lambda so that their early returns still lead to the unlink below.
  Result<Probed> out = [&]() -> Result<Probed> {
    auto failed = engine::metadata::apply_unless_full(dir, name, content.kind(), metadata, nullptr,
                                                      policy, names);
    if (!failed) return std::move(failed).error();
    auto st = dir.stat(name);
    if (!st) return std::move(st).error();
    std::vector<std::string> notes;
    Probed probed;
    probed.metadata = engine::metadata::capture(dir, name, *st, names,
                                                root.fstype_precision_ns(), notes);
    probed.not_applied = std::move(*failed);
    return probed;
  }();
  // A probe that cannot be removed is reported even when the reading succeeded, and takes the
  // place of an earlier error.
  if (auto gone = dir.unlink(name); !gone) return std::move(gone).error();
  return out;
}

// These two codes mean that the folder or the metadata step denied permission; what_arrives then
// tries the state folder. Other errors, such as a full disk, end the question.
bool refused(const Error& e) { return e.has_code(EPERM) || e.has_code(EACCES); }

}  // namespace

Result<std::optional<Probed>> what_arrives(const ProbeRoot& root, const Metadata& metadata,
                                           const Content& content, const ApplyPolicy& policy,
                                           const std::optional<Path>& folder) {
  if (content.is_dir()) return std::optional<Probed>{};
  // Stands in for a root without owner names, so the probe code always has a table to refer to. It
  // is static because a reference to it is kept through the whole call.
  static const engine::metadata::OwnerNames kNoNames;
  const engine::metadata::OwnerNames& names = root.names ? *root.names : kNoNames;
  if (folder) {
    auto dir = root.dir->open_path(std::span<const Name>(*folder));
    if (!dir) return std::move(dir).error();
    // Read before the probe exists, because creating and removing an entry each change the
    // folder's modification time.
    auto before = fsops::fstat(dir->fd());
    if (!before) return std::move(before).error();
    auto probed = probe_in(*root.dir, *dir, root::temp_name(root.temp_prefix), content, metadata,
                           policy, names);
    // Success and errors other than a refusal both end here. Only a refusal falls through to the
    // state folder.
    if (probed || !refused(probed.error())) {
      if (!probed) return std::move(probed).error();
      // The probe came and went: the folder's time must not show it.
      auto after = fsops::fstat(dir->fd());
      if (!after) return std::move(after).error();
      if (after->mtime != before->mtime)
        if (auto reset = dir->set_mtime(".", before->mtime); !reset) return std::move(reset).error();
      return std::optional<Probed>(std::move(*probed));
    }
  }
  auto state_dir = root.dir->open_dir(kReservedName);
  if (!state_dir) return std::move(state_dir).error();
  auto probed = probe_in(*root.dir, *state_dir, root::temp_name(kArrivingProbePrefix), content, metadata,
                         policy, names);
  if (!probed) return std::move(probed).error();
  return std::optional<Probed>(std::move(*probed));
}

Result<std::map<ObjectId, Metadata>> arrived_metadata(
    const std::map<ObjectId, Arriving>& arriving, const std::map<ObjectId, scan::Scanned>& scanned,
    bool in_state_folder, const Probe& probe) {
  std::map<ObjectId, Metadata> out;
  for (const auto& [id, record] : arriving) {
    const auto it = scanned.find(id);
    if (it == scanned.end()) continue;
    const scan::Scanned& s = it->second;
    // Different content means that the entry is not what arrived, and equal metadata leaves
    // nothing to ask. Just the case between the two is worth a probe.
    if (!(s.content == record.body.content) || s.metadata == record.body.metadata) continue;
    std::optional<Path> folder;
    if (!in_state_folder && !s.paths.empty() && !s.paths.front().empty())
      folder = Path(s.paths.front().begin(), s.paths.front().end() - 1);
    auto probed = probe(record.body.metadata, record.body.content, folder);
    if (!probed) {
      const std::string where =
          s.paths.empty() ? id.to_string() : scan::display_path(s.paths.front());
      return std::move(probed).error().context(
          where + ": asking this filesystem what it makes of what arrived before an interrupted sync");
    }
    // No answer, as for a folder, leaves the object out of the map; it is not an error.
    if (*probed) out.emplace(id, std::move((*probed)->metadata));
  }
  return out;
}

Result<std::map<ObjectId, Metadata>> arrived_metadata(
    const ProbeRoot& root, const ApplyPolicy& policy, const std::map<ObjectId, Arriving>& arriving,
    const std::map<ObjectId, scan::Scanned>& scanned, bool in_state_folder) {
  return arrived_metadata(arriving, scanned, in_state_folder,
                          [&](const Metadata& m, const Content& c, const std::optional<Path>& f) {
                            return what_arrives(root, m, c, policy, f);
                          });
}

}  // namespace tovik::apply
