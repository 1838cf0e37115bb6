// What this root's file system keeps of arriving metadata. A file system
// does not keep every field the server sends: some times lose precision,
// some attributes are refused. When a run that wrote an object stopped
// before recording it, settling needs to tell "the arrived metadata as this
// file system keeps it" from a change made here. So the file system is
// asked: a small probe entry of the same kind gets the metadata, which is
// read back, and the probe is removed.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/detect/scan.h"
#include "engine/fs/metadata.h"
#include "engine/state/record.h"
#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/metadata.h"
#include "protocol/name.h"
#include "protocol/ops.h"

namespace tovik::fsops {
class Dir;
}

namespace tovik::apply {

// Probe names in the state folder begin with this; recovery removes
// leftovers of an interrupted probe.
inline constexpr std::string_view kArrivingProbePrefix = "arriving-probe";

// What a probe read back, and the fields that could not be applied.
struct Probed {
  Metadata metadata;
  std::vector<std::string> not_applied;

  friend bool operator==(const Probed&, const Probed&) = default;
};

// The root a probe works in.
struct ProbeRoot {
  const fsops::Dir* dir = nullptr;  // the root folder
  std::string temp_prefix;          // the root's temporary prefix
  const engine::metadata::OwnerNames* names = nullptr;
};

// Probes `metadata` on an entry of `content`'s kind: in `folder` (a path
// from the root) when given, under a temporary name of the root, leaving the
// folder's modification time as it was; in the state folder when no folder
// is given or the folder may not be written. None for a folder's content:
// folders are not asked.
Result<std::optional<Probed>> what_arrives(const ProbeRoot& root, const Metadata& metadata,
                                           const Content& content, const ApplyPolicy& policy,
                                           const std::optional<Path>& folder);

// Asks about one arrival; `what_arrives` bound to a root and a policy, or
// a test's answers.
using Probe = std::function<Result<std::optional<Probed>>(
    const Metadata& metadata, const Content& content, const std::optional<Path>& folder)>;

// For each arriving record, in id order, whose object the scan found with
// the record's content but other metadata: the record's metadata as this
// file system keeps it, probed in the folder of the object's first path (in
// the state folder when `in_state_folder`). The first failure ends it,
// under the object's path.
Result<std::map<ObjectId, Metadata>> arrived_metadata(
    const std::map<ObjectId, Arriving>& arriving, const std::map<ObjectId, scan::Scanned>& scanned,
    bool in_state_folder, const Probe& probe);

// The same, asking the file system of `root` under `policy`.
Result<std::map<ObjectId, Metadata>> arrived_metadata(
    const ProbeRoot& root, const ApplyPolicy& policy, const std::map<ObjectId, Arriving>& arriving,
    const std::map<ObjectId, scan::Scanned>& scanned, bool in_state_folder);

}  // namespace tovik::apply
