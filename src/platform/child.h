// A child process's end, in words.
#pragma once

#include <string>

namespace tovik::platform {

// How a child ended, as waitpid reports it: "exit status 3", "signal 9
// (Killed)".
std::string wait_status_text(int wait_status);

}  // namespace tovik::platform
