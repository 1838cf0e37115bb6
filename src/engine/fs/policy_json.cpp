/*
 * Two static tables hold the member names and defaults that carry an apply policy and its owners
 * setting to JSON and back. Each json_read or json_write overload hands its value to the matching
 * table, and the engine::policy functions are thin wrappers over the json templates.
 */
#include "engine/fs/policy_json.h"

#include "protocol/json/json.h"

namespace tovik {
namespace {

const json::Enum<Owners> kOwners({
    {Owners::None, "none"},
    {Owners::ByName, "by_name"},
    {Owners::ByNumber, "by_number"},
});

// Every member is defaulted from the default policy, in the array form too,
// so no array is too short for a policy.
const ApplyPolicy kDefault = ApplyPolicy::defaults();

// Must stay below kDefault: objects at namespace scope in one source file are initialised in order
// of definition, and this table reads the default values while it is built. The order of the calls
// matters as well, since it is the order of the members in the written text, which goes into
// digests.
const json::Record<ApplyPolicy> kPolicy =
    json::Record<ApplyPolicy>("ApplyPolicy")
        .defaulted("owners", &ApplyPolicy::owners, kDefault.owners)
        .defaulted("mode", &ApplyPolicy::mode, kDefault.mode)
        .defaulted("setid", &ApplyPolicy::setid, kDefault.setid)
        .defaulted("capabilities", &ApplyPolicy::capabilities, kDefault.capabilities)
        .defaulted("xattr_allow", &ApplyPolicy::xattr_allow, kDefault.xattr_allow)
        .defaulted("xattr_deny", &ApplyPolicy::xattr_deny, kDefault.xattr_deny);

}  // namespace

Result<void> json_read(json::Reader& r, Owners& v) { return kOwners.read(r, v); }
void json_write(json::Writer& w, Owners v) { kOwners.write(w, v); }
Result<void> json_read(json::Reader& r, ApplyPolicy& v) { return kPolicy.read(r, v); }
void json_write(json::Writer& w, const ApplyPolicy& v) { kPolicy.write(w, v); }

namespace engine::policy {

Result<std::string> to_compact(const ApplyPolicy& p) { return json::to_compact(p); }
Result<std::string> to_pretty(const ApplyPolicy& p) { return json::to_pretty(p); }
Result<ApplyPolicy> from_json(std::string_view text) { return json::read<ApplyPolicy>(text); }
Result<std::optional<ApplyPolicy>> option_from_json(std::string_view text) {
  return json::read<std::optional<ApplyPolicy>>(text);
}
Result<Owners> owners_from_json(std::string_view text) { return json::read<Owners>(text); }

}  // namespace engine::policy
}  // namespace tovik
