#include <malloc.h>

#include "server/admin.h"

int main(int argc, char** argv) {
  // The workers each hold upload bodies and commit texts of several MiB for
  // a moment. Left to itself the C library keeps what each thread freed in
  // an arena of that thread's, so the server stays resident at the sum of
  // the largest requests every worker ever handled. Blocks of 1 MiB and
  // more are mapped and handed back when freed, and the threads share a
  // few arenas.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_ARENA_MAX, 4);
  return tovik::server::run_command_line(argc, argv);
}
