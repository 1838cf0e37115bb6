// tovik: the command line and, as `tovik daemon`, the daemon of one root.
#include <signal.h>

#include <string>
#include <vector>

#include "cli/commands.h"
#include "engine/update/exe.h"

int main(int argc, char** argv) {
  // A reader that goes away shows as a failed write, not a killed process.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  tovik::update::keep_arguments(args);
  return tovik::cli::run(args);
}
