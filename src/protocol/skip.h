// Skips: a path that a sync did not bring into step, and why. Each kind has a
// fixed reason and a fixed hint telling the user what happens next.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace tovik {

// Numbered in this order; the number indexes the reason and hint tables.
enum class SkipKind : std::uint8_t {
  Fifo,
  Socket,
  CharDevice,
  BlockDevice,
  MountPoint,
  PermissionDenied,
  KeepsChanging,
  VanishedDuringScan,
  CannotApply,
  CannotHoldName,
  ExcludedInTheWay,
  ReadError,
  Unsupported,
  SameNameOnServer,
  ReadOnly,
};
inline constexpr std::size_t kSkipKinds = 15;

struct Skip {
  // The entry's path as display text: its names joined with "/", each shown
  // through name::display_bytes (name::display_path makes it).
  std::string path;
  SkipKind kind = SkipKind::Fifo;
  // A detail of this case from whoever raised the skip.
  std::optional<std::string> detail;

  // "path: reason[ (detail)]; hint", the root folder's path shown as ".".
  std::string display() const;

  friend bool operator==(const Skip&, const Skip&) = default;
};
// Writes the display form, unpadded.
std::ostream& operator<<(std::ostream& os, const Skip& s);

namespace skip {

std::string_view reason(SkipKind kind);
std::string_view hint(SkipKind kind);
// The spelling in JSON: "fifo", "char_device", ...
std::string_view wire_name(SkipKind kind);

}  // namespace skip
}  // namespace tovik
