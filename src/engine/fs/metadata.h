// Metadata on the disk: capture of an entry's mode, owner, times and
// extended attributes into a `Metadata`, and their application back under a
// root's `ApplyPolicy`.
//
// Extended attributes travel as records of the namespace "macos.xattr" under
// their flat names (see platform/xattr.h): the user attributes, and
// "security.capability" under the `capabilities` setting. Attributes of the
// system's other namespaces (security labels, ACLs, trusted attributes) are
// never read into a record, and a record never reaches them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/error.h"
#include "protocol/metadata.h"

namespace tovik {

enum class ObjectKind : std::uint8_t;

namespace fsops {
class Dir;
struct Stat;
}  // namespace fsops

namespace engine::metadata {

// Attribute name prefixes that may be applied or removed: one empty text,
// which allows every name.
std::vector<std::string> default_xattr_allow();
// Attribute name prefixes that are never applied or removed, in this order:
// "com.apple.provenance", "com.apple.quarantine", "com.apple.macl",
// "com.apple.rootless", "com.apple.lastuseddate#PS". Attributes of exactly
// these names are never captured either, whatever a root's policy says.
std::vector<std::string> default_xattr_deny();

}  // namespace engine::metadata

// How owners are applied: never; by the local ids of the arriving user and
// group names (the arriving numbers for names this machine does not know);
// or by the arriving numbers.
enum class Owners : std::uint8_t { None, ByName, ByNumber };

// Which parts of an arriving Metadata a root writes to its disk.
// A default-constructed policy equals `ApplyPolicy::defaults()`.
struct ApplyPolicy {
  Owners owners = Owners::None;
  // Whether permission bits are applied at all.
  bool mode = true;
  // Whether the set-user-id and set-group-id bits are applied: the applied
  // mode is masked with 0o7777 when on, with 0o1777 when off.
  bool setid = false;
  // Whether "security.capability" is applied or removed; it is never subject
  // to the allow list (the deny list still applies).
  bool capabilities = false;
  // A name may be applied or removed when it begins with one of these (the
  // empty text allows every name; an empty list allows none) ...
  std::vector<std::string> xattr_allow = engine::metadata::default_xattr_allow();
  // ... and never when it begins with one of these.
  std::vector<std::string> xattr_deny = engine::metadata::default_xattr_deny();

  // The policy of a root whose configuration names none: owners none, mode
  // on, set-id bits and capabilities off, the default lists.
  static ApplyPolicy defaults();
  // Everything applied: owners by number, mode, set-id bits and capabilities
  // on, the default lists.
  static ApplyPolicy exact();

  friend bool operator==(const ApplyPolicy&, const ApplyPolicy&) = default;
};

namespace engine::metadata {

// The maps between user and group ids and names, read once per sync.
struct OwnerNames {
  std::unordered_map<std::uint32_t, std::string> users_by_id;
  std::unordered_map<std::uint32_t, std::string> groups_by_id;
  std::unordered_map<std::string, std::uint32_t> users_by_name;
  std::unordered_map<std::string, std::uint32_t> groups_by_name;
};

// The two maps of one account file.
struct IdNames {
  std::unordered_map<std::uint32_t, std::string> by_id;
  std::unordered_map<std::string, std::uint32_t> by_name;
};

inline constexpr std::string_view kPasswdPath = "/etc/passwd";
inline constexpr std::string_view kGroupPath = "/etc/group";

// Reads an account file in the form of /etc/passwd and /etc/group: the name
// is the first ":"-separated field, the id the third. Lines with fewer than
// three fields or an id that does not read as a u32 are skipped; for a
// repeated id or name the first line wins. An unreadable file gives empty
// maps: owners are then captured with numbers only and applied by number.
IdNames id_names(const std::string& path);
// This machine's account names, from /etc/passwd and /etc/group.
OwnerNames owner_names();

// The largest attribute value that capture records, in bytes.
inline constexpr std::size_t kMaxRecordBytes = 1 << 20;

// Reads an entry's metadata: mode, owner (with the names `names` knows),
// modification and birth times from `st` (the entry's Dir::stat), the given
// time precision, and one "macos.xattr" record per extended attribute. It
// never fails: an attribute list or value that cannot be read, or a value
// over kMaxRecordBytes, appends a note to `notes` and is left out.
Metadata capture(const fsops::Dir& dir, std::string_view name, const fsops::Stat& st,
                 const OwnerNames& names, std::uint32_t time_precision_ns,
                 std::vector<std::string>& notes);

// Writes `arriving` onto the entry `name` of `dir` under `policy`, in this
// order: owner, attributes set, attributes removed, mode, modification time.
// `earlier` (may be null) is what the entry already carries: parts equal to
// it are left alone, and only attributes it holds are removed. A part that
// fails never stops the rest; each comes back as one text, "owner: ",
// "xattr NAME: ", "removing xattr NAME: ", "mode: " or "mtime: " followed by
// the failure. Only a full disk is an error: the first one met, returned
// after every step has run.
Result<std::vector<std::string>> apply_unless_full(const fsops::Dir& dir, std::string_view name,
                                                   ObjectKind kind, const Metadata& arriving,
                                                   const Metadata* earlier, const ApplyPolicy& policy,
                                                   const OwnerNames& names);

// Of an arrival: which fields are now really on the disk. `earlier` and
// `companion` are settled field group by field group: where `arrived`
// differs from `earlier` and `found` (captured from the disk) agrees with
// `arrived`, both take the arrived value. The first result's streams become
// `arrived`'s.
std::pair<Metadata, Metadata> arrived_fields(const Metadata& earlier, const Metadata& companion,
                                             const Metadata& arrived, const Metadata& found);

// This device's own changes (`local` against `base`) laid over a newer
// version `onto`: mode bit by bit, owner by user and group halves, times,
// and records key by key. Streams stay `onto`'s.
Metadata rebase_local_changes(const Metadata& onto, const Metadata& base, const Metadata& local);

namespace detail {

// One attribute value as capture sees it: recorded in `records`, or a note
// when it is too big. Split out so the size limit can be tested on systems
// whose attributes cannot grow that large.
void record_xattr(std::string_view attr, std::string value, Metadata& into,
                  std::vector<std::string>& notes);

// What fstatvfs said of a folder's volume, for the full-disk test.
struct VolumeRoom {
  bool known = false;  // false when fstatvfs failed
  std::uint64_t blocks_available = 0;  // f_bavail
  std::uint64_t files = 0;             // f_files
  std::uint64_t files_free = 0;        // f_ffree
};

// Whether a failure of one part shows the disk to be full: EDQUOT always;
// ENOSPC when the volume is unknown, has no blocks left for unprivileged
// users, or counts files and has no free file slot.
bool shows_full_disk(const Error& error, const VolumeRoom& room);

}  // namespace detail
}  // namespace engine::metadata
}  // namespace tovik
