// A path that reaches an entry through an open folder descriptor, for the
// calls that take a path and no descriptor (extended attributes). The path
// goes through the descriptor itself, so it pins the folder that is open,
// wherever it has moved since; it is never a path rebuilt from text.
#pragma once

#include <string>
#include <string_view>

namespace tovik::platform {

// "/proc/self/fd/<fd>": the open file or folder itself.
std::string fd_path(int fd);

// fd_path(dirfd), "/" and the name.
std::string entry_path(int dirfd, std::string_view name);

}  // namespace tovik::platform
