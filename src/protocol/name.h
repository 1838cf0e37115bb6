// Entry names: one validated path component. A path is never a string but a
// sequence of Names from the root; the root itself is the empty path.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/error.h"

namespace tovik {

enum class NameError : std::uint8_t { Empty, Dot, Separator, TooLong };

// The error's message: "empty name", "`.` and `..` are not entry names",
// "name contains `/` or NUL", "name longer than 1024 bytes".
std::string_view message(NameError e);

class Name {
 public:
  static constexpr std::size_t kMaxBytes = 1024;

  // The checks run Empty, Dot, Separator, TooLong; the first failure decides.
  static std::optional<NameError> check(std::string_view bytes);
  // A Name, or an Invalid error whose message is the NameError's message.
  static Result<Name> make(std::string_view bytes);
  // For bytes the caller has already checked (asserted in debug builds).
  static Name trusted(std::string_view bytes);

  const std::string& bytes() const { return bytes_; }
  std::string_view view() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  // The display form: name::display_bytes of the bytes.
  std::string display() const;

  friend bool operator==(const Name&, const Name&) = default;
  friend std::strong_ordering operator<=>(const Name& a, const Name& b);

 private:
  explicit Name(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

// Ordered name by name, a prefix first (std::vector's lexicographic order).
using Path = std::vector<Name>;

// The root's own state folder, which may not be linked directly in the root.
inline constexpr std::string_view kReservedName = ".tovik";

namespace name {

// Bytes as message text: valid UTF-8 unchanged, every other byte as \xNN.
std::string display_bytes(std::string_view bytes);
// A path as its names joined with "/".
std::string display_path(const Path& path);

enum class ConflictForm : std::uint8_t { Plain, Tag };

// The name of a second entry beside `existing`. The plain form gives
// "stem (conflict A B[ n]).ext"; the tag form "name.conflict-A-B[-n]", for
// folders inside a ".git" folder. The counter is 0 for the first try.
// The result is always a valid Name: a NUL from the texts becomes '_' like a
// '/', and a result longer than a name may be is cut to the limit.
Name conflict_name(const Name& existing, std::string_view first, std::string_view second,
                   std::uint32_t counter, ConflictForm form);

}  // namespace name
}  // namespace tovik

template <>
struct std::hash<tovik::Name> {
  std::size_t operator()(const tovik::Name& n) const noexcept {
    return std::hash<std::string>()(n.bytes());
  }
};
