// Starting child processes, and how they ended, in words.
#pragma once

#include <spawn.h>

#include <string>

namespace tovik::platform {

// Initialises spawn attributes so that the child starts with every signal
// at its default disposition and none blocked, whatever this process
// ignores or blocks. The caller destroys them.
void signals_at_default(posix_spawnattr_t& attr);

// How a child ended, as waitpid reports it: "exit status 3", "signal 9
// (Killed)".
std::string wait_status_text(int wait_status);

}  // namespace tovik::platform
