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

bool keeps_holes(int fd) {
  constexpr long kNoHoles[] = {
      0x4d44,      // msdos, vfat
      0x2011BAB0,  // exfat
      0x4244,      // hfs
      0x482b,      // hfsplus
  };
  struct statfs sf;
  if (::fstatfs(fd, &sf) != 0) return true;
  for (long type : kNoHoles)
    if (static_cast<long>(sf.f_type) == type) return false;
  return true;
}

}  // namespace tovik::platform
