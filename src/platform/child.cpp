/*
 * Prepares the signal settings for a child about to be spawned and puts the status it later ends
 * with into words.
 */
#include "platform/child.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

namespace tovik::platform {

void signals_at_default(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // The two sets take effect only through these flags; without them the child would inherit this
  // process's mask and ignored signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

std::string wait_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    const char* what = ::strsignal(sig);
    return "signal " + std::to_string(sig) + (what ? " (" + std::string(what) + ")" : std::string());
  }
  return "wait status " + std::to_string(wait_status);
}

}  // namespace tovik::platform
