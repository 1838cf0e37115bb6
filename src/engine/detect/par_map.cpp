/*
 * Asks sysconf for the online processor count, turning failure into 0.
 */
#include "engine/detect/par_map.h"

#include <unistd.h>

namespace tovik::scan {

unsigned online_processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

}  // namespace tovik::scan
