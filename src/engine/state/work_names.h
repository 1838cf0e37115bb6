// The names the engine gives its own work entries inside a root: temporary
// files and the aside names of entries being replaced or removed. Both
// begin with the root's temporary prefix, so a scan knows them as this
// root's own and never syncs them.
#pragma once

#include <string>
#include <string_view>

namespace tovik::root {

// ".tovik-tmp-" followed by the device id of the root's configuration (32
// lower-case hex digits) and "-".
std::string temp_prefix(std::string_view device_id);

// A fresh temporary name: the prefix and 16 lower-case hex digits of 8
// random bytes.
std::string temp_name(std::string_view prefix);

// The longest an aside name grows: what it keeps of the entry's own name is
// cut to fit.
inline constexpr std::size_t kAsideMaxBytes = 143;

// A fresh aside name for the entry `name`: the prefix, "aside-", 16 random
// lower-case hex digits, "-" and as much of the name as keeps the whole
// within 143 bytes, cut on a character boundary when the name is UTF-8, with
// dots and blanks at the end of a cut part dropped.
std::string aside_name(std::string_view prefix, std::string_view name);

}  // namespace tovik::root
