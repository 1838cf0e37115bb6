/* A small program that answers `--version` as tovik does, built twice
 * (0.1.21 and 0.1.22): the updater's tests install it where the behaviour
 * under test needs a program that runs, not the whole of tovik. */
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("tovik %s\n", STAND_IN_VERSION);
    return 0;
  }
  fprintf(stderr, "tovik (stand-in) %s: only --version is answered\n", STAND_IN_VERSION);
  return 2;
}
