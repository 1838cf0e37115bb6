/*
 * Ties Skip and SkipKind to the JSON layer through two constant descriptions, one mapping kinds to
 * their spellings and one listing the members of the object. The json_read and json_write
 * overloads forward to these, so reading and writing share one definition.
 */
#include "protocol/skip_json.h"

#include "protocol/json/json.h"

namespace tovik {
namespace {

// These spellings repeat the wire name table in skip.cpp, and the two must stay equal. Here each
// kind is paired with its text, so the order of the rows does not carry the meaning as it does
// there.
const json::Enum<SkipKind> kSkipKind({
    {SkipKind::Fifo, "fifo"},
    {SkipKind::Socket, "socket"},
    {SkipKind::CharDevice, "char_device"},
    {SkipKind::BlockDevice, "block_device"},
    {SkipKind::MountPoint, "mount_point"},
    {SkipKind::PermissionDenied, "permission_denied"},
    {SkipKind::KeepsChanging, "keeps_changing"},
    {SkipKind::VanishedDuringScan, "vanished_during_scan"},
    {SkipKind::CannotApply, "cannot_apply"},
    {SkipKind::CannotHoldName, "cannot_hold_name"},
    {SkipKind::ExcludedInTheWay, "excluded_in_the_way"},
    {SkipKind::ReadError, "read_error"},
    {SkipKind::Unsupported, "unsupported"},
    {SkipKind::SameNameOnServer, "same_name_on_server"},
    {SkipKind::ReadOnly, "read_only"},
});

const json::Record<Skip> kSkip = json::Record<Skip>("Skip")
                                     .required("path", &Skip::path)
                                     .required("kind", &Skip::kind)
                                     .optional("detail", &Skip::detail)
                                     .skip_if_empty();

}  // namespace

// The overloads live in the namespace of the types they take, where argument-dependent lookup can
// find them.
Result<void> json_read(json::Reader& r, SkipKind& v) { return kSkipKind.read(r, v); }
void json_write(json::Writer& w, SkipKind v) { kSkipKind.write(w, v); }
Result<void> json_read(json::Reader& r, Skip& v) { return kSkip.read(r, v); }
void json_write(json::Writer& w, const Skip& v) { kSkip.write(w, v); }

namespace skip {

std::string to_json(const Skip& s) { return json::to_compact_lossy(s); }

Result<Skip> from_json(std::string_view text) { return json::read<Skip>(text); }

}  // namespace skip
}  // namespace tovik
