/*
 * Deals with temporary files that an interrupted run left in a folder: one holding a user's edit
 * is renamed to a conflict name, a stale one is removed. Both paths check that the leftover is a
 * single name, open its folder from the root and do the change inside in_writable_window. The
 * overloads for root::Root convert it and call the same code.
 */
#include "engine/apply/leftovers.h"

#include <cerrno>
#include <span>

#include "engine/apply/crash_point.h"
#include "engine/apply/recover.h"
#include "engine/apply/recover_window.h"
#include "engine/state/root.h"

namespace tovik::apply {
namespace {

// Inside a folder whose name ends in ".git" the kept name takes the tag form.
bool in_git_folder(const Path& folder) {
  // Each folder on the way counts, not just the last, so work/repo.git/refs is inside one as well.
  for (const Name& n : folder) {
    if (n.view().ends_with(".git")) return true;
  }
  return false;
}

Result<fsops::Dir> open_folder(const ApplyRoot& root, const Path& folder, std::string_view leftover) {
  // A leftover is one entry of the folder, never a path into another.
  if (auto bad = Name::check(leftover)) return Error::invalid(std::string(message(*bad)));
  return root.dir->open_path(std::span<const Name>(folder));
}

}  // namespace

Result<std::string> keep_rescued_temp(const ApplyRoot& root, std::string_view device_name, const Path& folder,
                                      std::string_view leftover, const Name& name, std::string_view date) {
  auto dir = TOVIK_TRY(open_folder(root, folder, leftover));
  const auto form = in_git_folder(folder) ? name::ConflictForm::Tag : name::ConflictForm::Plain;
  std::optional<Name> kept;
  auto done = in_writable_window(*root.state, dir, folder, [&]() -> Result<void> {
    // The number goes up until a name is free: if those for 0 and 1 are taken, the file lands on
    // the one for 2. rename_new refuses an existing target, so trying a name is also the test and
    // no other entry is overwritten. An error other than EEXIST ends the search.
    for (std::uint32_t n = 0;; ++n) {
      Name candidate = name::conflict_name(name, device_name, date, n, form);
      auto moved = dir.rename_new(leftover, dir, candidate.view());
      if (moved.ok()) {
        kept = std::move(candidate);
        return ok();
      }
      if (!moved.error().has_code(EEXIST) || n == UINT32_MAX) return moved;
    }
  });
  // Failures return here. Past this line a rename has succeeded, so `kept` holds the name that was
  // used.
  TOVIK_TRY(std::move(done).merged());
  crash::point("leftover kept");
  Path at = folder;
  at.push_back(*kept);
  return name::display_path(at) + ": an edit made while a sync was replacing or removing this file; it is kept under "
                                  "this name";
}

Result<std::string> keep_rescued_temp(root::Root& root, const Path& folder, std::string_view leftover,
                                      const Name& name, std::string_view date) {
  return keep_rescued_temp(apply_root_of(root), root.config().device_name, folder, leftover, name, date);
}

Result<void> remove_stale_temp(const ApplyRoot& root, const Path& folder, std::string_view leftover) {
  auto dir = TOVIK_TRY(open_folder(root, folder, leftover));
  TOVIK_TRY(in_writable_window(*root.state, dir, folder, [&] { return dir.unlink(leftover); }).merged());
  crash::point("leftover removed");
  return ok();
}

Result<void> remove_stale_temp(root::Root& root, const Path& folder, std::string_view leftover) {
  return remove_stale_temp(apply_root_of(root), folder, leftover);
}

}  // namespace tovik::apply
