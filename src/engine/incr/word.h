// The word: the ledger's side of an incremental pass's trust, handed to the
// scan as its vouch. It says which folders the scan may take from the ledger
// without listing them, which children it may take without reading them,
// and what the ledger holds for them. Objects the disk, the state or the
// server's journal moved are never vouched for, nor are the folders whose
// list of children they may have changed, nor those folders' ancestors.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "engine/detect/scan.h"
#include "engine/incr/before.h"
#include "engine/incr/fx.h"
#include "protocol/ids.h"
#include "protocol/name.h"

namespace tovik::incr {

class Word final : public scan::Vouch {
 public:
  // `extra`: further objects the round cannot vouch for; `mark_relinked`:
  // flag the folders the journal relinked in `open_paths`.
  Word(const Before& before, const std::set<ObjectId>& extra, bool mark_relinked);

  // The path of an object before the round, root first: none unless it and
  // every folder above it have exactly one link, within 4096 names.
  static std::optional<Path> path_of(const Before& before, const ObjectId& id);

  const std::unordered_set<ObjectId, Fx>& unquiet() const { return unquiet_; }
  const std::unordered_set<ObjectId, Fx>& open() const { return open_; }
  const std::unordered_set<ObjectId, Fx>& on_path() const { return on_path_; }
  // Each open folder with a path before the round, and whether the journal
  // relinked it: the form of a scope's folder map.
  const std::map<Path, bool>& open_paths() const { return open_paths_; }

  // -- As the scan's vouch.
  std::optional<ObjectId> object_at(const ObjectId& parent, const Name& name, const fsops::Stat& stat) override;
  bool quiet(const ObjectId& folder, scan::Scanned& node) override;
  bool takes_all_but(const ObjectId& folder, const std::set<Name>& taken) override;
  bool has_child(const ObjectId& parent, const Name& name) override;
  std::vector<scan::Child> children(const ObjectId& folder) override;
  std::optional<scan::Scanned> node(const ObjectId& id, const Path& path) override;
  std::vector<Path> agreed_elsewhere(const scan::ScanResult& result) override;

 private:
  const Before& before_;
  std::unordered_set<ObjectId, Fx> unquiet_;
  std::unordered_set<ObjectId, Fx> open_;
  std::unordered_set<ObjectId, Fx> on_path_;
  std::map<Path, bool> open_paths_;
};

}  // namespace tovik::incr
