// The build's version text, and nothing else: an executable that links its
// own copy of this file, compiled with another TOVIK_VERSION_TEXT, says that
// version everywhere.
#include "protocol/version.h"

#ifndef TOVIK_VERSION_TEXT
#define TOVIK_VERSION_TEXT "0.1.21"
#endif

namespace tovik {

std::string_view build_version() { return TOVIK_VERSION_TEXT; }

}  // namespace tovik
