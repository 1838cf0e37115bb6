#include "platform/fstype.h"

#include <sys/vfs.h>

namespace tovik::platform {

std::uint32_t time_precision_ns(int fd) {
  // vfat and msdos report this type; exFAT keeps 10 ms and counts as fine.
  constexpr long kMsdosMagic = 0x4d44;
  struct statfs sf;
  if (::fstatfs(fd, &sf) != 0) return 1;
  return static_cast<long>(sf.f_type) == kMsdosMagic ? 2'000'000'000u : 1u;
}

}  // namespace tovik::platform
