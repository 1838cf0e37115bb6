// Opening an entry relative to a folder descriptor, with the errors the
// engine expects whatever the system: a symbolic link opened with O_NOFOLLOW
// fails with ELOOP, also where O_DIRECTORY is asked for (Linux says ENOTDIR
// there, which would read as "some other kind of entry").
#pragma once

namespace tovik::platform {

// openat(2) with the same arguments; -1 with errno set on failure.
int open_at(int dirfd, const char* name, int flags, unsigned mode = 0);

}  // namespace tovik::platform
