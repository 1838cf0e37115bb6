/*
 * Translates between flat attribute names and the system's names, and calls the l-variants of the
 * xattr functions, which act on a symbolic link itself. Reading, setting and removing take flat
 * names, while list_xattrs hands back system names that xattr_flat_name can turn into flat ones.
 */
#include "platform/xattr.h"

#include <cerrno>
#include <sys/xattr.h>

namespace tovik::platform {
namespace {
constexpr std::string_view kUserPrefix = "user.";
}

int no_attribute_errno() { return ENODATA; }

std::string xattr_system_name(std::string_view flat) {
  if (flat == kCapabilityName) return std::string(flat);
  std::string out(kUserPrefix);
  out += flat;
  return out;
}

std::optional<std::string_view> xattr_flat_name(std::string_view system) {
  if (system == kCapabilityName) return system;
  // The size must exceed the prefix, so a bare "user." has no flat name, while "user.color" gives
  // "color".
  if (system.size() > kUserPrefix.size() && system.substr(0, kUserPrefix.size()) == kUserPrefix) {
    const std::string_view flat = system.substr(kUserPrefix.size());
    // Its flat name is the capability's, which names the real attribute.
    if (flat == kCapabilityName) return std::nullopt;
    // A view into the argument's characters, valid only while they are.
    return flat;
  }
  return std::nullopt;
}

ssize_t list_xattrs(const char* path, char* buf, std::size_t size) {
  return ::llistxattr(path, buf, size);
}

ssize_t get_xattr(const char* path, std::string_view flat, void* buf, std::size_t size) {
  return ::lgetxattr(path, xattr_system_name(flat).c_str(), buf, size);
}

int set_xattr(const char* path, std::string_view flat, const void* value, std::size_t size) {
  // Flags of 0 create the attribute or replace its value.
  return ::lsetxattr(path, xattr_system_name(flat).c_str(), value, size, 0);
}

int remove_xattr(const char* path, std::string_view flat) {
  return ::lremovexattr(path, xattr_system_name(flat).c_str());
}

}  // namespace tovik::platform
