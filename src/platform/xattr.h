// Extended attributes under the engine's flat names.
//
// The engine names attributes as one flat byte string ("com.apple.FinderInfo",
// "security.capability"). Here a flat name X is the attribute "user.X", with
// one exception: "security.capability" is the attribute of that name.
// Attributes of every other system namespace ("trusted.", "system.", other
// "security." names) have no flat name: they are not listed, and a flat name
// never reaches them.
//
// The mapping is one-to-one: the user attribute "user.security.capability",
// whose flat name would be the capability's, has no flat name either. It is
// left alone like the other namespaces (never listed, so never captured,
// noted or removed).
//
// Every call works on the entry itself and never follows a symbolic link at
// the end of the path. Symbolic links keep no user attributes here: setting
// one fails with EPERM, the system's own refusal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tovik::platform {

// The error number of a missing attribute (ENOATTR elsewhere).
int no_attribute_errno();

inline constexpr std::string_view kCapabilityName = "security.capability";

// The system's name of a flat name.
std::string xattr_system_name(std::string_view flat);
// The flat name of a system name, or none for an attribute that the engine
// neither captures nor applies.
std::optional<std::string_view> xattr_flat_name(std::string_view system);

// The system's NUL-separated list of attribute names of the entry at path,
// with listxattr's buffer rules (ERANGE when too small, 0-size asks for the
// size). The caller maps each name with xattr_flat_name.
ssize_t list_xattrs(const char* path, char* buf, std::size_t size);

// getxattr, setxattr (create or replace), removexattr, by flat name.
ssize_t get_xattr(const char* path, std::string_view flat, void* buf, std::size_t size);
int set_xattr(const char* path, std::string_view flat, const void* value, std::size_t size);
int remove_xattr(const char* path, std::string_view flat);

}  // namespace tovik::platform
