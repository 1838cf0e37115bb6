// Renames with flags: the exclusive rename that never replaces an existing
// entry, and the atomic exchange of two entries.
#pragma once

namespace tovik::platform {

// The flag values callers pass (the same numbers on every system).
inline constexpr unsigned kRenameSwap = 0x2;  // exchange two existing entries
inline constexpr unsigned kRenameExcl = 0x4;  // fail with EEXIST, never replace

// Renames `from` (relative to fromfd) to `to` (relative to tofd) under the
// flags: 0 on success, -1 with errno set on failure.
//  - kRenameExcl: EEXIST when `to` exists, and nothing moves. Where the
//    file system cannot rename exclusively the call fails with ENOSYS, as
//    where the system call is missing: a plain rename could replace. The
//    system answers EINVAL both for that and for a rename no rename may do
//    (a folder into its own descendant); the file system is then tried once
//    with a scratch file of its own in the target's folder, and the real
//    EINVAL is kept where it renames exclusively.
//  - kRenameSwap: both entries must exist; EINVAL or ENOSYS where the file
//    system or system has no exchange.
//  - both flags together, or an unknown flag: EINVAL.
int rename_at(int fromfd, const char* from, int tofd, const char* to, unsigned flags);

}  // namespace tovik::platform
