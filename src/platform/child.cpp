#include "platform/child.h"

#include <string.h>
#include <sys/wait.h>

namespace tovik::platform {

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
