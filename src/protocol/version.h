// The program's version, as `--version` shows it and as the build's
// identity begins.
#pragma once

#include <string_view>

namespace tovik {

// This build's version text ("0.1.21"). It lives in a source file of its
// own, so that a build can give another text by linking its own copy of
// that file ahead of the library.
std::string_view build_version();

}  // namespace tovik
