// Leftover temporary and aside files of an interrupted run, as the scan
// finds them: one that holds an edit found nowhere else is kept under a
// conflict name beside where it was, any other is removed. Both work on
// the leftover's folder opened from the root one name at a time, with the
// folder writable for the moment they need it.
#pragma once

#include <string>
#include <string_view>

#include "engine/apply/applier.h"
#include "protocol/error.h"
#include "protocol/name.h"

namespace tovik::root {
class Root;
}

namespace tovik::apply {

// Renames the leftover `leftover` of the folder at `folder` to the first
// free conflict name of `name` (with `device_name` and `date`), and returns
// "{path}: an edit made while a sync was replacing or removing this file;
// it is kept under this name" with the kept entry's path.
Result<std::string> keep_rescued_temp(const ApplyRoot& root, std::string_view device_name, const Path& folder,
                                      std::string_view leftover, const Name& name, std::string_view date);
// The same with the root's own device name.
Result<std::string> keep_rescued_temp(root::Root& root, const Path& folder, std::string_view leftover,
                                      const Name& name, std::string_view date);

// Removes the leftover `leftover` of the folder at `folder`.
Result<void> remove_stale_temp(const ApplyRoot& root, const Path& folder, std::string_view leftover);
Result<void> remove_stale_temp(root::Root& root, const Path& folder, std::string_view leftover);

}  // namespace tovik::apply
