// Pieces shared by the merge's own source files.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "engine/decide/merge.h"
#include "protocol/keyed_hash.h"

namespace tovik::merge::detail {

// Links found by value through pointers into the sets that hold them.
struct LinkEq {
  bool operator()(const Link* a, const Link* b) const noexcept { return *a == *b; }
};
// Each link of a set of objects with the object it names.
using LinkIndex = std::unordered_map<const Link*, ObjectId, keyed_hash::Seeded, LinkEq>;

// free_conflict_names with the taken links asked through a predicate.
std::vector<Rename> free_names(const std::set<Link>& links, const LocalSide& local,
                               const Tree& tree, std::string_view device, std::string_view time,
                               const std::function<bool(const Link&)>& taken);

// Adds a MetadataConflict report and a note for each text, in order.
void add_notes(const ObjectId& object, std::vector<std::string> texts,
               std::vector<Report>& reports, std::vector<std::pair<ObjectId, std::string>>& notes);

// The base of an object: its node in the base tree, else its entry of the
// base nodes outside it; both null when the base does not know it.
struct BaseOf {
  const std::set<Link>* links = nullptr;
  const RevisionBody* body = nullptr;
  explicit operator bool() const { return body != nullptr; }
};
BaseOf base_of(const MergeInput& in, const ObjectId& id);

// The repairs that follow the per-object pass: lost folders, objects moved
// out of view, cycles, name collisions, one name per folder.
void repair(const MergeInput& in, Merged& out);

}  // namespace tovik::merge::detail
