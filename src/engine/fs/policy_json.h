// The JSON form of a root's apply policy: six members, "owners", "mode",
// "setid", "capabilities", "xattr_allow" and "xattr_deny", always written in
// that order. On reading every member may be missing and then takes the
// default policy's value, so `{}` is the default policy, while an empty list
// stays an empty list. The compact text goes into digests (inside the
// configuration) and into arrival records: its bytes never change.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/fs/metadata.h"
#include "protocol/error.h"

namespace tovik {
namespace json {
class Reader;
class Writer;
}  // namespace json

// "none", "by_name" or "by_number"; also read from {"by_name":null}.
Result<void> json_read(json::Reader& r, Owners& v);
void json_write(json::Writer& w, Owners v);
Result<void> json_read(json::Reader& r, ApplyPolicy& v);
void json_write(json::Writer& w, const ApplyPolicy& v);

namespace engine::policy {

// The compact and pretty texts; they fail only for a pattern that is not
// UTF-8 ("text contains invalid UTF-8 characters").
Result<std::string> to_compact(const ApplyPolicy& p);
Result<std::string> to_pretty(const ApplyPolicy& p);
// A policy from a whole JSON text.
Result<ApplyPolicy> from_json(std::string_view text);
// null as no policy, anything else as a policy.
Result<std::optional<ApplyPolicy>> option_from_json(std::string_view text);
// The owners setting alone, from a whole JSON text.
Result<Owners> owners_from_json(std::string_view text);

}  // namespace engine::policy
}  // namespace tovik
