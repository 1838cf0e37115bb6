// The program's version, as `--version` shows it and as the build's
// identity begins.
#pragma once

#include <string_view>

namespace tovik {

inline constexpr std::string_view kProgramVersion = "0.1.21";

}  // namespace tovik
