// Opening an address in the user's web browser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovik::platform {

// Runs the desktop's opener (/usr/bin/xdg-open) with the address as its one
// argument, its standard streams on the null device and every signal at its
// default, and waits for it. Nothing when it succeeded; else a text saying
// why: "cannot open a browser: …" when it could not be started, "the
// browser did not open (…)" with how it ended otherwise.
std::optional<std::string> open_browser(std::string_view address);

}  // namespace tovik::platform
